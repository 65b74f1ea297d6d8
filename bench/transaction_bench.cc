// The chain core's costly record operations: building a transaction (its
// DeDE proof and signature), verifying one (signature, then proof, as
// admission does) and a block's header hash. The proof dominates both build
// and verification; the full-variant hash in hash_bench is their baseline.
#include <benchmark/benchmark.h>

#include <vector>

#include "core/block.h"
#include "core/dede.h"
#include "core/keccak.h"
#include "core/transaction.h"
#include "core/wallet.h"

namespace olvek::core {
namespace {

TxBuilder sample_builder(const Wallet& wallet) {
  TxBuilder b;
  b.signer = &wallet.signing_key;
  b.recipient.fill(0x42);
  b.amount = 1500000;
  b.fee = 1000;
  b.sequence = 1;
  return b;
}

void BM_TransactionBuildAndProve(benchmark::State& state) {
  Wallet wallet = Wallet::generate();
  for (auto _ : state) {
    Result<Transaction> tx = TxBuilder::build_and_prove(sample_builder(wallet));
    benchmark::DoNotOptimize(tx);
  }
}
BENCHMARK(BM_TransactionBuildAndProve)->Unit(benchmark::kMillisecond);

void BM_TransactionVerify(benchmark::State& state) {
  Wallet wallet = Wallet::generate();
  Transaction tx = TxBuilder::build_and_prove(sample_builder(wallet)).value();
  for (auto _ : state) {
    bool ok = tx.verify_signature().ok() && DedeVerifier::verify(tx).ok();
    benchmark::DoNotOptimize(ok);
  }
}
BENCHMARK(BM_TransactionVerify)->Unit(benchmark::kMillisecond);

// Proofs of different transactions, checked one at a time and in batches as
// wide as the processor's widest multi-lane Keccak build (8 lanes with
// AVX-512F, 4 with AVX2). Compare their time_per_proof within one run: the
// batch at >= 8x the scalar check with AVX-512, >= 2.5x with AVX2.
std::vector<Transaction> proved_transactions(size_t count) {
  Wallet wallet = Wallet::generate();
  std::vector<Transaction> txs;
  for (size_t k = 0; k < count; ++k) {
    TxBuilder builder = sample_builder(wallet);
    builder.sequence = k + 1;
    txs.push_back(TxBuilder::build_and_prove(builder).value());
  }
  return txs;
}

void count_proofs(benchmark::State& state, size_t per_iteration) {
  state.counters["time_per_proof"] = benchmark::Counter(static_cast<double>(state.iterations() * per_iteration),
                                                        benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

void BM_ProofCheck_Scalar(benchmark::State& state) {
  const std::vector<Transaction> txs = proved_transactions(static_cast<size_t>(widest_keccak_lanes()));
  size_t next = 0;
  for (auto _ : state) {
    bool ok = DedeVerifier::verify(txs[next++ % txs.size()]).ok();
    benchmark::DoNotOptimize(ok);
  }
  count_proofs(state, 1);
}
BENCHMARK(BM_ProofCheck_Scalar)->Unit(benchmark::kMillisecond);

void BM_ProofCheck_Batch(benchmark::State& state) {
  const std::vector<Transaction> txs = proved_transactions(static_cast<size_t>(widest_keccak_lanes()));
  std::vector<const Transaction*> batch;
  for (const Transaction& tx : txs) batch.push_back(&tx);
  for (auto _ : state) {
    std::vector<Result<void>> results = DedeVerifier::verify_batch(batch);
    benchmark::DoNotOptimize(results.data());
  }
  count_proofs(state, batch.size());
}
BENCHMARK(BM_ProofCheck_Batch)->Unit(benchmark::kMillisecond);

void BM_BlockHeaderHash(benchmark::State& state) {
  Block block;
  block.index = 1234;
  block.timestamp = 1772975700000;
  block.reward = 15850000;
  for (auto _ : state) {
    Hash32 hash = block.hash_header();
    ++block.nonce;
    benchmark::DoNotOptimize(hash);
  }
}
BENCHMARK(BM_BlockHeaderHash)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace olvek::core
