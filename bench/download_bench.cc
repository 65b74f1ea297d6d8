// The chain download, in process, through the connection's own path: a
// fresh node dials a node that serves the chain over loopback TCP, and its
// connection's reader, message loop and writer do the rest as in a real
// node (requests of 100, each answer's next range asked as the answer
// arrives, its header hashes and signatures begun on the downloading
// runtime's threads as it is read, then its blocks applied in order under
// the sync rule off the connection's strand, a ledger save asked once per
// answer and written by the node's saver beside the download). The
// downloading node is made and run pinned to the first 1, 2 or 4 of the
// process's cores, as `taskset` pins a process, so that it sizes its
// runtime, prechecks and proof checks by them as `node start` does; the
// serving node runs on two cores of its own, the last two, as a source in
// a process of its own would.
//
// Two chains: 1,000 empty blocks, and one block that funds a payer followed
// by 100 blocks of 100 of its payments. For each, the parts of the
// download's work measured alone over the same blocks in the same run:
// every header hashed once on the scalar Keccak (what the download cost
// when it checked one header at a time), every payment's signature checked
// (blocks carry no proof check), each block written to a store in a batch
// of its own, and the ledger saved once per answer. The download reports
// blocks per second of wall time and per second of the process's CPU time
// (the serving node's included), and within the run:
//   vs_scalar_hashing, vs_scalar_hashing_cpu  the download's wall and CPU
//                      time on one core against the scalar hashing of its
//                      headers (target <= 0.2x);
//   speedup_wall, speedup_cpu  each rate against the download on one core.
#include <benchmark/benchmark.h>
#include <rocksdb/db.h>
#include <rocksdb/write_batch.h>

#include <sched.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <chrono>
#include <ctime>
#include <filesystem>
#include <future>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <variant>

#include "core/bytes.h"
#include "core/genesis.h"
#include "core/hash.h"
#include "core/scratch_dir.h"
#include "core/transaction.h"
#include "core/wallet.h"
#include "node/async/cores.h"
#include "node/async/log.h"
#include "node/run/node_run.h"
#include "node/run_awaitable.h"
#include "node/sync/block_sync.h"
#include "node/sync/chain_change.h"
#include "node/wire/protocol.h"

namespace olvek::node {
namespace {

using core::testing::ScratchDir;
using testing::run;

namespace asio = boost::asio;

// The cores the serving node runs on: the last two of the process's.
constexpr size_t kServingCores = 2;

// Pins the calling thread, and the threads it starts, to `count` of the
// process's cores from the `first` on (in the order of its affinity) while
// it lasts.
class Pinned {
 public:
  Pinned(size_t first, size_t count) {
    sched_getaffinity(0, sizeof before_, &before_);
    cpu_set_t set;
    CPU_ZERO(&set);
    size_t seen = 0;
    for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
      if (!CPU_ISSET(cpu, &before_)) continue;
      if (seen >= first && seen < first + count) CPU_SET(cpu, &set);
      ++seen;
    }
    sched_setaffinity(0, sizeof set, &set);
  }
  ~Pinned() { sched_setaffinity(0, sizeof before_, &before_); }
  Pinned(const Pinned&) = delete;
  Pinned& operator=(const Pinned&) = delete;

 private:
  cpu_set_t before_;
};

// A node on `host` at a port of the system's choosing, dialling `seeds`;
// `listening` is told its address once it listens.
OlvekNode make_node(const std::filesystem::path& dir, const IpAddr& host, std::vector<SocketAddr> seeds,
                    std::shared_ptr<std::promise<SocketAddr>> listening) {
  NodeOptions options;
  options.chain_params = core::ChainParams::testing();
  options.temp_dir = dir.parent_path();
  options.builtin_seeds.clear();
  options.listen_ip = host;
  options.ping_interval = std::chrono::hours(1);
  options.idle_timeout = std::chrono::hours(2);
  options.upkeep_pause = std::chrono::hours(1);
  options.on_listening = [listening](const SocketAddr& at) { listening->set_value(at); };
  NodeConfig config;
  config.data_dir = dir;
  config.port = 0;
  config.discovery = false;
  config.seeds = std::move(seeds);
  return OlvekNode::create(config, options);
}

// A node's runtime: `threads` threads running run_node until it is
// destroyed.
struct Runtime {
  asio::io_context ctx;
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work{ctx.get_executor()};
  std::vector<std::thread> threads;

