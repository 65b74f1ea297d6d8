// LedgerSaver: "ledger.bin" written beside the paths that change the chain,
// not in them. A chain change asks for a save and goes on at once; the
// saver's own thread ("ledger-save") reads the ledger under its read lock
// into a copy of the file's bytes (Ledger::file_content) and writes and
// syncs the file outside the lock (core::save_ledger_file). So neither the
// write nor the disk sync holds the ledger lock, and the download applies
// its next blocks while the file of the last ones is being synced.
//
// One save at a time, and saves coalesced: the saves asked while one runs
// make one more save after it, of the ledger as it stands when that save
// starts. Each save starts after the one before it ended and reads the
// ledger afresh, so the file only ever moves on to a newer state, never back
// to an older one, and a change made before an ask is in the save that
// answers it.
//
// What the file promises:
//  - After a crash it may be behind the chain, or at a tip that a
//    reorganisation has since replaced. The loader brings it up to the chain
//    (core/ledger.h: replaying the blocks after a tip that is still the
//    chain's, rebuilding from the chain when it is not).
//  - A save that fails is logged ("[LEDGER] {the save's message} — retried
//    with the next block") and stops nothing; the next ask saves again, and
//    the file holds what it held before or, when only the directory sync
//    failed, the new state.
//  - A node that stops saves the ledger as it then stands and waits for it
//    (`node start` when its run ends; wait()). The saver's destructor ends
//    the saves asked before it joins its thread.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <thread>

#include "core/ledger.h"
#include "node/async/async_lock.h"

namespace olvek::node {

// The saver's bookkeeping, in counts of asks, so that "every save asked so
// far has ended" is a comparison.
struct SaveQueue {
  uint64_t asked = 0;    // saves asked so far
  uint64_t started = 0;  // the asks the running (or last) save answers: `asked` when it started
  uint64_t ended = 0;    // the asks answered by saves that ended, written or failed
  bool running = false;
};

// Whether a save starts now: only when none runs and an ask is not yet
// answered; the save then answers every ask so far.
bool start_save(SaveQueue& queue);
// The running save ended.
void end_save(SaveQueue& queue);

class LedgerSaver {
 public:
  // Saves `ledger` to the file at `path` ("ledger.bin" in the data directory).
  LedgerSaver(std::shared_ptr<AsyncRwLock<core::Ledger>> ledger, std::filesystem::path path);
  // Ends the saves asked so far, then joins the thread.
  ~LedgerSaver();
  LedgerSaver(const LedgerSaver&) = delete;
  LedgerSaver& operator=(const LedgerSaver&) = delete;

  // Asks for a save of the ledger; returns at once, on any thread.
  void ask();
  // Blocks until every save asked before the call has ended. A plain
  // thread's call, never a runtime thread's, and never with a ledger guard
  // held: the save takes the ledger's read lock.
  void wait();

 private:
  void serve();

  const std::shared_ptr<AsyncRwLock<core::Ledger>> ledger_;
  const std::filesystem::path path_;
  std::mutex mutex_;
  std::condition_variable changed_;  // an ask, a save's end, or the stop
  SaveQueue queue_;
  bool stopping_ = false;
  std::thread thread_;
};

}  // namespace olvek::node
