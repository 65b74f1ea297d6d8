#include "node/ledger_saver.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/chain_testing.h"
#include "core/file.h"
#include "core/scratch_dir.h"

namespace olvek::node {
namespace {

using core::testing::ScratchDir;

// Runs a script of the saver's events on a fresh queue: 'a' an ask, '+' a
// save that must start, '-' a start that must not happen, 'e' the running
// save's end. After every step, what makes the file move only forward: at
// most one save at a time, and a save answering only asks made before it
// started.
struct Script {
  const char* label;
  const char* events;
  uint64_t saves;  // saves started
  uint64_t ended;  // asks answered at the end
};

TEST(SaveQueueTest, OneSaveAtATimeEachAnsweringTheAsksBeforeIt) {
  const std::vector<Script> scripts = {
      {"nothing asked starts nothing", "-", 0, 0},
      {"an ask starts one save", "a+-e-", 1, 1},
      {"asks before a start share its save", "aaa+e-", 1, 3},
      {"asks while a save runs make one more save after it", "a+aaa-e+-e-", 2, 4},
      {"a save's end answers none of the asks made while it ran", "a+a-e", 1, 1},
      {"an ask after an end starts another save", "a+ea+e", 2, 2},
  };
  for (const Script& script : scripts) {
    SCOPED_TRACE(script.label);
    SaveQueue queue;
    uint64_t saves = 0;
    for (const char* event = script.events; *event != '\0'; ++event) {
      SCOPED_TRACE(std::string("event ") + std::to_string(event - script.events));
      const SaveQueue before = queue;
      switch (*event) {
        case 'a':
          ++queue.asked;
          break;
        case '+':
        case '-': {
          const bool started = start_save(queue);
          ASSERT_EQ(started, *event == '+');
          if (!started) {
            EXPECT_EQ(queue.started, before.started);
            break;
          }
          ++saves;
          EXPECT_FALSE(before.running) << "one save at a time";
          EXPECT_EQ(queue.started, queue.asked) << "a save answers every ask made before it";
          EXPECT_GT(queue.started, before.started) << "and only asks no save answered";
          break;
        }
        case 'e':
          ASSERT_TRUE(queue.running);
          end_save(queue);
          EXPECT_EQ(queue.ended, before.started) << "only the asks made before the save started";
          break;
      }
      EXPECT_LE(queue.ended, queue.started);
      EXPECT_LE(queue.started, queue.asked);
    }
    EXPECT_EQ(saves, script.saves);
    EXPECT_EQ(queue.ended, script.ended);
  }
}

core::Hash32 account(uint8_t n) { return core::testing::test_key(n).public_key; }

// What "ledger.bin" holds: its map, and the tip trailer that follows it.
struct SavedLedger {
  core::AccountMap accounts;
  core::Bytes trailer;
};

SavedLedger saved_at(const std::filesystem::path& path) {
  core::IoResult<std::string> content = core::read_file(path);
  if (!content) return {};
  const core::ByteView bytes = core::as_bytes(*content);
  core::Result<core::AccountMap> map = core::decode_ledger_map(bytes);
  if (!map) return {};
  const size_t map_size = 8 + 80 * map->size();
  return {std::move(map).value(), core::Bytes(bytes.begin() + map_size, bytes.end())};
}

::testing::AssertionResult file_holds(const std::filesystem::path& path, const core::Ledger& ledger) {
  const SavedLedger saved = saved_at(path);
  const core::Bytes content = ledger.file_content();
  const core::Bytes trailer(content.begin() + 8 + 80 * ledger.accounts.size(), content.end());
  if (saved.accounts != ledger.accounts) return ::testing::AssertionFailure() << "the file holds other accounts";
  if (saved.trailer != trailer) return ::testing::AssertionFailure() << "the file holds another tip";
  return ::testing::AssertionSuccess();
}

// Every way the ledger changes, each noted and saved in turn, many while a
// save runs: the file ends at the ledger as it stands after the last one,
// each time.
TEST(LedgerSaverTest, TheFileFollowsEveryChangeNoted) {
  struct Change {
    const char* label;
    void (*make)(core::Ledger&);
  };
  const std::vector<Change> changes = {
      {"an account's balance moves", [](core::Ledger& l) { l.apply_coinbase(core::PREMINE_KEY, 5); }},
      {"accounts are added",
       [](core::Ledger& l) {
         for (uint8_t n = 1; n <= 40; ++n) l.apply_coinbase(account(n), n);
       }},
      {"an account goes (a block taken back)",
       [](core::Ledger& l) {
         core::LedgerUndo undo;
         core::Block block;
         block.miner = account(41);
         (void)l.apply_block_effects(block, core::TxRule::Sync, undo);
         l.accounts.erase(account(3));  // the last entry moves into its place
         l.roll_back(undo);
       }},
      {"the tip moves",
       [](core::Ledger& l) {
         l.tip = core::LedgerTip{9, account(9)};
       }},
      {"the map is replaced whole",
       [](core::Ledger& l) {
         core::Ledger other = core::Ledger::premine();
         other.apply_coinbase(account(50), 1);
         other.tip = l.tip;
         l = other;
       }},
      {"changes after a whole replacement", [](core::Ledger& l) { l.apply_coinbase(account(51), 2); }},
  };
  ScratchDir dir;
  core::Ledger ledger = core::Ledger::premine();
  LedgerSaver saver(ledger, dir / "ledger.bin");
  for (const Change& change : changes) {
    SCOPED_TRACE(change.label);
    for (int round = 0; round < 20; ++round) {
      change.make(ledger);
      saver.note(ledger);
      saver.ask();
    }
    saver.wait();
    EXPECT_TRUE(file_holds(dir / "ledger.bin", ledger));
    EXPECT_FALSE(std::filesystem::exists(dir / "ledger.bin.tmp"));
  }
}

// A saver that goes, as a node's does with its last handle, ends the saves
// asked before it: a node that stops leaves its last state on disk.
TEST(LedgerSaverTest, ASaverThatGoesEndsTheSavesAskedFirst) {
  ScratchDir dir;
  core::Ledger ledger = core::Ledger::premine();
  {
    LedgerSaver saver(ledger, dir / "ledger.bin");
    ledger.apply_coinbase(account(7), 7);
    saver.note(ledger);
    saver.ask();
  }
  EXPECT_TRUE(file_holds(dir / "ledger.bin", ledger));
}

}  // namespace
}  // namespace olvek::node