  Runtime(const OlvekNode& node, size_t count) {
    asio::co_spawn(ctx, run_node(node), asio::detached);
    for (size_t i = 0; i < count; ++i) threads.emplace_back([this] { ctx.run(); });
  }
  ~Runtime() {
    work.reset();
    ctx.stop();
    for (std::thread& t : threads) t.join();
  }
};

// A source chain, mined once for the whole run, and served from its first
// download on.
struct Source {
  ScratchDir dir;
  std::shared_ptr<std::promise<SocketAddr>> listening = std::make_shared<std::promise<SocketAddr>>();
  OlvekNode node = make_node(dir.path / "source", IpAddr::v4({127, 0, 0, 1}), {}, listening);
  std::vector<core::Block> blocks;
  uint64_t replies = 0;  // the Blocks answers a download of it takes
  std::optional<Runtime> serving;
  SocketAddr addr;

  const SocketAddr& serve() {
    if (!serving) {
      const Pinned pinned(usable_cores() - kServingCores, kServingCores);
      serving.emplace(node, kServingCores);
      addr = listening->get_future().get();
    }
    return addr;
  }

  void mine_on(std::vector<core::Transaction> txs, const core::Hash32& miner) {
    const core::Block tip = blocks.empty() ? core::genesis_block() : blocks.back();
    core::Block block;
    block.index = tip.index + 1;
    block.prev_hash = tip.hash;
    block.timestamp = core::GENESIS_TIMESTAMP_MS + block.index * (core::RETARGET_TARGET_MS / core::RETARGET_INTERVAL);
    block.miner = miner;
    block.reward = core::BLOCK_REWARD;
    block.transactions = std::move(txs);
    for (block.nonce = 0;; ++block.nonce) {
      block.hash = block.hash_header();
      if (core::meets_difficulty(block.hash, 1)) break;
    }
    if (!run(change_chain(node, extend_sync(block), Relay::nobody()))) std::abort();
    blocks.push_back(std::move(block));
  }
  void count_replies() {
    auto chain = node.chain->lock_shared_blocking();
    for (uint64_t from = 1; from <= chain->height; ++replies) {
      from += blocks_for_reply(*chain, from, from + MAX_BLOCKS_PER_REQUEST - 1).size();
    }
  }
};

Source* empty_source() {
  static const std::unique_ptr<Source> s = [] {
    set_log_level(LogLevel::Warn);
    auto source = std::make_unique<Source>();
    core::Hash32 miner{};
    miner[0] = 1;
    for (int h = 1; h <= 1000; ++h) source->mine_on({}, miner);
    source->count_replies();
    return source;
  }();
  return s.get();
}

Source* full_source() {
  static const std::unique_ptr<Source> s = [] {
    set_log_level(LogLevel::Warn);
    auto source = std::make_unique<Source>();
    const core::Wallet payer = core::Wallet::generate();
    source->mine_on({}, payer.signing_key.public_key);
    uint64_t sequence = 0;
    for (int b = 0; b < 100; ++b) {
      std::vector<core::Transaction> txs;
      for (int t = 0; t < 100; ++t) {
        core::Transaction tx;
        tx.version = 1;
        tx.sender = payer.signing_key.public_key;
        tx.recipient[0] = static_cast<uint8_t>(t + 1);
        tx.amount = 1;
        tx.sequence = ++sequence;
        tx.timestamp_ms = core::GENESIS_TIMESTAMP_MS;
        tx.dede_steps = core::DEDE_STEPS;
        tx.signature = payer.signing_key.sign(tx.signing_message());
        txs.push_back(std::move(tx));
      }
      source->mine_on(std::move(txs), payer.signing_key.public_key);
    }
    source->count_replies();
    return source;
  }();
  return s.get();
}

using SourceOf = Source* (*)();

void per_block(benchmark::State& state, const Source& source) {
  state.counters["blocks/s"] =
      benchmark::Counter(static_cast<double>(source.blocks.size()), benchmark::Counter::kIsIterationInvariantRate);
}

// Seconds per iteration of earlier benchmarks in this run, by figure and
// chain, for the ratios of later ones.
std::map<std::string, double>& figures() {
  static std::map<std::string, double> seconds;
  return seconds;
}

double cpu_seconds() {
  timespec now{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now);
  return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
}

double wall_seconds() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// The bound of a download that checks every header one at a time: every
// header hashed once on the scalar Keccak.
void BM_HashHeaders(benchmark::State& state, const char* chain, SourceOf source_of) {
  const Source& from = *source_of();
  const double start = wall_seconds(), cpu_start = cpu_seconds();
  for (auto _ : state) {
    for (const core::Block& block : from.blocks) benchmark::DoNotOptimize(block.hash_header());
  }
  const double iterations = static_cast<double>(state.iterations());
  figures()[std::string("scalar hashing wall ") + chain] = (wall_seconds() - start) / iterations;
  figures()[std::string("scalar hashing cpu ") + chain] = (cpu_seconds() - cpu_start) / iterations;
  per_block(state, from);
}
BENCHMARK_CAPTURE(BM_HashHeaders, empty_1000, "empty_1000", empty_source)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK_CAPTURE(BM_HashHeaders, full_100x100, "full_100x100", full_source)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(3);

// state.range(0): the cores of the downloading node.
void BM_Download(benchmark::State& state, const char* chain, SourceOf source_of) {
  Source& from = *source_of();
  const SocketAddr& served = from.serve();
  const uint64_t height = from.blocks.size();
  const size_t cores = static_cast<size_t>(state.range(0));
  if (cores + kServingCores > usable_cores()) {
    state.SkipWithError("fewer cores than the download's and the source's");
    return;
  }
  static uint8_t host = 10;  // a loopback address of its own for each download
  double wall = 0, cpu = 0;
  for (auto _ : state) {
    state.PauseTiming();
    ScratchDir dir;
    {
      const Pinned pinned(0, cores);
      OlvekNode fresh = make_node(dir.path / "fresh", IpAddr::v4({127, 0, 0, host++}), {served},
                                  std::make_shared<std::promise<SocketAddr>>());
      const double wall_start = wall_seconds(), cpu_start = cpu_seconds();
      state.ResumeTiming();
      {
        const Runtime runtime(fresh, usable_cores());  // as `node start` sizes it
        const double give_up = wall_start + 120;
        while (fresh.status_figures->height.load() < height && wall_seconds() < give_up) {
          std::this_thread::sleep_for(std::chrono::microseconds(200));
        }
        state.PauseTiming();
        wall += wall_seconds() - wall_start;
        cpu += cpu_seconds() - cpu_start;
      }
      if (fresh.chain->lock_shared_blocking()->height != height) state.SkipWithError("the download stopped short");
    }
    state.ResumeTiming();
  }
  const double iterations = static_cast<double>(state.iterations());
  wall /= iterations;
  cpu /= iterations;
  const double blocks = static_cast<double>(height);
  state.counters["blocks/s"] = blocks / wall;
  state.counters["blocks/cpu_s"] = blocks / cpu;
  const std::string name(chain);
  if (cores == 1) {
    figures()["wall " + name] = wall;
    figures()["cpu " + name] = cpu;
    if (figures().contains("scalar hashing wall " + name)) {
      state.counters["vs_scalar_hashing"] = wall / figures()["scalar hashing wall " + name];
      state.counters["vs_scalar_hashing_cpu"] = cpu / figures()["scalar hashing cpu " + name];
    }
  } else if (figures().contains("wall " + name)) {
    state.counters["speedup_wall"] = figures()["wall " + name] / wall;
    state.counters["speedup_cpu"] = figures()["cpu " + name] / cpu;
  }
}
BENCHMARK_CAPTURE(BM_Download, empty_1000, "empty_1000", empty_source)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(3)
    ->UseRealTime()
    ->MeasureProcessCPUTime()
    ->ArgName("cores")
    ->Arg(1)
    ->Arg(2)
    ->Arg(4);
BENCHMARK_CAPTURE(BM_Download, full_100x100, "full_100x100", full_source)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(3)
    ->UseRealTime()
    ->MeasureProcessCPUTime()
    ->ArgName("cores")
    ->Arg(1)
    ->Arg(4);

void BM_CheckSignatures(benchmark::State& state, SourceOf source_of) {
  const Source& from = *source_of();
  for (auto _ : state) {
    for (const core::Block& block : from.blocks) {
      for (const core::Transaction& tx : block.transactions) {
        if (!tx.verify_signature()) std::abort();
      }
    }
  }
  per_block(state, from);
}
BENCHMARK_CAPTURE(BM_CheckSignatures, full_100x100, full_source)->Unit(benchmark::kMillisecond)->Iterations(3);

// Each block encoded and written with the tip height and difficulty in a
// batch of its own, as the chain writes an applied block.
void BM_StoreWrites(benchmark::State& state, SourceOf source_of) {
  const Source& from = *source_of();
  for (auto _ : state) {
    state.PauseTiming();
    ScratchDir dir;
    rocksdb::Options options;
    options.create_if_missing = true;
    rocksdb::DB* raw = nullptr;
    if (!rocksdb::DB::Open(options, (dir.path / "store").string(), &raw).ok()) std::abort();
    std::unique_ptr<rocksdb::DB> db(raw);
    state.ResumeTiming();
    for (const core::Block& block : from.blocks) {
      std::string key = "b:", height(8, '\0');
      key.resize(10);
      core::store_u64_le(reinterpret_cast<uint8_t*>(key.data() + 2), block.index);
      core::store_u64_le(reinterpret_cast<uint8_t*>(height.data()), block.index);
      const core::Bytes value = block.encode_binary();
      rocksdb::WriteBatch batch;
      batch.Put(key, rocksdb::Slice(reinterpret_cast<const char*>(value.data()), value.size()));
      batch.Put("meta:h", height);
      batch.Put("meta:d", std::string("\x01\x00\x00\x00", 4));
      if (!db->Write(rocksdb::WriteOptions(), &batch).ok()) std::abort();
    }
    state.PauseTiming();
    db.reset();
    state.ResumeTiming();
  }
  per_block(state, from);
}
BENCHMARK_CAPTURE(BM_StoreWrites, empty_1000, empty_source)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK_CAPTURE(BM_StoreWrites, full_100x100, full_source)->Unit(benchmark::kMillisecond)->Iterations(3);

// "ledger.bin" written as often as the download saves it: once per answer.
void BM_LedgerSaves(benchmark::State& state, SourceOf source_of) {
  const Source& from = *source_of();
  const core::Ledger ledger = *from.node.ledger->lock_shared_blocking();
  ScratchDir dir;
  for (auto _ : state) {
    for (uint64_t i = 0; i < from.replies; ++i) {
      if (!ledger.save(dir.path / "ledger.bin")) state.SkipWithError("ledger save failed");
    }
  }
  state.counters["saves"] = static_cast<double>(from.replies);
  per_block(state, from);
}
BENCHMARK_CAPTURE(BM_LedgerSaves, empty_1000, empty_source)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK_CAPTURE(BM_LedgerSaves, full_100x100, full_source)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace
}  // namespace olvek::node
