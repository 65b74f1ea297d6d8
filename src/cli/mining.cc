#include "cli/mining.h"

#include <condition_variable>
#include <exception>
#include <limits>
#include <mutex>
#include <stdexcept>
#include <string>
#include <system_error>

#include "cli/formatted.h"
#include "core/block.h"
#include "core/console.h"
#include "core/hash.h"

namespace olvek::cli {

uint64_t starting_nonce(uint32_t index, uint32_t count) {
  return uint64_t{index} * (std::numeric_limits<uint64_t>::max() / count);
}

NonceSearch::NonceSearch(uint64_t first_nonce, core::KeccakLanes lanes)
    : lanes_(lanes), next_nonce_(first_nonce), nonces_(static_cast<size_t>(lanes)), hashes_(nonces_.size()) {}

NonceSearch::Batch NonceSearch::hash_next(core::ByteView header, size_t nonce_offset,
                                          std::atomic<uint64_t>& hash_counter) {
  const uint64_t first = next_nonce_;
  for (uint64_t& nonce : nonces_) nonce = next_nonce_++;  // unsigned: wraps after 2^64 - 1
  core::Vozada256::hash_fast_batch(header, nonce_offset, nonces_, hashes_, core::HEADER_HASH_ROUNDS, lanes_);
  hash_counter.fetch_add(nonces_.size(), std::memory_order_relaxed);
  return {first, hashes_};
}

double hash_rate(uint64_t hashes, double elapsed_seconds) {
  return elapsed_seconds > 0 ? static_cast<double>(hashes) / elapsed_seconds : 0;
}

std::string hash_rate_text(double hashes_per_second) {
  if (hashes_per_second >= 1e6) return formatted("%7.2f MH/s", hashes_per_second / 1e6);
  if (hashes_per_second >= 1e3) return formatted("%7.2f kH/s", hashes_per_second / 1e3);
  return formatted("%7.2f  H/s", hashes_per_second);
}

double elapsed_seconds(std::chrono::steady_clock::duration elapsed) {
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(elapsed).count();
  return static_cast<double>(ns / 1'000'000'000) + static_cast<double>(ns % 1'000'000'000) / 1e9;
}

bool sleep_unless_stopped(const std::stop_token& stop, std::chrono::nanoseconds period) {
  std::mutex mutex;
  std::condition_variable_any wake;
  std::unique_lock<std::mutex> hold(mutex);
  wake.wait_for(hold, stop, period, [] { return false; });
  return !stop.stop_requested();
}

void run_statistics(const std::stop_token& stop, std::chrono::nanoseconds period,
                    const std::function<std::string(double elapsed_seconds)>& line, std::FILE* out) {
  const auto start = std::chrono::steady_clock::now();
  while (sleep_unless_stopped(stop, period)) {
    std::string text = line(elapsed_seconds(std::chrono::steady_clock::now() - start)) + "\n";
    std::fwrite(text.data(), 1, text.size(), out);
    std::fflush(out);
  }
}

ThreadGroup::~ThreadGroup() {
  request_stop();
  // Each jthread then joins as it is destroyed.
}

void ThreadGroup::request_stop() {
  for (std::jthread& thread : threads_) thread.request_stop();
}

void ThreadGroup::spawn(std::function<void(std::stop_token)> body) {
  // An exception that escapes the body ends that thread only, with its text.
  auto guarded = [body = std::move(body)](std::stop_token stop) {
    try {
      body(std::move(stop));
    } catch (const std::exception& stopped) {
      core::write_stderr(std::string(stopped.what()) + "\n");
    }
  };
  try {
    threads_.emplace_back(std::move(guarded));
  } catch (const std::system_error&) {
    throw std::runtime_error("failed to spawn thread");
  }
}

}  // namespace olvek::cli
