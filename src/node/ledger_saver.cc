/*
 * Runs the coalescing save loop. note() moves the changed account states and the tip into noted_
 * under mutex_, and ask() raises the ask count. serve(), on the saver thread, waits until
 * start_save lets a save begin, takes everything noted, applies it to its private image outside
 * the lock, encodes and writes the file, then marks the asks ended so wait() can return. Asks that
 * arrive during a save raise asked above started, so exactly one more save follows that save.
 */
#include "node/ledger_saver.h"

#include <pthread.h>

#include <string>
#include <utility>

#include "node/async/log.h"

namespace olvek::node {

bool start_save(SaveQueue& queue) {
  // For example, with asked=5, started=3 and running false, a save starts and answers asks 4 and 5
  // together.
  if (queue.running || queue.started == queue.asked) return false;
  queue.started = queue.asked;
  queue.running = true;
  return true;
}

void end_save(SaveQueue& queue) {
  queue.ended = queue.started;
  queue.running = false;
}

LedgerSaver::LedgerSaver(core::Ledger& ledger, std::filesystem::path path)
    : path_(std::move(path)), image_(ledger), thread_([this] { serve(); }) {
  noted_.tip = ledger.tip;
  (void)ledger.accounts.take_changes();  // the image holds them all
  pthread_setname_np(thread_.native_handle(), "ledger-save");
}

LedgerSaver::~LedgerSaver() {
  {
    std::lock_guard<std::mutex> hold(mutex_);
    stopping_ = true;
  }
  changed_.notify_all();
  thread_.join();
}

void LedgerSaver::note(core::Ledger& ledger) {
  const core::AccountChanges changes = ledger.accounts.take_changes();
  Noted now;
  if (changes.whole) now.whole = ledger.accounts;
  now.states.reserve(changes.keys.size());
  for (const core::Hash32& key : changes.keys) now.states.emplace_back(key, ledger.get_account(key));
  now.tip = ledger.tip;
  std::lock_guard<std::mutex> hold(mutex_);
  // A whole map supersedes every state noted before it, so the earlier list is dropped.
  if (now.whole) {
    noted_ = std::move(now);
    return;
  }
  noted_.states.insert(noted_.states.end(), now.states.begin(), now.states.end());
  noted_.tip = now.tip;
}

void LedgerSaver::ask() {
  {
    std::lock_guard<std::mutex> hold(mutex_);
    ++queue_.asked;
  }
  changed_.notify_all();
}

void LedgerSaver::wait() {
  std::unique_lock<std::mutex> hold(mutex_);
  const uint64_t asked = queue_.asked;
  changed_.wait(hold, [&] { return queue_.ended >= asked; });
}

void LedgerSaver::serve() {
  for (;;) {
    Noted noted;
    {
      std::unique_lock<std::mutex> hold(mutex_);
      // start_save is tested before stopping_, so asks still pending at stop are served before the
      // loop exits.
      changed_.wait(hold, [&] { return start_save(queue_) || stopping_; });
      if (!queue_.running) return;  // stopping, and every ask answered
      noted = std::move(noted_);
      noted_ = Noted{};
      // The tip is carried over, so a save with nothing newly noted writes the current tip, not an
      // absent one.
      noted_.tip = noted.tip;
    }
    if (noted.whole) image_.accounts = std::move(*noted.whole);
    for (const auto& [key, state] : noted.states) {
      if (state) {
        image_.accounts.set(key, *state);
      } else {
        image_.accounts.erase(key);
      }
    }
    image_.tip = noted.tip;
    image_.file_content(content_);
    // content_ keeps its memory between saves.
    core::IoResult<void> saved = core::save_ledger_file(path_, content_);
    // A file behind the chain is brought up to it at the next start, so one
    // failed save loses nothing while a later one succeeds.
    if (!saved) log_error("[LEDGER] " + saved.error().text + LOG_DASH + "retried with the next block");
    {
      std::lock_guard<std::mutex> hold(mutex_);
      end_save(queue_);
    }
    changed_.notify_all();
  }
}

}  // namespace olvek::node
