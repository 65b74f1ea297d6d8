// What the solo miner, the pool client and the benchmark share: how threads
// split the nonce space, one thread's batched search over its nonces, the
// hash-rate text of the statistics lines, and the threads themselves.
//
// A search hashes as many nonces at once as the processor's widest
// multi-lane Keccak build has lanes (8 with AVX-512F, 4 with AVX2, else 1),
// each on its own scratchpad, and counts them in the shared hash counter with
// one atomic addition per batch.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <span>
#include <stop_token>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "core/bytes.h"
#include "core/keccak.h"

namespace olvek::cli {

// Where mining thread `index` of `count` (count > 0) starts: index ×
// ⌊(2^64 − 1) ÷ count⌋. Each thread counts up by one from there, wrapping
// after 2^64 − 1, so the threads search disjoint parts of the nonce space.
uint64_t starting_nonce(uint32_t index, uint32_t count);

// One thread's walk through its nonces, a batch at a time.
class NonceSearch {
 public:
  struct Batch {
    uint64_t first_nonce;  // hashes[k] is of first_nonce + k (wrapping)
    std::span<const core::Hash32> hashes;
  };

  explicit NonceSearch(uint64_t first_nonce, core::KeccakLanes lanes = core::widest_keccak_lanes());

  // Hashes the next batch of nonces written into `header` (the fast
  // Vozada256 with HEADER_HASH_ROUNDS; the nonce as 8 little-endian bytes at
  // `nonce_offset`, whatever the header holds there), adds their number to
  // `hash_counter` and moves past them. The hashes stay valid until the next
  // call.
  Batch hash_next(core::ByteView header, size_t nonce_offset, std::atomic<uint64_t>& hash_counter);

  uint64_t next_nonce() const { return next_nonce_; }
  size_t batch_size() const { return nonces_.size(); }

 private:
  core::KeccakLanes lanes_;
  uint64_t next_nonce_;
  std::vector<uint64_t> nonces_;
  std::vector<core::Hash32> hashes_;
};

// Hashes per second over `elapsed_seconds`; 0 when no time has passed.
double hash_rate(uint64_t hashes, double elapsed_seconds);

// The statistics lines' rate: right-aligned in 7 characters with 2 decimals,
// a blank and a 4-character unit: "   2.50 MH/s", "   1.50 kH/s", " 999.00  H/s".
std::string hash_rate_text(double hashes_per_second);

// A monotonic duration in seconds: whole seconds plus nanoseconds / 1e9.
double elapsed_seconds(std::chrono::steady_clock::duration elapsed);

// Waits `period` or until a stop is requested; false when stopped.
bool sleep_unless_stopped(const std::stop_token& stop, std::chrono::nanoseconds period);

// A statistics thread's body: until stopped, every `period` prints
// line(seconds since the call) and a line break to `out` in one write.
void run_statistics(const std::stop_token& stop, std::chrono::nanoseconds period,
                    const std::function<std::string(double elapsed_seconds)>& line, std::FILE* out);

// Threads that run until the group is destroyed: it asks all of them to stop,
// then waits for each. `node start` keeps its groups until the process ends,
// so there the threads run for the whole life of the process.
class ThreadGroup {
 public:
  ThreadGroup() = default;
  ThreadGroup(ThreadGroup&&) = default;
  ThreadGroup& operator=(ThreadGroup&&) = delete;
  ~ThreadGroup();

  // Starts body(stop_token) on a new thread. Throws std::runtime_error
  // "failed to spawn thread" when the system refuses one.
  void spawn(std::function<void(std::stop_token)> body);
  // Asks every thread to stop, without waiting for them; destroying the
  // group asks too and then joins them.
  void request_stop();
  size_t size() const { return threads_.size(); }

 private:
  std::vector<std::jthread> threads_;
};

}  // namespace olvek::cli
