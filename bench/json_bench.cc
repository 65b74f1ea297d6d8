// JSON encode and decode of a list of blocks of about 1 MiB, the size of the
// largest peer frame. Baselines in the same run: copying the bytes, and the
// reader skipping the document without filling any record.
#include <benchmark/benchmark.h>

#include <cstring>
#include <string>
#include <vector>

#include "core/block.h"
#include "core/json.h"

namespace olvek::core {
namespace {

// Grows the list one block at a time and re-encodes the whole list after each push, stopping at
// the first list whose encoding reaches 1u << 20 bytes (1,048,576). The rebuild after every block
// makes this quadratic, but it runs once because blocks() caches the result.
std::vector<Block> sample_blocks() {
  std::vector<Block> blocks;
  std::string json;
  for (uint64_t height = 1; json.size() < (1u << 20); ++height) {
    Block b;
    b.index = height;
    b.timestamp = 1765700000000 + height * 60000;
    b.nonce = height * 2654435761u;
    b.reward = 15850000;
    // The hash-sized fields are filled from the height, so no two blocks carry the same bytes.
    for (size_t i = 0; i < 32; ++i) {
      b.prev_hash[i] = static_cast<uint8_t>(height * 31 + i * 7);
      b.miner[i] = static_cast<uint8_t>(i * 13);
      b.hash[i] = static_cast<uint8_t>(height * 17 + i * 5);
    }
    for (size_t t = 0; t < 8; ++t) {
      Transaction tx;
      tx.version = 1;
      for (size_t i = 0; i < 32; ++i) {
        tx.sender[i] = static_cast<uint8_t>(t * 29 + i * 3);
        tx.recipient[i] = static_cast<uint8_t>(t * 37 + i * 11);
        tx.prev_tx_hash[i] = static_cast<uint8_t>(height + t + i * 19);
        tx.dede_proof[i] = static_cast<uint8_t>(height * t + i * 23);
      }
      for (size_t i = 0; i < 64; ++i) tx.signature[i] = static_cast<uint8_t>(height + t * 41 + i * 53);
      tx.amount = 1000000 * (t + 1);
      tx.fee = 1000;
      tx.sequence = height;
      tx.timestamp_ms = b.timestamp - 1000;
      tx.dede_steps = 2000;
      // The data length grows with t: transaction 0 carries none and transaction 7 carries 56
      // bytes, so the records vary in size.
      tx.data.assign(t * 8, static_cast<uint8_t>(t * 50));
      b.transactions.push_back(tx);
    }
    blocks.push_back(b);
    // Cleared so the size test sees only the current list's encoding, not one appended to the
    // last.
    json.clear();
    json_write(json, blocks);
  }
  return blocks;
}

// Built on first use and shared by every benchmark, so the slow construction stays outside the
// timed loops.
const std::vector<Block>& blocks() {
  static const std::vector<Block> value = sample_blocks();
  return value;
}

const std::string& encoded() {
  static const std::string value = [] {
    std::string out;
    json_write(out, blocks());
    return out;
  }();
  return value;
}

void BM_JsonCopyBaseline(benchmark::State& state) {
  const std::string& json = encoded();
  // The copy is sized before the loop, so the loop times only memcpy. ClobberMemory keeps the copy
  // from being dropped.
  std::string copy(json.size(), '\0');
  for (auto _ : state) {
    std::memcpy(copy.data(), json.data(), json.size());
    benchmark::DoNotOptimize(copy.data());
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * json.size()));
}

void BM_JsonEncodeBlocks(benchmark::State& state) {
  std::string out;
  for (auto _ : state) {
    out.clear();
    json_write(out, blocks());
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * out.size()));
  state.counters["blocks"] = static_cast<double>(blocks().size());
}

void BM_JsonSkipBaseline(benchmark::State& state) {
  const std::string& json = encoded();
  for (auto _ : state) {
    // Walks the whole document without building any Block, which separates parsing from filling
    // records.
    JsonReader r(json);
    bool ok = r.skip_value() && r.finish();
    benchmark::DoNotOptimize(ok);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * json.size()));
}

void BM_JsonDecodeBlocks(benchmark::State& state) {
  const std::string& json = encoded();
  for (auto _ : state) {
    std::vector<Block> back;
    JsonError error;
    bool ok = json_decode(json, back, error);
    // The count check catches a decode that reports success but returns fewer blocks.
    if (!ok || back.size() != blocks().size()) state.SkipWithError("decode failed");
    benchmark::DoNotOptimize(back.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * json.size()));
}

BENCHMARK(BM_JsonCopyBaseline);
BENCHMARK(BM_JsonEncodeBlocks);
BENCHMARK(BM_JsonSkipBaseline);
BENCHMARK(BM_JsonDecodeBlocks);

}  // namespace
}  // namespace olvek::core
