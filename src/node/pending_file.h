// "mempool.bin" in the data directory: the node's pending transactions, so
// that a stop loses none of them and a crash at most those of one period.
// The node reads it back when it starts to run and admits each again
// through its one intake (node/sync/pending_restore.h); only then does it
// write the file: at every PendingSaver period when the mempool changed,
// and when it stops (`node start` on a stop signal). Each write replaces the
// file whole (core/file.h), so a reader finds the old file or the new one.
//
// Form: the 8 bytes "olvk.txs", the count as a u64, then each transaction in
// its binary form, each sender's by sequence so that they are admitted again
// link by link.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "core/bytes.h"
#include "core/error.h"
#include "core/transaction.h"
#include "node/async/async_lock.h"
#include "node/mempool.h"

namespace olvek::node {

inline constexpr const char* PENDING_FILE_NAME = "mempool.bin";

core::Bytes encode_pending(const Mempool& mempool);
// Refuses another file (a different start), a form cut short or with bytes
// after it.
core::Result<std::vector<core::Transaction>> decode_pending(core::ByteView bytes);

class PendingSaver {
 public:
  // Writes the pending transactions of `mempool` to `path` every `period`
  // once started; its thread ("pending-save") waits meanwhile.
  PendingSaver(std::shared_ptr<AsyncRwLock<Mempool>> mempool, std::filesystem::path path,
               std::chrono::milliseconds period);
  // Stops the thread; writes nothing more.
  ~PendingSaver();
  PendingSaver(const PendingSaver&) = delete;
  PendingSaver& operator=(const PendingSaver&) = delete;

  const std::filesystem::path& path() const { return path_; }

  // The file has been read back: from now on it is written. Before, it is
  // never replaced, so a node that stops before it has taken back what the
  // file holds loses none of it.
  void start();
  bool started() const { return started_; }
  // Writes the file now, once started, unless it already holds the mempool
  // as it stands. A failure is logged (ERROR) and retried at the next
  // period. A plain thread's call: it waits for the mempool's read lock and
  // the disk.
  void save();

 private:
  void serve();

  const std::shared_ptr<AsyncRwLock<Mempool>> mempool_;
  const std::filesystem::path path_;
  const std::chrono::milliseconds period_;
  std::atomic<bool> started_{false};
  std::mutex save_mutex_;                 // one write at a time
  std::optional<uint64_t> saved_change_;  // Mempool::changes of what the file holds
  std::mutex mutex_;
  std::condition_variable stopping_changed_;
  bool stopping_ = false;
  std::thread thread_;
};

}  // namespace olvek::node
