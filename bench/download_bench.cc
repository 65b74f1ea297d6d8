// The chain download, in process: a fresh node downloads 1,000 empty blocks
// from another through the block handlers (requests of 100, answers trimmed
// to one frame, each block applied under the sync rule through the node's
// chain update, the ledger saved once per answer). The messages pass
// through the peers' queues with their JSON encoding but no socket.
// Compare within one run: the download against hashing the same 1,000
// headers once each, the bound of any download that checks every header.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <filesystem>
#include <optional>
#include <variant>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include "core/genesis.h"
#include "core/hash.h"
#include "node/block_sync.h"
#include "node/chain_change.h"
#include "node/log.h"
#include "node/protocol.h"

namespace olvek::node {
namespace {

constexpr uint64_t kBlocks = 1000;

template <class T>
T run(boost::asio::awaitable<T> op) {
  boost::asio::io_context ctx;
  std::optional<T> out;
  auto whole = [](boost::asio::awaitable<T> o, std::optional<T>& r) -> boost::asio::awaitable<void> {
    r.emplace(co_await std::move(o));
  };
  boost::asio::co_spawn(ctx, whole(std::move(op), out), [](std::exception_ptr e) {
    if (e) std::rethrow_exception(e);
  });
  ctx.run();
  return std::move(*out);
}

struct BenchDir {
  std::filesystem::path path;
  BenchDir() {
    std::string pattern = (std::filesystem::temp_directory_path() / "olvek-bench-XXXXXX").string();
    path = ::mkdtemp(pattern.data());
  }
  ~BenchDir() {
    std::error_code ignored;
    std::filesystem::remove_all(path, ignored);
  }
};

OlvekNode make_node(const std::filesystem::path& dir) {
  NodeOptions options;
  options.chain_params = core::ChainParams::testing();
  NodeConfig config;
  config.data_dir = dir;
  return OlvekNode::create(config, options);
}

// The source chain, mined once for the whole run.
struct Source {
  BenchDir dir;
  OlvekNode node = make_node(dir.path / "source");
  std::vector<core::Block> blocks;
  Source() {
    core::Block tip = core::genesis_block();
    for (uint64_t h = 1; h <= kBlocks; ++h) {
      core::Block block;
      block.index = h;
      block.prev_hash = tip.hash;
      block.timestamp = core::GENESIS_TIMESTAMP_MS + h * (core::RETARGET_TARGET_MS / core::RETARGET_INTERVAL);
      block.miner[0] = 1;
      block.reward = core::BLOCK_REWARD;
      for (block.nonce = 0;; ++block.nonce) {
        block.hash = block.hash_header();
        if (core::meets_difficulty(block.hash, 1)) break;
      }
      if (!run(change_chain(node, extend_sync(block), Relay::nobody()))) std::abort();
      blocks.push_back(block);
      tip = block;
    }
  }
};

Source& source() {
  static Source* s = [] {
    set_log_level(LogLevel::Warn);
    return new Source;
  }();
  return *s;
}

void dispatch(BlockPeer& to, const Message& message) {
  if (auto* m = std::get_if<Message::GetBlocks>(&message.body)) (void)run(handle_get_blocks(to, m->from, m->to));
  if (auto* m = std::get_if<Message::Blocks>(&message.body)) (void)run(handle_blocks(to, m->blocks));
}

void BM_DownloadEmptyBlocks(benchmark::State& state) {
  Source& from = source();
  for (auto _ : state) {
    state.PauseTiming();
    BenchDir dir;
    OlvekNode fresh = make_node(dir.path / "fresh");
    PeerChannel to_source = PeerChannel::create(), to_fresh = PeerChannel::create();
    BlockPeer fresh_side{fresh, *parse_socket_addr("127.0.0.3:8333"), to_source.sender, std::nullopt};
    BlockPeer source_side{from.node, *parse_socket_addr("127.0.0.2:8333"), to_fresh.sender, std::nullopt};
    state.ResumeTiming();
    (void)run(handle_chain_height(fresh_side, kBlocks));
    for (bool moved = true; moved;) {
      moved = false;
      for (auto [inbox, side] : {std::pair{&to_source.receiver, &source_side}, std::pair{&to_fresh.receiver, &fresh_side}}) {
        while (inbox->queued_bytes() > 0) {
          // Each frame's body is decoded as on the wire.
          Frame frame = run(inbox->receive());
          core::Result<Message> decoded = Message::deserialize(frame.body());
          dispatch(*side, *decoded);
          moved = true;
        }
      }
    }
    if (fresh.chain->lock_shared_blocking()->height != kBlocks) state.SkipWithError("the download stopped short");
  }
  state.counters["blocks/s"] = benchmark::Counter(static_cast<double>(kBlocks), benchmark::Counter::kIsIterationInvariantRate);
}
BENCHMARK(BM_DownloadEmptyBlocks)->Unit(benchmark::kMillisecond)->Iterations(3);

// The bound: every downloaded header is hashed once.
void BM_HashTheSameHeaders(benchmark::State& state) {
  Source& from = source();
  for (auto _ : state) {
    for (const core::Block& block : from.blocks) benchmark::DoNotOptimize(block.hash_header());
  }
  state.counters["blocks/s"] = benchmark::Counter(static_cast<double>(kBlocks), benchmark::Counter::kIsIterationInvariantRate);
}
BENCHMARK(BM_HashTheSameHeaders)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace
}  // namespace olvek::node
