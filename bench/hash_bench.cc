// SHA3-256 on the expansion's 40-byte input against OpenSSL, the bare
// permutation, and the two Vozada256 variants. Compare within one run:
//   sha3_256 vs OpenSSL one-shot (target >= 1.5x) and reused context (>= 1x);
//   hash_fast/96/1000 vs 8,195 x Keccak-f[1600] (target <= 1.10x).
#include <benchmark/benchmark.h>
#include <openssl/evp.h>

#include <cstdint>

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
