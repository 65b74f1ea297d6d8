#include "node/ledger_saver.h"

#include <pthread.h>

#include <string>
#include <utility>

#include "node/async/log.h"

namespace olvek::node {

bool start_save(SaveQueue& queue) {
  if (queue.running || queue.started == queue.asked) return false;
  queue.started = queue.asked;
  queue.running = true;
  return true;
}

void end_save(SaveQueue& queue) {
  queue.ended = queue.started;
  queue.running = false;
}

LedgerSaver::LedgerSaver(std::shared_ptr<AsyncRwLock<core::Ledger>> ledger, std::filesystem::path path)
    : ledger_(std::move(ledger)), path_(std::move(path)), thread_([this] { serve(); }) {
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
    {
      std::unique_lock<std::mutex> hold(mutex_);
      changed_.wait(hold, [&] { return start_save(queue_) || stopping_; });
      if (!queue_.running) return;  // stopping, and every ask answered
    }
    // The bytes are taken under the read lock, the file written after it.
    const core::Bytes content = ledger_->lock_shared_blocking()->file_content();
    core::IoResult<void> saved = core::save_ledger_file(path_, content);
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
