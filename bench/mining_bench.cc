// Mining throughput, each figure against a baseline of the same run:
//   BM_BareSearch/N: N threads of bare batched search; against N x the
//     1-thread rate (target >= 0.9 up to the core count);
//   BM_SoloMiner/N: the solo miner's N threads (templates, clock, counters,
//     its statistics thread) against BM_BareSearch/N (target: under 5% lost).
// The rates are the counter "hashes_per_second" of one timed run each. On a
// machine that others share, "hashes_per_cpu_second" (hashes over the
// process's CPU time) separates what the code loses to more threads from
// what the other users take: it stays flat while the threads scale.
#include <benchmark/benchmark.h>

#include <atomic>
#include <boost/asio/io_context.hpp>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <memory>
#include <thread>

#include "cli/mining.h"
#include "cli/solo_miner.h"
#include "core/block.h"
#include "core/blockchain.h"
#include "core/wallet.h"
#include "node/node.h"

namespace olvek::cli {
namespace {

using Clock = std::chrono::steady_clock;
constexpr auto kRunTime = std::chrono::seconds(4);

// The CPU time all threads of the process have used, in seconds.
double process_cpu_seconds() {
  timespec now{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now);
  return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
}

// A timed run: the wall clock and the process's CPU time from its start.
struct RunClock {
  Clock::time_point start = Clock::now();
  double cpu_start = process_cpu_seconds();
};

void report(benchmark::State& state, uint64_t hashes, const RunClock& run) {
  state.counters["hashes_per_second"] = static_cast<double>(hashes) / elapsed_seconds(Clock::now() - run.start);
  state.counters["hashes_per_cpu_second"] = static_cast<double>(hashes) / (process_cpu_seconds() - run.cpu_start);
  state.counters["threads"] = static_cast<double>(state.range(0));
}

void BM_BareSearch(benchmark::State& state) {
  const auto threads = static_cast<uint32_t>(state.range(0));
  for (auto _ : state) {
    std::atomic<uint64_t> hashes{0};
    const RunClock run;
    {
      ThreadGroup group;
      for (uint32_t i = 0; i < threads; ++i) {
        group.spawn([&, i](std::stop_token stop) {
          core::Block block;
          block.index = 1;
          auto header = block.header_bytes();
          NonceSearch search(starting_nonce(i, threads));
          while (!stop.stop_requested()) search.hash_next(header, core::HEADER_NONCE_OFFSET, hashes);
        });
      }
      std::this_thread::sleep_for(kRunTime);
    }
    report(state, hashes.load(), run);
  }
}
BENCHMARK(BM_BareSearch)->Arg(1)->Arg(2)->Arg(4)->Arg(8)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

// The miner on a node whose difficulty no hash meets, with pending
// transactions to carry, at the production periods.
void BM_SoloMiner(benchmark::State& state) {
  const auto threads = static_cast<uint32_t>(state.range(0));
  const std::filesystem::path temp = std::filesystem::temp_directory_path() / "olvek-mining-bench";
  std::filesystem::create_directories(temp);
  node::NodeOptions options;
  options.chain_params = core::ChainParams{.initial_difficulty = 255, .checkpoints = {}};
  options.temp_dir = temp;
  node::OlvekNode node = node::OlvekNode::create({}, options);
  node.sync_ready_flag->store(true);

  core::Wallet sender = core::Wallet::generate();
  node.ledger->lock_blocking()->accounts.set(sender.public_key(), core::AccountState{.balance = 1'000'000'000});
  {
    auto pool = node.mempool->lock_blocking();
    for (uint64_t sequence = 1; sequence <= 100; ++sequence) {
      core::Transaction tx;
      tx.sender = sender.public_key();
      tx.recipient = core::Wallet::generate().public_key();
      tx.amount = 10;
      tx.fee = 1;
      tx.sequence = sequence;
      tx.signature = sender.signing_key.sign(tx.signing_message());
      pool->add(tx.hash_hex(), tx, core::monotonic_ms(*node.options->clock));
    }
  }
  std::FILE* quiet = std::fopen("/dev/null", "w");
  boost::asio::io_context runtime;  // no hash meets the difficulty: nothing is handed to it
  for (auto _ : state) {
    const RunClock run;
    std::shared_ptr<SoloMinerCounters> counters;
    {
      SoloMiner miner = start_solo_miner(node, runtime, core::Wallet::generate().public_key(), threads, {quiet, quiet});
      counters = miner.counters;
      std::this_thread::sleep_for(kRunTime);
    }
    report(state, counters->hashes.load(), run);
  }
  std::fclose(quiet);
  std::filesystem::remove_all(temp);
}
BENCHMARK(BM_SoloMiner)->Arg(1)->Arg(8)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

}  // namespace
}  // namespace olvek::cli
