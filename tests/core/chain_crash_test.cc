// Kills a process at random points while it applies blocks and saves the
// ledger, then checks that what it left opens as a consistent chain and a
// ledger that matches it.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <random>
#include <string>
#include <string_view>
#include <thread>

#include "core/branch.h"
#include "core/chain_testing.h"

extern char** environ;

namespace olvek::core {
namespace {

constexpr const char* kChildDirVariable = "OLVEK_CRASH_CHILD_DIR";
constexpr const char* kChildWorkVariable = "OLVEK_CRASH_CHILD_WORK";
// The child reports each saved block with one byte on this descriptor.
constexpr int kProgressFd = 3;

// Block timestamps exactly on the retarget target keep the difficulty at 1.
uint64_t timestamp_at(uint64_t height) { return genesis_block().timestamp + height * RETARGET_TARGET_MS / 10; }

const SigningKey kKeys[] = {testing::test_key(1), testing::test_key(2), testing::test_key(3)};

// Transfers between the keys that hold enough, each on its next sequence.
std::vector<Transaction> transfers(const Ledger& ledger, uint64_t round) {
  std::vector<Transaction> txs;
  for (const SigningKey& from : kKeys) {
    std::optional<AccountState> account = ledger.get_account(from.public_key);
    if (!account || account->balance < 1000) continue;
    const SigningKey& to = kKeys[(round + 1) % 3];
    txs.push_back(testing::signed_tx(from, to.public_key, 100 + round % 7, 3, account->sequence + 1));
  }
  return txs;
}

void report_progress() {
  if (::write(kProgressFd, "+", 1) != 1) std::abort();
}

// The child's work: extend the chain with transfers, saving after each block.
[[noreturn]] void apply_and_save_forever(const std::filesystem::path& dir) {
  Blockchain chain = Blockchain::load_or_create(dir / "chain.db", ChainParams::testing());
  Ledger ledger = Ledger::load_or_create_testnet(dir / "ledger.bin", chain);
  for (uint64_t round = 0;; ++round) {
    Block block = testing::block_on(chain.tip(), kKeys[round % 3].public_key, transfers(ledger, round),
                                    timestamp_at(chain.height + 1), chain.difficulty);
    if (!chain.apply_block(block, ledger, block.timestamp).ok()) std::abort();
    if (!ledger.save(dir / "ledger.bin")) std::abort();
    report_progress();
  }
}

// The child's other work: over and over, replace the top three blocks by a
// branch of four mined by another key with other transfers, saving after
// each reorganisation.
[[noreturn]] void reorganise_and_save_forever(const std::filesystem::path& dir) {
  Blockchain chain = Blockchain::load_or_create(dir / "chain.db", ChainParams::testing());
  Ledger ledger = Ledger::load_or_create_testnet(dir / "ledger.bin", chain);
  for (uint64_t round = 0;; ++round) {
    Branch branch = branch_from(chain, ledger, chain.height >= 3 ? chain.height - 3 : 0);
    for (uint64_t k = 0; k < 4; ++k) {
      const Block& previous = branch.blocks().empty() ? *chain.block_at(branch.fork_height()) : branch.blocks().back();
      Block block =
          testing::block_on(previous, kKeys[(round + k) % 3].public_key, transfers(branch.ledger(), round + k),
                            timestamp_at(previous.index + 1), branch.difficulty());
      if (!branch.extend(block, TxRule::Sync).ok()) std::abort();
    }
    if (!chain.adopt(branch.tail(), ledger).ok()) std::abort();
    if (!ledger.save(dir / "ledger.bin")) std::abort();
    report_progress();
  }
}

TEST(ChainCrashChild, WorkUntilKilled) {
  const char* dir = std::getenv(kChildDirVariable);
  const char* work = std::getenv(kChildWorkVariable);
  if (dir == nullptr || work == nullptr) GTEST_SKIP() << "runs only as the child of ChainCrashTest";
  if (std::string(work) == "reorganise") reorganise_and_save_forever(dir);
  apply_and_save_forever(dir);
}

pid_t spawn_child(const std::filesystem::path& dir, const char* work, int progress_fd) {
  std::string exe = std::filesystem::read_symlink("/proc/self/exe").string();
  std::string filter = "--gtest_filter=ChainCrashChild.*";
  std::string dir_variable = std::string(kChildDirVariable) + "=" + dir.string();
  std::string work_variable = std::string(kChildWorkVariable) + "=" + work;
  // The child runs its one test whatever shard of the tests this process
  // runs (GoogleTest's GTEST_TOTAL_SHARDS and GTEST_SHARD_INDEX).
  std::vector<char*> env;
  for (char** e = environ; *e != nullptr; ++e) {
    if (!std::string_view(*e).starts_with("GTEST_")) env.push_back(*e);
  }
  env.push_back(dir_variable.data());
  env.push_back(work_variable.data());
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

// Runs the child's work 20 times, killing it at a random point after its
// first saved block each time, and checks what it left: a tip that exists,
// meta keys that agree, and a ledger that is exactly a replay of the chain,
// also where blocks were reverted.
void kill_and_check(const char* work) {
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
    pid_t child = spawn_child(dir.path, work, progress[1]);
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

    testing::CapturedNotices said;
    Blockchain chain = Blockchain::load_or_create(dir / "chain.db", ChainParams::testing(), said.sink());
    Ledger ledger = Ledger::load_or_create_testnet(dir / "ledger.bin", chain, said.sink());
    const std::string notices = said.take();

    ASSERT_GT(chain.height, last_height) << "the saved block stays";
    last_height = chain.height;
    Block tip = chain.tip();
    EXPECT_EQ(tip.index, chain.height);
    EXPECT_FALSE(chain.block_at(chain.height + 1)) << "no block above the recorded height";
    for (uint64_t h = 1; h <= chain.height; ++h) {
      ASSERT_EQ(chain.block_at(h)->prev_hash, chain.block_at(h - 1)->hash) << "block " << h << " links";
    }
    EXPECT_EQ(chain.difficulty, 1u);
    EXPECT_FALSE(std::filesystem::exists(dir / "ledger.bin.corrupt")) << notices;
    const Ledger replay = Ledger::rebuild_from_chain(chain);
    EXPECT_TRUE(testing::same_accounts(ledger, replay)) << notices;
    EXPECT_EQ(ledger.tip, (LedgerTip{tip.index, tip.hash}));
  }
}

TEST(ChainCrashTest, KilledWhileApplyingAndSavingLeavesAConsistentState) { kill_and_check("apply"); }

TEST(ChainCrashTest, KilledWhileReorganisingAndSavingLeavesAConsistentState) { kill_and_check("reorganise"); }

}  // namespace
}  // namespace olvek::core
