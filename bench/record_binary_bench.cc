// Binary storage form of a large block (4,000 transactions of 64 data bytes,
// about 1.2 MB), encoded and decoded, against copying the same bytes.
#include <benchmark/benchmark.h>

#include <cstring>

#include "core/block.h"

namespace olvek::core {
namespace {

// Builds 4,000 transactions. Each sets only sender[0] and recipient[1] from t and fills 64 data
// bytes with t wrapped to 0..255; the remaining fixed fields keep their defaults.
Block large_block() {
  Block b;
  b.index = 42;
  b.timestamp = 1765700000000;
  b.reward = 15850000;
  for (uint64_t t = 0; t < 4000; ++t) {
    Transaction tx;
    tx.version = 1;
    tx.sender[0] = static_cast<uint8_t>(t);
    tx.recipient[1] = static_cast<uint8_t>(t >> 8);
    tx.amount = t * 1000;
    tx.fee = 1000;
    tx.sequence = t;
    tx.timestamp_ms = b.timestamp - t;
    tx.data.assign(64, static_cast<uint8_t>(t));
    tx.dede_steps = 2000;
    b.transactions.push_back(tx);
  }
  return b;
}

const Block& block() {
  // Built once on first use, before any timed loop.
  static const Block value = large_block();
  return value;
}

void BM_BinaryCopyBaseline(benchmark::State& state) {
  Bytes encoded = block().encode_binary();
  // The destination is allocated once outside the loop, so only the copy itself is timed.
  Bytes copy(encoded.size());
  for (auto _ : state) {
    std::memcpy(copy.data(), encoded.data(), encoded.size());
    benchmark::DoNotOptimize(copy.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * encoded.size()));
}
BENCHMARK(BM_BinaryCopyBaseline);

void BM_BinaryEncodeLargeBlock(benchmark::State& state) {
  size_t size = 0;
  for (auto _ : state) {
    // Each pass includes allocating the output buffer.
    Bytes encoded = block().encode_binary();
    size = encoded.size();
    benchmark::DoNotOptimize(encoded.data());
  }
  // The rate uses the size of the last encoding.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * size));
}
BENCHMARK(BM_BinaryEncodeLargeBlock);

void BM_BinaryDecodeLargeBlock(benchmark::State& state) {
  Bytes encoded = block().encode_binary();
  for (auto _ : state) {
    // Every pass decodes the same bytes. A failure marks the run as skipped.
    Result<Block> decoded = Block::decode_binary(encoded);
    if (!decoded.ok()) state.SkipWithError("decode failed");
    benchmark::DoNotOptimize(decoded);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * encoded.size()));
}
BENCHMARK(BM_BinaryDecodeLargeBlock);

}  // namespace
}  // namespace olvek::core
