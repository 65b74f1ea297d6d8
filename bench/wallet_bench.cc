// Ed25519 signing and verification as the chain uses them, with the costs
// around them: the baseline signs with a key pair rebuilt for every call
// (what caching the OpenSSL key saves), and the decodability test is the
// share of verification spent on our own point check.
#include <benchmark/benchmark.h>
#include <openssl/evp.h>

#include "core/wallet.h"

namespace olvek::core {
namespace {

// A transaction's signing message is about 190 bytes, an acknowledgement's 72.
const Bytes kMessage(190, 0x5a);

void BM_Ed25519SignFreshOpenSslKey(benchmark::State& state) {
  Wallet w = Wallet::generate();
  for (auto _ : state) {
    EVP_PKEY* key = EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, w.signing_key.seed.data(), 32);
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    Signature sig;
    size_t len = sig.size();
    EVP_DigestSignInit(ctx, nullptr, nullptr, nullptr, key);
    EVP_DigestSign(ctx, sig.data(), &len, kMessage.data(), kMessage.size());
    EVP_MD_CTX_free(ctx);
    EVP_PKEY_free(key);
    benchmark::DoNotOptimize(sig);
  }
}
BENCHMARK(BM_Ed25519SignFreshOpenSslKey);

void BM_Ed25519Sign(benchmark::State& state) {
  Wallet w = Wallet::generate();
  for (auto _ : state) benchmark::DoNotOptimize(w.signing_key.sign(kMessage));
}
BENCHMARK(BM_Ed25519Sign);

void BM_Ed25519Verify(benchmark::State& state) {
  Wallet w = Wallet::generate();
  Signature sig = w.signing_key.sign(kMessage);
  for (auto _ : state) {
    Result<void> r = verify_signature(w.public_key(), kMessage, sig);
    if (!r.ok()) state.SkipWithError("verification failed");
  }
}
BENCHMARK(BM_Ed25519Verify);

void BM_Ed25519DecodabilityTest(benchmark::State& state) {
  Wallet w = Wallet::generate();
  for (auto _ : state) benchmark::DoNotOptimize(is_decodable_public_key(w.public_key()));
}
BENCHMARK(BM_Ed25519DecodabilityTest);

}  // namespace
}  // namespace olvek::core
