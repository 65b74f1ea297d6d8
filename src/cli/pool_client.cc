#include "cli/pool_client.h"

#include <condition_variable>
#include <deque>
#include <mutex>
#include <stop_token>
#include <thread>
#include <utility>

#include "cli/formatted.h"
#include "cli/mining.h"
#include "cli/pool_protocol.h"
#include "core/block.h"
#include "core/blockchain.h"
#include "core/bytes.h"
#include "core/console.h"
#include "core/hash.h"

namespace olvek::cli {

namespace {

using ull = unsigned long long;

// One line and its line break in one write, shown at once.
void put_line(std::FILE* stream, std::string line) {
  line += '\n';
  std::fwrite(line.data(), 1, line.size(), stream);
  std::fflush(stream);
}

// The same on the error stream, after what the output stream holds.
void put_error_line(std::FILE* err, std::FILE* out, const std::string& line) {
  core::write_stderr(line + "\n", err, out);
}

// A failure that may repeat with every request: printed when its line differs
// from the one printed before, so a pool that keeps answering the same way
// is reported once. A good reply ends the spell.
class FailureLine {
 public:
  void show(std::FILE* err, std::FILE* out, const std::string& line) {
    if (line != last_) put_error_line(err, out, line);
    last_ = line;
  }
  void end_spell() { last_.clear(); }

 private:
  std::string last_;
};

// The latest work the pool delivered; empty until the first.
struct WorkSlot {
  std::mutex mutex;
  std::optional<WorkResp> work;
};

// Shares on their way from the hashing threads to the submitter, in the
// order found, at most `capacity` of them.
class ShareQueue {
 public:
  enum class Push { Queued, Dropped, FirstDropped };

  explicit ShareQueue(size_t capacity) : capacity_(capacity) {}

  // Never waits. A drop is the first of its spell when the queue has run
  // empty since the last announced one.
  Push push(ShareMsg share) {
    {
      std::lock_guard lock(mutex_);
      if (shares_.size() >= capacity_) {
        bool first = !dropping_;
        dropping_ = true;
        return first ? Push::FirstDropped : Push::Dropped;
      }
      shares_.push_back(std::move(share));
    }
    ready_.notify_one();
    return Push::Queued;
  }

  // The oldest share, waiting while there is none; nothing once stopped.
  std::optional<ShareMsg> pop(const std::stop_token& stop) {
    std::unique_lock lock(mutex_);
    if (shares_.empty()) dropping_ = false;
    if (!ready_.wait(lock, stop, [&] { return !shares_.empty(); }) || stop.stop_requested()) return std::nullopt;
    ShareMsg share = std::move(shares_.front());
    shares_.pop_front();
    return share;
  }

 private:
  std::mutex mutex_;
  std::condition_variable_any ready_;
  std::deque<ShareMsg> shares_;
  size_t capacity_;
  bool dropping_ = false;
};

// The work a hashing thread mines on and the header it hashes.
struct AdoptedWork {
  uint64_t block_index = 0;  // 0: none yet, or the pool has none
  uint32_t share_difficulty = 0;
  uint64_t timestamp = 0;
  std::string prev_hash_text;
  core::Block block;  // prev_hash and miner keep their last valid values
  std::array<uint8_t, core::HEADER_SIZE> header{};

  void adopt(const WorkResp& work) {
    block_index = work.block_index;
    share_difficulty = work.share_difficulty;
    timestamp = work.timestamp;
    prev_hash_text = work.prev_hash;
    if (auto key = core::hash32_from_hex(work.pool_pubkey)) block.miner = *key;
    if (auto prev = core::hash32_from_hex(work.prev_hash)) block.prev_hash = *prev;
    block.index = work.block_index;
    block.timestamp = work.timestamp;
    block.reward = core::BLOCK_REWARD;
    header = block.header_bytes();
  }
};

}  // namespace

struct PoolClient::State {
  std::string pool_url;
  PoolIdentity identity;
  std::string worker;
  uint32_t threads = 0;
  PoolTuning tuning;
  std::FILE* out = nullptr;
  std::FILE* err = nullptr;

