// The chain core's costly record operations: building a transaction (its
// DeDE proof and signature), verifying one (signature, then proof, as
// admission does) and a block's header hash. The proof dominates both build
// and verification; the full-variant hash in hash_bench is their baseline.
#include <benchmark/benchmark.h>

#include "core/block.h"
#include "core/dede.h"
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
