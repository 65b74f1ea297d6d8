// The chain store on a full disk (core/full_disk.h): opening it reports the
// store's error rather than ending the process inside the library, and a
// block whose write fails leaves the store, the chain and the ledger as they
// were, which the store shows when opened again.
#include "core/full_disk.h"

#include <gtest/gtest.h>

#include <fstream>
#include <stdexcept>
#include <string>

#include "core/blockchain.h"
#include "core/chain_testing.h"
#include "core/ledger.h"

namespace olvek::core {
namespace {

using testing::ScratchDir;

constexpr const char* kNoSpace = "IO error: No space left on device: While appending to file: ";

struct FullDiskTest : ::testing::Test {
  ScratchDir dir;
  std::filesystem::path flag = dir / "disk-full";
  std::filesystem::path store = dir / "chain.db";

  Blockchain open() { return Blockchain::load_or_create(store, ChainParams::testing(), {}, full_disk_env(flag)); }
  void fill_disk() { std::ofstream(flag).put('x'); }
  void free_disk() { std::filesystem::remove(flag); }
};

TEST_F(FullDiskTest, OpeningOnAFullDiskReportsTheStoresError) {
  fill_disk();
  try {
    (void)open();
    FAIL() << "opened";
  } catch (const std::runtime_error& e) {
    EXPECT_EQ(std::string(e.what()).rfind(std::string("Failed to open RocksDB: ") + kNoSpace, 0), 0u) << e.what();
  }
  free_disk();
  EXPECT_EQ(open().height, 0u);  // the same directory opens once there is room
}

TEST_F(FullDiskTest, ABlockWhoseWriteFailsLeavesEverythingAsItWas) {
  const Hash32 miner = testing::test_key(1).public_key;
  Hash32 stored_tip{};
  {
    Blockchain chain = open();
    Ledger ledger = Ledger::premine();
    for (int i = 0; i < 3; ++i) stored_tip = testing::extend(chain, ledger, miner).hash;
    const Ledger before = ledger;

    fill_disk();
    Block next = testing::next_block(chain, miner);
    try {
      (void)chain.apply_block(next, ledger, next.timestamp);
      FAIL() << "applied";
    } catch (const StoreWriteError& e) {
      EXPECT_EQ(std::string(e.what()).rfind(std::string("rocksdb put block: ") + kNoSpace, 0), 0u) << e.what();
    }
    EXPECT_EQ(chain.height, 3u);
    EXPECT_TRUE(testing::same_accounts(ledger, before));
    EXPECT_EQ(ledger.tip, before.tip);
  }
  free_disk();
  Blockchain reopened = open();
  EXPECT_EQ(reopened.height, 3u);
  EXPECT_EQ(reopened.tip().hash, stored_tip);
}

}  // namespace
}  // namespace olvek::core