  std::atomic<uint64_t> hashes{0};
  std::atomic<uint64_t> accepted{0};
  std::atomic<uint64_t> dropped{0};
  WorkSlot slot;
  ShareQueue queue{tuning.share_queue_capacity};

  State(const PoolOptions& options, const core::Wallet& wallet, const PoolTuning& t, std::FILE* o, std::FILE* e)
      : pool_url(options.pool_url),
        identity(pool_identity(options.address, options.pubkey, wallet)),
        worker(options.worker),
        threads(options.threads),
        tuning(t),
        out(o),
        err(e) {}

  void poll_work(const std::stop_token& stop);
  void submit_shares(const std::stop_token& stop);
  void hash(uint32_t index, const std::stop_token& stop);
  void queue_share(const AdoptedWork& work, uint64_t nonce);
  std::string statistics_line(double elapsed_seconds) const;
  // Adopts the slot's work if the lock is free and the work is new to `mine`.
  void look_at_slot(AdoptedWork& mine);
};

// Stopped in reverse: the hashing threads first, then the network threads.
struct PoolClient::Threads {
  ThreadGroup network;
  ThreadGroup mining;
};

void PoolClient::State::poll_work(const std::stop_token& stop) {
  HttpClient client(tuning.http);
  const std::string url = work_url(pool_url, identity.payout_address);
  FailureLine failure;
  do {
    HttpResult reply = client.get(url);
    if (!reply) {
      failure.show(err, out, " [POOL] Work request failed: " + reply.error().text);
      continue;
    }
    auto work = read_work(reply->body);
    if (!work) {
      failure.show(err, out, " [POOL] Work reply refused: " + work.error());
      continue;
    }
    failure.end_spell();
    std::lock_guard lock(slot.mutex);
    slot.work = std::move(*work);
  } while (sleep_unless_stopped(stop, tuning.poll_period));
}

void PoolClient::State::submit_shares(const std::stop_token& stop) {
  HttpClient client(tuning.http);
  const std::string url = share_url(pool_url);
  // Whatever keeps shares from being taken, said once while it lasts: the
  // pool gone, its replies unreadable, its refusals. A taken share ends it.
  FailureLine failure;
  while (std::optional<ShareMsg> share = queue.pop(stop)) {
    std::string body;
    json_write(body, *share);
    HttpResult reply = client.post_json(url, std::move(body));
    if (!reply) {
      failure.show(err, out, " [POOL] Share submit error: " + reply.error().text);
      continue;
    }
    auto verdict = read_share_reply(reply->body);
    if (!verdict) {
      failure.show(err, out, " [POOL] Share reply refused: " + verdict.error());
      continue;
    }
    if (!verdict->accepted) {
      failure.show(err, out, " [POOL] Share refused by the pool: " + verdict->message);
      continue;
    }
    failure.end_spell();
    auto count = static_cast<ull>(++accepted);
    auto block = static_cast<ull>(share->block_index);
    put_line(out, verdict->is_block ? formatted(" [POOL] \u2605 BLOCK FOUND! #%llu (share #%llu)", block, count)
                                    : formatted(" [POOL] Share #%llu accepted (block #%llu)", count, block));
  }
}

void PoolClient::State::look_at_slot(AdoptedWork& mine) {
  std::unique_lock lock(slot.mutex, std::try_to_lock);
  if (lock && slot.work && slot.work->block_index != mine.block_index) mine.adopt(*slot.work);
}

void PoolClient::State::queue_share(const AdoptedWork& work, uint64_t nonce) {
  ShareMsg share{identity.payout_address, identity.miner_pubkey, worker, nonce, work.block_index,
                 work.timestamp,          work.prev_hash_text};
  switch (queue.push(std::move(share))) {
    case ShareQueue::Push::Queued:
      break;
    case ShareQueue::Push::Dropped:
      ++dropped;
      break;
    case ShareQueue::Push::FirstDropped:
      ++dropped;
      put_error_line(err, out,
                     formatted(" [POOL] Share queue full (%zu waiting): new shares are dropped until the pool "
                               "catches up",
                               tuning.share_queue_capacity));
      break;
  }
}

void PoolClient::State::hash(uint32_t index, const std::stop_token& stop) {
  NonceSearch search(starting_nonce(index, threads));
  AdoptedWork work;
  while (!stop.stop_requested()) {
    look_at_slot(work);
    if (work.block_index == 0) {
      sleep_unless_stopped(stop, tuning.idle_check);
      continue;
    }
    auto batch = search.hash_next(work.header, core::HEADER_NONCE_OFFSET, hashes);
    for (size_t k = 0; k < batch.hashes.size(); ++k) {
      if (core::meets_difficulty(batch.hashes[k], work.share_difficulty)) queue_share(work, batch.first_nonce + k);
    }
  }
}

std::string PoolClient::State::statistics_line(double elapsed_seconds) const {
  uint64_t count = hashes.load();
  return " [POOL] " + hash_rate_text(hash_rate(count, elapsed_seconds)) +
         formatted("  |  %llu hashes  |  %llu shares", static_cast<ull>(count), static_cast<ull>(accepted.load()));
}

PoolClient::PoolClient(std::unique_ptr<State> state)
    : state_(std::move(state)), threads_(std::make_unique<Threads>()) {}

PoolClient::~PoolClient() { threads_.reset(); }

std::unique_ptr<PoolClient> PoolClient::connect(const PoolOptions& options, const core::Wallet& wallet,
                                                const PoolTuning& tuning, std::FILE* out, std::FILE* err) {
  std::unique_ptr<PoolClient> client(new PoolClient(std::make_unique<State>(options, wallet, tuning, out, err)));
  State& s = *client->state_;
  put_line(out, " [POOL] Connecting to " + url_for_display(s.pool_url));
  put_line(out, " [POOL] Miner address: " + s.identity.payout_address);
  put_line(out, formatted(" [POOL] Starting %u thread(s)...\n", s.threads));
  client->threads_->network.spawn([&s](std::stop_token stop) { s.poll_work(stop); });
  client->threads_->network.spawn([&s](std::stop_token stop) { s.submit_shares(stop); });
  return client;
}

void PoolClient::wait_for_work() {
  put_line(state_->out, " [POOL] Waiting for work from pool...");
  while (!has_work()) std::this_thread::sleep_for(state_->tuning.first_work_check);
  put_line(state_->out, formatted(" [POOL] Work received, starting %u mining threads\n", state_->threads));
}

void PoolClient::start_mining() {
  State& s = *state_;
  for (uint32_t k = 0; k < s.threads; ++k) {
    threads_->mining.spawn([&s, k](std::stop_token stop) { s.hash(k, stop); });
  }
  threads_->mining.spawn([&s](std::stop_token stop) {
    run_statistics(
        stop, s.tuning.stats_period, [&s](double elapsed) { return s.statistics_line(elapsed); }, s.out);
  });
}

bool PoolClient::has_work() const {
  std::lock_guard lock(state_->slot.mutex);
  return state_->slot.work.has_value();
}

uint64_t PoolClient::hashes() const { return state_->hashes.load(); }
uint64_t PoolClient::accepted_shares() const { return state_->accepted.load(); }
uint64_t PoolClient::dropped_shares() const { return state_->dropped.load(); }

std::unique_ptr<PoolClient> start_pool_client(const PoolOptions& options, const core::Wallet& wallet,
                                              const PoolTuning& tuning, std::FILE* out, std::FILE* err) {
  std::unique_ptr<PoolClient> client = PoolClient::connect(options, wallet, tuning, out, err);
  client->wait_for_work();
  client->start_mining();
  return client;
}

}  // namespace olvek::cli
