// Kills a process at random points while it applies blocks and saves the
// ledger, then checks that what it left opens as a consistent chain and a
// ledger that matches it.

#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <random>
#include <thread>

#include "core/chain_testing.h"

extern char** environ;

namespace olvek::core {
namespace {

constexpr const char* kChildDirVariable = "OLVEK_CRASH_CHILD_DIR";
// The child reports each saved block with one byte on this descriptor.
constexpr int kProgressFd = 3;

// Block timestamps exactly on the retarget target keep the difficulty at 1.
uint64_t timestamp_at(uint64_t height) { return genesis_block().timestamp + height * RETARGET_TARGET_MS / 10; }

// The child's work: extend the chain with transfers, saving after each block.
[[noreturn]] void apply_and_save_forever(const std::filesystem::path& dir) {
  Blockchain chain = Blockchain::load_or_create(dir / "chain.db", ChainParams::testing());
  Ledger ledger = Ledger::load_or_create_testnet(dir / "ledger.bin", chain);
  SigningKey keys[] = {testing::test_key(1), testing::test_key(2), testing::test_key(3)};
  for (uint64_t round = 0;; ++round) {
    const SigningKey& miner = keys[round % 3];
    std::vector<Transaction> txs;
    for (const SigningKey& from : keys) {
      std::optional<AccountState> account = ledger.get_account(from.public_key);
      if (!account || account->balance < 1000) continue;
      const SigningKey& to = keys[(round + 1) % 3];
      txs.push_back(testing::signed_tx(from, to.public_key, 100 + round % 7, 3, account->sequence + 1));
    }
    Block block = testing::block_on(chain.tip(), miner.public_key, std::move(txs), timestamp_at(chain.height + 1),
                                    chain.difficulty);
    if (!chain.apply_block(block, ledger, block.timestamp).ok()) std::abort();
    ledger.save(dir / "ledger.bin");
    if (::write(kProgressFd, "+", 1) != 1) std::abort();
  }
}

TEST(ChainCrashChild, ApplyAndSaveUntilKilled) {
  const char* dir = std::getenv(kChildDirVariable);
  if (dir == nullptr) GTEST_SKIP() << "runs only as the child of ChainCrashTest";
  apply_and_save_forever(dir);
}

pid_t spawn_child(const std::filesystem::path& dir, int progress_fd) {
  std::string exe = std::filesystem::read_symlink("/proc/self/exe").string();
  std::string filter = "--gtest_filter=ChainCrashChild.*";
  std::string variable = std::string(kChildDirVariable) + "=" + dir.string();
  std::vector<char*> env;
  for (char** e = environ; *e != nullptr; ++e) env.push_back(*e);
  env.push_back(variable.data());
  env.push_back(nullptr);
  char* argv[] = {exe.data(), filter.data(), nullptr};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, progress_fd, kProgressFd);
  pid_t pid = -1;
  int rc = posix_spawn(&pid, exe.c_str(), &actions, nullptr, argv, env.data());
  posix_spawn_file_actions_destroy(&actions);
  EXPECT_EQ(rc, 0);
  return pid;
}

TEST(ChainCrashTest, KilledWhileApplyingAndSavingLeavesAConsistentState) {
  testing::ScratchDir dir;
  const unsigned seed = std::random_device{}();
  SCOPED_TRACE("seed " + std::to_string(seed));
  std::mt19937 random(seed);
  // After the child's first saved block, a pause of up to a few blocks'
  // work puts the kill anywhere in applying, writing or saving.
  std::uniform_int_distribution<int> pause_us(0, 15000);
  uint64_t last_height = 0;
  for (int round = 0; round < 20; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    int progress[2];
    ASSERT_EQ(::pipe(progress), 0);
    pid_t child = spawn_child(dir.path, progress[1]);
    ::close(progress[1]);
    ASSERT_GT(child, 0);
    char first;
    bool saved_one = ::read(progress[0], &first, 1) == 1;
    std::this_thread::sleep_for(std::chrono::microseconds(pause_us(random)));
    ASSERT_EQ(::kill(child, SIGKILL), 0);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ::close(progress[0]);
    ASSERT_TRUE(saved_one) << "the child ended before its first block";
    ASSERT_TRUE(WIFSIGNALED(status)) << "the child stopped by itself: status " << status;

    ::testing::internal::CaptureStderr();
    Blockchain chain = Blockchain::load_or_create(dir / "chain.db", ChainParams::testing());
    Ledger ledger = Ledger::load_or_create_testnet(dir / "ledger.bin", chain);
    std::string notices = ::testing::internal::GetCapturedStderr();

    ASSERT_GT(chain.height, last_height) << "the saved block stays";
    last_height = chain.height;
    Block tip = chain.tip();
    EXPECT_EQ(tip.index, chain.height);
    EXPECT_FALSE(chain.block_at(chain.height + 1)) << "no block above the recorded height";
    EXPECT_EQ(chain.difficulty, 1u);
    EXPECT_FALSE(std::filesystem::exists(dir / "ledger.bin.corrupt")) << notices;
    EXPECT_TRUE(testing::same_accounts(ledger, Ledger::rebuild_from_chain(chain))) << notices;
    EXPECT_EQ(ledger.tip, (LedgerTip{tip.index, tip.hash}));
  }
}

}  // namespace
}  // namespace olvek::core
