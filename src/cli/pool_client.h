// The pool-mining client of `node start --pool`: it mines block headers
// built from a pool's work and submits the hashes that meet the pool's share
// difficulty; the pool pays. It never touches the local chain, ledger or
// mempool and takes no lock of the node.
//
// Threads, all running until the client is destroyed (node start keeps it for
// the life of the process):
// - the work poller asks the pool for work every poll period and puts every
//   reply that reads as WorkResp into the work slot;
// - the share submitter posts the queued shares one at a time, in the order
//   found, and counts those the pool accepted;
// - what keeps work or shares from coming through (a pool that cannot be
//   reached or goes away, a URL it cannot use, a refused TLS check, a reply
//   that does not read as its record, a share the pool refuses, with its
//   message) is said on the error stream once for as long as the text stays
//   the same, and again once it changes; work and shares go on being tried;
// - n hashing threads hash the latest work, each over its own part of the
//   nonce space, several nonces at once (cli/mining.h), and queue every share;
//   they adopt work whose block index differs from theirs, and wait while the
//   index is 0;
// - the statistics thread prints the hash rate and the accepted shares.
//
// The share queue is bounded: a share found while it is full is dropped and
// counted, and the first drop of each such spell is announced. The pool URL's
// user-info (credentials) is never printed.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <optional>
#include <string>

#include "cli/http_client.h"
#include "core/wallet.h"

namespace olvek::cli {

// The `node start` options of pool mode.
struct PoolOptions {
  std::string pool_url;                // --pool, the base of both requests
  std::optional<std::string> address;  // --address
  std::optional<std::string> pubkey;   // --pubkey
  std::string worker;                  // --worker
  uint32_t threads = 1;                // --threads
};

// Periods and bounds; tests shorten them.
struct PoolTuning {
  std::chrono::milliseconds poll_period{2'000};     // between work requests
  std::chrono::milliseconds stats_period{10'000};   // between statistics lines
  std::chrono::milliseconds first_work_check{500};  // the start-up's look at the work slot
  std::chrono::milliseconds idle_check{100};        // a hashing thread's look while it has no work
  size_t share_queue_capacity = 1024;
  HttpSettings http;  // of both network threads
};

class PoolClient {
 public:
  // Prints the pool lines (the URL without its user-info) and starts the work
  // poller and the share submitter. Throws std::runtime_error("failed to
  // spawn thread") when the system refuses a thread, here and below.
  static std::unique_ptr<PoolClient> connect(const PoolOptions& options, const core::Wallet& wallet,
                                             const PoolTuning& tuning = {}, std::FILE* out = stdout,
                                             std::FILE* err = stderr);
  // Stops every thread and waits for it, a request under way included (up
  // to its time-out). node start never destroys its client: the threads end
  // with the process.
  ~PoolClient();

  // Announces the wait and returns once the pool has delivered work, however
  // long that takes.
  void wait_for_work();
  // Starts the hashing threads and the statistics thread.
  void start_mining();

  bool has_work() const;
  uint64_t hashes() const;           // header hashes computed
  uint64_t accepted_shares() const;  // shares the pool accepted
  uint64_t dropped_shares() const;   // shares dropped because the queue was full

 private:
  struct State;
  struct Threads;
  explicit PoolClient(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
  std::unique_ptr<Threads> threads_;
};

// Pool mode of `node start` once the wallet is loaded: connect, wait for the
// first work, start mining. Lines go to `out`; the pool's refused replies and
// failed submissions to `err`.
std::unique_ptr<PoolClient> start_pool_client(const PoolOptions& options, const core::Wallet& wallet,
                                              const PoolTuning& tuning = {}, std::FILE* out = stdout,
                                              std::FILE* err = stderr);

}  // namespace olvek::cli
