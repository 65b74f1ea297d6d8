/*
 * Serializes the mempool to a magic-tagged byte form and reads it back. It also runs a background
 * thread that rewrites the file every period once start() has been called. save() encodes the
 * mempool under its shared lock, skips the write when Mempool::changes equals the value last
 * written, and replaces the file through a temporary path. serve() calls save() on each timeout of
 * its wait until the destructor sets stopping_.
 */
#include "node/pending_file.h"

#include <pthread.h>

#include <cstring>
#include <string>
#include <utility>

#include "core/codec.h"
#include "core/file.h"
#include "node/async/log.h"

namespace olvek::node {

namespace {

constexpr char kMagic[8] = {'o', 'l', 'v', 'k', '.', 't', 'x', 's'};
// What one transaction's binary form takes at the least: no count can
// promise more transactions than the bytes after it hold.
constexpr size_t kSmallestTransaction = 237;

}  // namespace

core::Bytes encode_pending(const Mempool& mempool) {
  core::Bytes out(std::begin(kMagic), std::end(kMagic));
  // The count is written before the bodies; decode_pending reads exactly this many transactions
  // and then refuses any bytes left over.
  core::put_u64_le(out, mempool.txs.size());
  for (const auto& [sender, chain] : mempool.senders) {
    for (const auto& [sequence, link] : chain.links) mempool.txs.at(link.id).encode_binary(out);
  }
  return out;
}

core::Result<std::vector<core::Transaction>> decode_pending(core::ByteView bytes) {
  if (bytes.size() < sizeof kMagic || std::memcmp(bytes.data(), kMagic, sizeof kMagic) != 0) {
    return core::OlvekError::serialization("not a pending transactions file");
  }
  core::ByteCursor in(bytes.subspan(sizeof kMagic));
  uint64_t count = 0;
  // Bounding the count by the remaining bytes divided by the smallest transaction keeps a forged
  // count from making reserve allocate huge storage. For example, 2,370 bytes left allow at most
  // 10 transactions.
  if (!in.read_u64(count) || count > in.remaining() / kSmallestTransaction) {
    return core::OlvekError::serialization("unexpected end of input reading the transaction count");
  }
  std::vector<core::Transaction> txs;
  txs.reserve(count);
  for (uint64_t i = 0; i < count; ++i) {
    core::Result<core::Transaction> tx = core::Transaction::decode_binary(in);
    if (!tx) return tx.error();
    txs.push_back(std::move(tx).value());
  }
  if (in.remaining() != 0) return core::OlvekError::serialization("trailing bytes after the transactions");
  return txs;
}

PendingSaver::PendingSaver(std::shared_ptr<AsyncRwLock<Mempool>> mempool, std::filesystem::path path,
                           std::chrono::milliseconds period)
    : mempool_(std::move(mempool)), path_(std::move(path)), period_(period), thread_([this] { serve(); }) {
  pthread_setname_np(thread_.native_handle(), "pending-save");
}

PendingSaver::~PendingSaver() {
  {
    std::lock_guard<std::mutex> hold(mutex_);
    stopping_ = true;
  }
  stopping_changed_.notify_all();
  thread_.join();
}

void PendingSaver::start() { started_ = true; }

void PendingSaver::save() {
  // Before start(), every call returns without touching the file.
  if (!started_) return;
  std::lock_guard<std::mutex> one_at_a_time(save_mutex_);
  core::Bytes content;
  uint64_t change = 0;
  {
    auto pool = mempool_->lock_shared_blocking();
    change = pool->changes;
    // Comparing the change counter under the read lock skips both the encoding and the disk when
    // nothing changed since the last successful write.
    if (saved_change_ == change) return;
    content = encode_pending(*pool);
  }
  std::filesystem::path temporary = path_;
  temporary += ".tmp";
  core::FileWriteResult written = core::replace_file(path_, temporary, content);
  if (!written) {
    log_error("[MEMPOOL] Failed to write " + path_.filename().string() + ": " + written.error().error.text + LOG_DASH +
              "retried in " + std::to_string(period_.count()) + " ms");
    return;
  }
  // This is recorded only after a successful replace, so a failed write leaves saved_change_
  // behind and the next period tries again.
  saved_change_ = change;
}

void PendingSaver::serve() {
  std::unique_lock<std::mutex> hold(mutex_);
  // wait_for with a predicate returns false on each period's timeout, which runs a save, and true
  // once stopping_ is set, which ends the loop. The lock is released around save so the destructor
  // can set stopping_ while a write is in progress.
  while (!stopping_changed_.wait_for(hold, period_, [&] { return stopping_; })) {
    hold.unlock();
    save();
    hold.lock();
  }
}

}  // namespace olvek::node
