#include "core/keccak.h"

#include <bit>
#include <cstring>

namespace olvek::core {

namespace {

constexpr uint64_t kRoundConstants[24] = {
    0x0000000000000001, 0x0000000000008082, 0x800000000000808a, 0x8000000080008000,
    0x000000000000808b, 0x0000000080000001, 0x8000000080008081, 0x8000000000008009,
    0x000000000000008a, 0x0000000000000088, 0x0000000080008009, 0x000000008000000a,
    0x000000008000808b, 0x800000000000008b, 0x8000000000008089, 0x8000000000008003,
    0x8000000000008002, 0x8000000000000080, 0x000000000000800a, 0x800000008000000a,
    0x8000000080008081, 0x8000000000008080, 0x0000000080000001, 0x8000000080008008,
};

// The rho rotation of lane x + 5y.
constexpr int kRotation[25] = {
    0,  1,  62, 28, 27,  //
    36, 44, 6,  55, 20,  //
    3,  10, 43, 25, 39,  //
    41, 45, 15, 21, 8,   //
    18, 2,  61, 56, 14,  //
};

constexpr size_t kRateLanes = Sha3_256::kRateBytes / 8;

// One round from a into e. Theta, rho, pi, chi and iota fused: output row y
// takes, for each x, the lane pi moves there, i.e. input lane ((x + 3y) mod 5, x).
// Every index is a constant once unrolled, so the lanes live in registers.
[[gnu::always_inline]] inline void keccak_round(const uint64_t* a, uint64_t* e, uint64_t round_constant) {
  uint64_t c[5];
#pragma GCC unroll 5
  for (int x = 0; x < 5; ++x) c[x] = a[x] ^ a[x + 5] ^ a[x + 10] ^ a[x + 15] ^ a[x + 20];
  uint64_t d[5];
#pragma GCC unroll 5
  for (int x = 0; x < 5; ++x) d[x] = c[(x + 4) % 5] ^ std::rotl(c[(x + 1) % 5], 1);
#pragma GCC unroll 5
  for (int y = 0; y < 5; ++y) {
    uint64_t b[5];
#pragma GCC unroll 5
    for (int x = 0; x < 5; ++x) {
      int source = (x + 3 * y) % 5 + 5 * x;
      b[x] = std::rotl(a[source] ^ d[(x + 3 * y) % 5], kRotation[source]);
    }
#pragma GCC unroll 5
    for (int x = 0; x < 5; ++x) e[x + 5 * y] = b[x] ^ (~b[(x + 1) % 5] & b[(x + 2) % 5]);
  }
  e[0] ^= round_constant;
}

[[gnu::always_inline]] inline void all_rounds(uint64_t* a) {
  uint64_t e[25];
  for (int round = 0; round < 24; round += 2) {
    keccak_round(a, e, kRoundConstants[round]);
    keccak_round(e, a, kRoundConstants[round + 1]);
  }
}

#if defined(__x86_64__)
// The same rounds with BMI1/BMI2 (and-not, non-destructive rotate): about 15%
// faster here.
[[gnu::target("bmi,bmi2")]] void keccak_f1600_bmi2(KeccakState& state) { all_rounds(state.data()); }
#endif

using Permutation = void (*)(KeccakState&);

// Chosen at the first call rather than by an ifunc resolver, which would run
// before the sanitizer runtimes are ready.
Permutation fastest_permutation() {
#if defined(__x86_64__)
  __builtin_cpu_init();
  if (__builtin_cpu_supports("bmi") && __builtin_cpu_supports("bmi2")) return keccak_f1600_bmi2;
#endif
  return keccak_f1600_portable;
}

inline uint64_t load_lane(const uint8_t* p) {
  if constexpr (std::endian::native == std::endian::little) {
    uint64_t v;
    std::memcpy(&v, p, 8);
    return v;
  } else {
    return load_u64_le(p);
  }
}

}  // namespace

void keccak_f1600_portable(KeccakState& state) { all_rounds(state.data()); }

void keccak_f1600(KeccakState& state) {
  static const Permutation permute = fastest_permutation();
  permute(state);
}

void Sha3_256::update(ByteView data) {
  const uint8_t* p = data.data();
  size_t left = data.size();
  while (left > 0) {
    if (absorbed_ % 8 == 0 && left >= 8) {
      state_[absorbed_ / 8] ^= load_lane(p);
      p += 8;
      left -= 8;
      absorbed_ += 8;
    } else {
      state_[absorbed_ / 8] ^= static_cast<uint64_t>(*p) << (8 * (absorbed_ % 8));
      ++p;
      --left;
      ++absorbed_;
    }
    if (absorbed_ == kRateBytes) {
      keccak_f1600(state_);
      absorbed_ = 0;
    }
  }
}

HashWords Sha3_256::finish_words() {
  // SHA-3's domain bits 01, then the pad10*1 padding up to the rate.
  state_[absorbed_ / 8] ^= uint64_t{0x06} << (8 * (absorbed_ % 8));
  state_[kRateLanes - 1] ^= uint64_t{0x80} << 56;
  keccak_f1600(state_);
  return {state_[0], state_[1], state_[2], state_[3]};
}

Hash32 Sha3_256::finish() {
  HashWords words = finish_words();
  Hash32 out;
  for (size_t i = 0; i < 4; ++i) store_u64_le(out.data() + 8 * i, words[i]);
  return out;
}

HashWords sha3_256_seed_counter(const HashWords& seed, uint64_t counter) {
  // 40 bytes fill lanes 0..4; the padding starts at byte 40 (lane 5) and
  // ends in the last byte of the rate (lane 16).
  KeccakState a{seed[0], seed[1], seed[2], seed[3], counter, 0x06};
  a[kRateLanes - 1] = uint64_t{0x80} << 56;
  keccak_f1600(a);
  return {a[0], a[1], a[2], a[3]};
}

}  // namespace olvek::core
