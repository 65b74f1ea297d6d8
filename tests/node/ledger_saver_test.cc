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

core::Ledger ledger_of(uint64_t balance) {
  core::Ledger ledger = core::Ledger::premine();
  ledger.accounts[core::testing::test_key(2).public_key] = core::AccountState{balance, 0, {}};
  ledger.tip = core::LedgerTip{balance, {}};
  return ledger;
}

std::string file_at(const std::filesystem::path& path) {
  core::IoResult<std::string> content = core::read_file(path);
  return content ? *content : std::string();
}

std::string content_of(const core::Ledger& ledger) {
  const core::Bytes bytes = ledger.file_content();
  return std::string(bytes.begin(), bytes.end());
}

// Changes asked for one after another, many while a save runs: once the
// asks are answered the file holds the last state, not one a save read
// before it.
TEST(LedgerSaverTest, TheFileEndsAtTheLastStateAskedFor) {
  ScratchDir dir;
  auto ledger = std::make_shared<AsyncRwLock<core::Ledger>>(ledger_of(0));
  LedgerSaver saver(ledger, dir / "ledger.bin");
  for (uint64_t state = 1; state <= 200; ++state) {
    *ledger->lock_blocking() = ledger_of(state);
    saver.ask();
  }
  saver.wait();
  EXPECT_EQ(file_at(dir / "ledger.bin"), content_of(ledger_of(200)));
  EXPECT_FALSE(std::filesystem::exists(dir / "ledger.bin.tmp"));
}

// A saver that goes, as a node's does with its last handle, ends the saves
// asked before it: a node that stops leaves its last state on disk.
TEST(LedgerSaverTest, ASaverThatGoesEndsTheSavesAskedFirst) {
  ScratchDir dir;
  auto ledger = std::make_shared<AsyncRwLock<core::Ledger>>(ledger_of(0));
  {
    LedgerSaver saver(ledger, dir / "ledger.bin");
    *ledger->lock_blocking() = ledger_of(7);
    saver.ask();
  }
  EXPECT_EQ(file_at(dir / "ledger.bin"), content_of(ledger_of(7)));
}

}  // namespace
}  // namespace olvek::node
