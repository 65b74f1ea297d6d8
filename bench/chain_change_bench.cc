// A block's cost against the ledger's size and the chain's length. Compare
// within one run:
//   BM_DownloadBlocks: a fresh node applying downloaded empty blocks through
//     the chain change (lists of 100, their header hashes computed ahead as
//     the download does), its ledger holding 100,000 or 1,000,000 accounts
//     against 2: the per-block work does not grow with the accounts;
//   BM_SaveHoldsTheLedgerLock against BM_ApplyOneBlock, at 1,000,000
//     accounts: what a ledger save does under the ledger lock (the saver
//     noting one block's changes) against the ledger's part of applying that
//     block; BM_EncodeLedgerFile is what the saver then does holding no
//     lock;
//   BM_NodeStart: a node opening its data directory on a chain of 200,000
//     blocks against 10,000.
#include <benchmark/benchmark.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <chrono>
#include <filesystem>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "core/block_precheck.h"
#include "core/chain_params.h"
#include "core/genesis.h"
#include "core/hash.h"
#include "core/ledger.h"
#include "core/raw_chain_store.h"
#include "core/scratch_dir.h"
#include "core/wallet.h"
#include "node/ledger_saver.h"
#include "node/node.h"
#include "node/sync/chain_change.h"

namespace olvek::node {
namespace {

namespace asio = boost::asio;
using core::testing::ScratchDir;

core::Hash32 account(uint64_t n) {
  core::Hash32 key{};
  core::store_u64_le(key.data(), n * 0x9e3779b97f4a7c15ULL + 1);
  return key;
}

// The premine and `accounts` - 1 others, at the genesis block.
core::Ledger ledger_of(size_t accounts) {
  core::Ledger ledger = core::Ledger::premine();
  ledger.accounts.reserve(accounts);
  for (size_t i = 1; i < accounts; ++i) ledger.accounts.set(account(i), core::AccountState{i, i / 3, {}});
  ledger.tip = core::LedgerTip{0, core::genesis_block().hash};
  return ledger;
}

// Empty blocks on the genesis block at difficulty 1, spaced on the retarget
// target so that it stays there, mined once for every benchmark.
const std::vector<core::Block>& downloaded_blocks() {
  static const std::vector<core::Block> blocks = [] {
    std::vector<core::Block> out;
    core::Block tip = core::genesis_block();
    for (uint64_t h = 1; h <= 500; ++h) {
      core::Block block;
      block.index = h;
      block.prev_hash = tip.hash;
      block.timestamp = tip.timestamp + core::RETARGET_TARGET_MS / core::RETARGET_INTERVAL;
      block.miner = account(7);
      block.reward = core::BLOCK_REWARD;
      for (block.nonce = 0;; ++block.nonce) {
        block.hash = block.hash_header();
        if (core::meets_difficulty(block.hash, 1)) break;
      }
      out.push_back(block);
      tip = block;
    }
    return out;
  }();
  return blocks;
}

NodeOptions bench_options() {
  NodeOptions options;
  options.chain_params = core::ChainParams::testing();
  return options;
}

// Runs `task` on a runtime of its own to its end.
void run(std::function<asio::awaitable<void>()> task) {
  asio::io_context ctx;
  std::future<void> done = asio::co_spawn(ctx, std::move(task), asio::use_future);
  ctx.run();
  done.get();
}

double seconds_since(std::chrono::steady_clock::time_point began) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
}

void BM_DownloadBlocks(benchmark::State& state) {
  const size_t accounts = static_cast<size_t>(state.range(0));
  const std::vector<core::Block>& blocks = downloaded_blocks();
  const core::Ledger ledger = ledger_of(accounts);
  for (auto _ : state) {
    ScratchDir dir;
    if (!ledger.save(dir.path / "ledger.bin")) state.SkipWithError("ledger save failed");
    NodeConfig config;
    config.data_dir = dir.path;
    OlvekNode node = OlvekNode::create(config, bench_options());
    const auto began = std::chrono::steady_clock::now();
    run([&]() -> asio::awaitable<void> {
      for (size_t first = 0; first < blocks.size(); first += 100) {
        ChainUpdate update(node, Relay::nobody());
        for (size_t i = first; i < first + 100; ++i) {
          core::Result<ChainChange> applied =
              co_await update.apply(extend_sync(blocks[i], core::BlockPrecheck{blocks[i].hash, {}}));
          if (!applied) std::abort();
        }
        co_await update.finish();
      }
    });
    state.SetIterationTime(seconds_since(began));
    node.ledger_saver->wait();
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * blocks.size()));
}
BENCHMARK(BM_DownloadBlocks)
    ->ArgName("accounts")
    ->Arg(2)
    ->Arg(100'000)
    ->Arg(1'000'000)
    ->Iterations(20)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

// A block paying ten of the ledger's accounts from ten others.
core::Block paying_block() {
  core::Block block = downloaded_blocks().front();
  for (uint64_t i = 0; i < 10; ++i) {
    core::Transaction tx;
    tx.sender = account(100 + i);
    tx.recipient = account(200'000 + i);
    tx.amount = 1;
    tx.sequence = 1;
    block.transactions.push_back(tx);
  }
  return block;
}

struct MillionAccounts {
  ScratchDir dir;
  core::Ledger ledger = ledger_of(1'000'000);
  LedgerSaver saver{ledger, dir.path / "ledger.bin"};
};

MillionAccounts& million_accounts() {
  static MillionAccounts* held = new MillionAccounts;
  return *held;
}

// Each iteration applies the paying block's effects to the million accounts
// and takes them back; `timed` says which part is measured.
enum class Timed { Apply, Note };

void apply_and_note(benchmark::State& state, Timed timed) {
  MillionAccounts& m = million_accounts();
  const core::Block block = paying_block();
  for (auto _ : state) {
    core::LedgerUndo undo;
    auto began = std::chrono::steady_clock::now();
    if (!m.ledger.apply_block_effects(block, core::TxRule::Sync, undo)) std::abort();
    if (timed == Timed::Apply) state.SetIterationTime(seconds_since(began));
    began = std::chrono::steady_clock::now();
    m.saver.note(m.ledger);
    if (timed == Timed::Note) state.SetIterationTime(seconds_since(began));
    m.ledger.roll_back(undo);
    m.saver.note(m.ledger);
    m.saver.ask();  // as every chain change does: the saves take what was noted
  }
}

void BM_ApplyOneBlock(benchmark::State& state) { apply_and_note(state, Timed::Apply); }
BENCHMARK(BM_ApplyOneBlock)->Iterations(20000)->UseManualTime()->Unit(benchmark::kMicrosecond);

void BM_SaveHoldsTheLedgerLock(benchmark::State& state) { apply_and_note(state, Timed::Note); }
BENCHMARK(BM_SaveHoldsTheLedgerLock)->Iterations(20000)->UseManualTime()->Unit(benchmark::kMicrosecond);

// As the saver encodes: into the buffer of its last save.
void BM_EncodeLedgerFile(benchmark::State& state) {
  const core::Ledger& ledger = million_accounts().ledger;
  core::Bytes content;
  for (auto _ : state) {
    ledger.file_content(content);
    benchmark::DoNotOptimize(content.data());
  }
}
BENCHMARK(BM_EncodeLedgerFile)->Unit(benchmark::kMillisecond);

// A data directory holding a chain of `height` empty blocks (written in the
// store's layout, opened once so that its index and ledger file are there).
const std::filesystem::path& data_dir_at(uint64_t height) {
  static std::map<uint64_t, std::unique_ptr<ScratchDir>> dirs;
  auto& dir = dirs[height];
  if (!dir) {
    dir = std::make_unique<ScratchDir>();
    std::vector<core::Block> blocks;
    blocks.reserve(height);
    for (uint64_t h = 1; h <= height; ++h) {
      const core::Block& below = blocks.empty() ? core::genesis_block() : blocks.back();
      blocks.push_back(
          core::testing::raw_block_on(below, account(h % 97), {}, below.timestamp + 30'000, core::BLOCK_REWARD));
    }
    core::testing::write_raw_chain(dir->path / "chain.db", blocks);
    NodeConfig config;
    config.data_dir = dir->path;
    {
      OlvekNode first = OlvekNode::create(config, bench_options());
      first.ledger_saver->wait();
    }
    // Once more, so that the store's own recovery of what the first opens
    // wrote is behind it as it is for a node that has run before.
    OlvekNode again = OlvekNode::create(config, bench_options());
  }
  return dir->path;
}

void BM_NodeStart(benchmark::State& state) {
  NodeConfig config;
  config.data_dir = data_dir_at(static_cast<uint64_t>(state.range(0)));
  for (auto _ : state) {
    const auto began = std::chrono::steady_clock::now();
    OlvekNode node = OlvekNode::create(config, bench_options());
    state.SetIterationTime(seconds_since(began));
  }
}
BENCHMARK(BM_NodeStart)
    ->ArgName("blocks")
    ->Arg(10'000)
    ->Arg(200'000)
    ->Iterations(10)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace olvek::node
