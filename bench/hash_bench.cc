// SHA3-256 on the expansion's 40-byte input against OpenSSL, the bare
// permutation, and the two Vozada256 variants. Compare within one run:
//   sha3_256 vs OpenSSL one-shot (target >= 1.5x) and reused context (>= 1x);
//   hash_fast/96/1000 vs 8,195 x Keccak-f[1600] (target <= 1.10x);
//   header hashes per second on one thread, batched on 8 and 4 lanes vs
//   hash_fast one nonce at a time (target >= 2.5x with 8 lanes).
#include <benchmark/benchmark.h>
#include <openssl/evp.h>

#include <cstdint>
#include <vector>

#include "core/hash.h"
#include "core/keccak.h"

namespace olvek::core {
namespace {

Bytes pattern(size_t n) {
  Bytes out(n);
  for (size_t i = 0; i < n; ++i) out[i] = static_cast<uint8_t>(i * 131 + 7);
  return out;
}

void BM_Sha3_40_Ours(benchmark::State& state) {
  Bytes input = pattern(40);
  for (auto _ : state) {
    Hash32 out = sha3_256(input);
    input[0] = out[0];  // chain the calls so none can be skipped
    benchmark::DoNotOptimize(out);
  }
}
BENCHMARK(BM_Sha3_40_Ours);

void BM_Sha3_40_SeedCounter(benchmark::State& state) {
  HashWords seed{1, 2, 3, 4};
  uint64_t counter = 4;
  for (auto _ : state) {
    seed = sha3_256_seed_counter(seed, counter);
    counter += 4;
    benchmark::DoNotOptimize(seed);
  }
}
BENCHMARK(BM_Sha3_40_SeedCounter);

void BM_Sha3_40_OpenSslOneShot(benchmark::State& state) {
  Bytes input = pattern(40);
  Hash32 out;
  for (auto _ : state) {
    unsigned int len = 0;
    EVP_Digest(input.data(), input.size(), out.data(), &len, EVP_sha3_256(), nullptr);
    input[0] = out[0];
    benchmark::DoNotOptimize(out);
  }
}
BENCHMARK(BM_Sha3_40_OpenSslOneShot);

void BM_Sha3_40_OpenSslReusedContext(benchmark::State& state) {
  Bytes input = pattern(40);
  Hash32 out;
  EVP_MD* md = EVP_MD_fetch(nullptr, "SHA3-256", nullptr);
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  for (auto _ : state) {
    unsigned int len = 0;
    EVP_DigestInit_ex(ctx, md, nullptr);
    EVP_DigestUpdate(ctx, input.data(), input.size());
    EVP_DigestFinal_ex(ctx, out.data(), &len);
    input[0] = out[0];
    benchmark::DoNotOptimize(out);
  }
  EVP_MD_CTX_free(ctx);
  EVP_MD_free(md);
}
BENCHMARK(BM_Sha3_40_OpenSslReusedContext);

void BM_KeccakF1600(benchmark::State& state) {
  KeccakState lanes{};
  for (auto _ : state) {
    keccak_f1600(lanes);
    benchmark::DoNotOptimize(lanes);
  }
}
BENCHMARK(BM_KeccakF1600);

// The build other processors run; against BM_KeccakF1600 it shows what the
// build for this processor gains.
void BM_KeccakF1600Portable(benchmark::State& state) {
  KeccakState lanes{};
  for (auto _ : state) {
    keccak_f1600_portable(lanes);
    benchmark::DoNotOptimize(lanes);
  }
}
BENCHMARK(BM_KeccakF1600Portable);

// The cost model of a header hash: 8,195 permutations back to back.
void BM_KeccakF1600_x8195(benchmark::State& state) {
  KeccakState lanes{};
  for (auto _ : state) {
    for (int i = 0; i < 8195; ++i) keccak_f1600(lanes);
    benchmark::DoNotOptimize(lanes);
  }
}
BENCHMARK(BM_KeccakF1600_x8195)->Unit(benchmark::kMicrosecond);

void BM_HashFast_96_1000(benchmark::State& state) {
  Bytes header = pattern(96);
  for (auto _ : state) {
    Hash32 out = Vozada256::hash_fast(header, 1000);
    header[80] = out[0];
    benchmark::DoNotOptimize(out);
  }
}
BENCHMARK(BM_HashFast_96_1000)->Unit(benchmark::kMicrosecond);

// Header hashes of consecutive nonces, one at a time: the baseline of the
// batched builds below.
void BM_HeaderHashes_OneAtATime(benchmark::State& state) {
  Bytes header = pattern(96);
  uint64_t nonce = 0;
  for (auto _ : state) {
    store_u64_le(header.data() + 80, nonce++);
    benchmark::DoNotOptimize(Vozada256::hash_fast(header, 1000));
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
}
BENCHMARK(BM_HeaderHashes_OneAtATime)->Unit(benchmark::kMicrosecond);

void BM_HeaderHashes_Batch(benchmark::State& state, KeccakLanes lanes) {
  if (!keccak_lanes_supported(lanes)) {
    state.SkipWithError("this processor lacks the build");
    return;
  }
  const Bytes header = pattern(96);
  std::vector<uint64_t> nonces(static_cast<size_t>(lanes));
  std::vector<Hash32> hashes(nonces.size());
  uint64_t next = 0;
  for (auto _ : state) {
    for (uint64_t& nonce : nonces) nonce = next++;
    Vozada256::hash_fast_batch(header, 80, nonces, hashes, 1000, lanes);
    benchmark::DoNotOptimize(hashes.data());
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * nonces.size()));
}
BENCHMARK_CAPTURE(BM_HeaderHashes_Batch, one_lane, KeccakLanes::kOne)->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_HeaderHashes_Batch, avx2_four_lanes, KeccakLanes::kFour)->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_HeaderHashes_Batch, avx512_eight_lanes, KeccakLanes::kEight)->Unit(benchmark::kMicrosecond);

void BM_VozadaFull_130_2000(benchmark::State& state) {
  Bytes dede_bytes = pattern(130);
  for (auto _ : state) {
    Hash32 out = Vozada256::hash(dede_bytes, 2000);
    dede_bytes[0] = out[0];
    benchmark::DoNotOptimize(out);
  }
}
BENCHMARK(BM_VozadaFull_130_2000)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace olvek::core
