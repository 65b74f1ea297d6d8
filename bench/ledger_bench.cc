// Block application, the ledger file and chain reads, at difficulty 1.
// Compare within one run:
//   apply_block of an empty block vs one header hash (the check it must make);
//   apply_block with 100 transactions vs the header hash plus 100 signature checks;
//   Ledger::save vs encode_ledger_map of the same accounts (the rest is the file system);
//   blocks_range of 100 blocks vs 100 single block_at reads.
#include <benchmark/benchmark.h>

#include <filesystem>
#include <optional>

#include "core/block.h"
#include "core/blockchain.h"
#include "core/clock.h"
#include "core/genesis.h"
#include "core/hash.h"
#include "core/ledger.h"
#include "core/scratch_dir.h"
#include "core/wallet.h"

namespace olvek::core {
namespace {

using testing::ScratchDir;

// A fixed seed gives the same miner key on every run, so every benchmark's chain is mined and
// funded by one known account.
SigningKey bench_key() {
  std::array<uint8_t, 32> seed;
  seed.fill(7);
  return SigningKey(seed);
}

// Blocks spaced exactly on the retarget target keep the difficulty at 1.
Block mined_on(const Block& tip, const Hash32& miner, std::vector<Transaction> txs) {
  Block block;
  block.index = tip.index + 1;
  block.prev_hash = tip.hash;
  // Each block sits one spacing (target divided by interval) after genesis per height, e.g. block
  // 5 is five spacings later, whatever the wall clock says.
  block.timestamp = genesis_block().timestamp + block.index * (RETARGET_TARGET_MS / RETARGET_INTERVAL);
  block.miner = miner;
  block.reward = BLOCK_REWARD;
  block.transactions = std::move(txs);
  // The search has no upper bound and returns the first nonce from 0 whose header hash meets
  // difficulty 1.
  for (block.nonce = 0;; ++block.nonce) {
    block.hash = block.hash_header();
    if (meets_difficulty(block.hash, 1)) return block;
  }
}

std::vector<Transaction> transfers(const SigningKey& from, const Ledger& ledger, size_t count) {
  std::vector<Transaction> txs(count);
  // Sequences continue from the sender's current one, or 0 for an unknown account, so with
  // sequence 0 the batch carries 1 through count.
  uint64_t sequence = ledger.get_account(from.public_key).value_or(AccountState{}).sequence;
  for (size_t i = 0; i < count; ++i) {
    Transaction& tx = txs[i];
    tx.version = 1;
    tx.sender = from.public_key;
    // Only the first recipient byte varies, so recipients repeat once i passes 255.
    tx.recipient[0] = static_cast<uint8_t>(i);
    tx.amount = 1;
    tx.fee = 1;
    tx.sequence = ++sequence;
    tx.signature = from.sign(tx.signing_message());
  }
  return txs;
}

// Members initialize in declaration order: dir exists before chain opens its database inside
// dir.path.
struct BenchChain {
  ScratchDir dir;
  Blockchain chain = Blockchain::load_or_create(dir.path / "chain.db", ChainParams::testing());
  Ledger ledger = Ledger::premine();
  SigningKey miner = bench_key();

  void grow(size_t blocks) {
    for (size_t i = 0; i < blocks; ++i) {
      // Aborting on a rejected block keeps every timed benchmark from running on a shorter chain
      // than it expects.
      if (!chain.apply_block_ibd(mined_on(chain.tip(), miner.public_key, {}), ledger).ok()) std::abort();
    }
  }
};

void BM_HeaderHash(benchmark::State& state) {
  Block block = genesis_block();
  for (auto _ : state) {
    // Bumping the nonce changes the header every iteration, so each hash is computed afresh.
    ++block.nonce;
    benchmark::DoNotOptimize(block.hash_header());
  }
}
BENCHMARK(BM_HeaderHash)->Unit(benchmark::kMillisecond);

void BM_ApplyBlock(benchmark::State& state) {
  const size_t tx_count = static_cast<size_t>(state.range(0));
  BenchChain bench;
  bench.grow(1);  // the miner now holds a reward to spend
  for (auto _ : state) {
    // Mining and signing run untimed; only apply_block is measured, and each iteration extends the
    // chain and ledger, so the next batch reads the updated sequence.
    state.PauseTiming();
    Block block = mined_on(bench.chain.tip(), bench.miner.public_key, transfers(bench.miner, bench.ledger, tx_count));
    state.ResumeTiming();
    if (!bench.chain.apply_block(block, bench.ledger, block.timestamp).ok()) std::abort();
  }
}
BENCHMARK(BM_ApplyBlock)->Arg(0)->Arg(100)->Unit(benchmark::kMillisecond);

void BM_VerifySignatures(benchmark::State& state) {
  BenchChain bench;
  bench.grow(1);
  // Signed once before the loop, so only verification of the 100 transfers is timed.
  std::vector<Transaction> txs = transfers(bench.miner, bench.ledger, 100);
  for (auto _ : state) {
    for (const Transaction& tx : txs) benchmark::DoNotOptimize(tx.verify_signature());
  }
}
BENCHMARK(BM_VerifySignatures)->Unit(benchmark::kMillisecond);

Ledger ledger_of(size_t accounts) {
  Ledger ledger;
  ledger.accounts.reserve(accounts);
  for (size_t i = 0; i < accounts; ++i) {
    Hash32 key{};
    // The multiplier is odd, so distinct indices give distinct first eight key bytes; the
    // remaining bytes stay zero.
    store_u64_le(key.data(), i * 0x9e3779b97f4a7c15ULL);
    ledger.accounts.set(key, AccountState{i, i / 3, key});
  }
  return ledger;
}

void BM_EncodeLedgerMap(benchmark::State& state) {
  Ledger ledger = ledger_of(static_cast<size_t>(state.range(0)));
  for (auto _ : state) benchmark::DoNotOptimize(encode_ledger_map(ledger.accounts));
}
BENCHMARK(BM_EncodeLedgerMap)->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond);

void BM_LedgerSave(benchmark::State& state) {
  ScratchDir dir;
  Ledger ledger = ledger_of(static_cast<size_t>(state.range(0)));
  for (auto _ : state) {
    // Every iteration rewrites the same file; a failed save marks the run with an error instead of
    // aborting.
    if (!ledger.save(dir.path / "ledger.bin")) state.SkipWithError("ledger save failed");
  }
}
BENCHMARK(BM_LedgerSave)->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond);

BenchChain& chain_of_100() {
  // Built on first use, shared by both read benchmarks and never freed, so the 100-block chain is
  // grown only once per process.
  static BenchChain* bench = [] {
    auto* b = new BenchChain;
    b->grow(100);
    return b;
  }();
  return *bench;
}

void BM_BlocksRange100(benchmark::State& state) {
  const Blockchain& chain = chain_of_100().chain;
  for (auto _ : state) benchmark::DoNotOptimize(chain.blocks_range(1, 100));
}
BENCHMARK(BM_BlocksRange100)->Unit(benchmark::kMicrosecond);

void BM_BlockAt100Times(benchmark::State& state) {
  const Blockchain& chain = chain_of_100().chain;
  for (auto _ : state) {
    // Heights 1 to 100 are exactly the blocks grow(100) added after genesis.
    for (uint64_t h = 1; h <= 100; ++h) benchmark::DoNotOptimize(chain.block_at(h));
  }
}
BENCHMARK(BM_BlockAt100Times)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace olvek::core
