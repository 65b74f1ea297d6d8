// LedgerSaver: "ledger.bin" written beside the paths that change the chain,
// not in them, and from a copy of its own, not under the ledger lock. The
// saver keeps that copy (the image), made when the saver is made; a writer
// of the ledger hands it what changed while it still holds the write lock
// (note(): the states of the accounts the change touched and the tip, in
// time that grows with the change, not with the ledger), then asks for a
// save and goes on at once. The saver's own thread ("ledger-save") brings the
// image up to what was noted, encodes it (one pass over the image's dense
// array) and writes and syncs the file (core::save_ledger_file), all holding
// no ledger lock. So neither the encoding, the write nor the disk sync keeps
// a block waiting, and the download applies its next blocks while the file
// of the last ones is being written.
//
// One save at a time, and saves coalesced: the saves asked while one runs
// make one more save after it, of everything noted when that save starts.
// Each save starts after the one before it ended and takes every change
// noted so far, so the file only ever moves on to a newer state, never back
// to an older one, and a change noted before an ask is in the save that
// answers it. Every state the file holds is one the ledger held under its
// write lock: the accounts and the tip of one moment.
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
#include <mutex>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

#include "core/ledger.h"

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
  // Saves to the file at `path` ("ledger.bin" in the data directory) the
  // ledger as it stands now and then as note() tells; from now on `ledger`
  // lists the accounts that change (core/account_map.h).
  LedgerSaver(core::Ledger& ledger, std::filesystem::path path);
  // Ends the saves asked so far, then joins the thread.
  ~LedgerSaver();
  LedgerSaver(const LedgerSaver&) = delete;
  LedgerSaver& operator=(const LedgerSaver&) = delete;

  // Takes what changed in `ledger` (the one the saver was made with) since
  // the last note: the changed accounts' states and the tip. Called by every
  // writer of the ledger while it holds the write lock, after its change.
  // A ledger whose map was replaced whole is copied whole.
  void note(core::Ledger& ledger);
  // Asks for a save of everything noted; returns at once, on any thread.
  void ask();
  // Blocks until every save asked before the call has ended. A plain
  // thread's call, never a runtime thread's.
  void wait();

 private:
  // What was noted and no save has taken yet, oldest first.
  struct Noted {
    std::optional<core::AccountMap> whole;  // the map replaced whole, before `states`
    std::vector<std::pair<core::Hash32, std::optional<core::AccountState>>> states;  // absent: no account
    std::optional<core::LedgerTip> tip;
  };

  void serve();

  const std::filesystem::path path_;
  // The saver thread's alone once it runs: the image and the file's bytes,
  // whose memory is kept from one save to the next.
  core::Ledger image_;
  core::Bytes content_;
  std::mutex mutex_;
  std::condition_variable changed_;  // an ask, a save's end, or the stop
  SaveQueue queue_;
  Noted noted_;
  bool stopping_ = false;
  std::thread thread_;
};

}  // namespace olvek::node
