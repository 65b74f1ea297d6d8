#include "core/keccak.h"

#include <algorithm>
#include <bit>
#include <cstring>

namespace olvek::core {

namespace {

constexpr uint64_t kRoundConstants[24] = {
    0x0000000000000001, 0x0000000000008082, 0x800000000000808a, 0x8000000080008000, 0x000000000000808b,
    0x0000000080000001, 0x8000000080008081, 0x8000000000008009, 0x000000000000008a, 0x0000000000000088,
    0x0000000080008009, 0x000000008000000a, 0x000000008000808b, 0x800000000000008b, 0x8000000000008089,
    0x8000000000008003, 0x8000000000008002, 0x8000000000000080, 0x000000000000800a, 0x800000008000000a,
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

// The lanes live in registers: as plain words, or, in the builds that advance
// several states at once, as vectors holding the same lane of each state.
// Lanes are passed by reference so that no vector crosses a call by value;
// every helper is inlined into its target-specific caller anyway.

// x rotated left by n bits, in place.
[[gnu::always_inline]] inline void rotate_lane(uint64_t& x, int n) { x = std::rotl(x, n); }

template <class Vector>
[[gnu::always_inline]] inline void rotate_lane(Vector& x, int n) {
  if constexpr (sizeof(Vector) == 32) {
    // AVX2 has no rotation, and on the processors here its shifts share one
    // port with the stores of the lanes that do not fit in registers, which
    // bounds the round. So whole bytes of a rotation turn in one byte shuffle
    // where that leaves at most 3 bits, and a left shift by 1 to 3 bits is as
    // many additions: 8% faster.
    // (clang, which builds only the fuzz targets, has no __builtin_shuffle:
    // it takes the shifts.)
#if !defined(__clang__)
    using ByteLanes = uint8_t __attribute__((vector_size(32)));
    if (n >= 8 && n % 8 <= 3) {
      ByteLanes order;
      for (int i = 0; i < 32; ++i) order[i] = static_cast<uint8_t>((i & ~7) | ((i - n / 8) & 7));
      x = reinterpret_cast<Vector>(__builtin_shuffle(reinterpret_cast<ByteLanes>(x), order));
      n %= 8;
    }
#endif
    if (n >= 1 && n <= 3) {
      Vector left = x + x;
      if (n >= 2) left += left;
      if (n == 3) left += left;
      x = left | (x >> (64 - n));
      return;
    }
  }
  if (n != 0) x = (x << n) | (x >> (64 - n));
}

// One round from a into e. Theta, rho, pi, chi and iota fused: output row y
// takes, for each x, the lane pi moves there, i.e. input lane ((x + 3y) mod 5, x).
// Every index is a constant once unrolled, so the lanes live in registers.
template <class Lane>
[[gnu::always_inline]] inline void keccak_round(const Lane* a, Lane* e, uint64_t round_constant) {
  Lane c[5];
#pragma GCC unroll 5
  for (int x = 0; x < 5; ++x) c[x] = a[x] ^ a[x + 5] ^ a[x + 10] ^ a[x + 15] ^ a[x + 20];
  Lane d[5];
#pragma GCC unroll 5
  for (int x = 0; x < 5; ++x) {
    d[x] = c[(x + 1) % 5];
    rotate_lane(d[x], 1);
    d[x] ^= c[(x + 4) % 5];
  }
#pragma GCC unroll 5
  for (int y = 0; y < 5; ++y) {
    Lane b[5];
#pragma GCC unroll 5
    for (int x = 0; x < 5; ++x) {
      int source = (x + 3 * y) % 5 + 5 * x;
      b[x] = a[source] ^ d[(x + 3 * y) % 5];
      rotate_lane(b[x], kRotation[source]);
    }
#pragma GCC unroll 5
    for (int x = 0; x < 5; ++x) e[x + 5 * y] = b[x] ^ (~b[(x + 1) % 5] & b[(x + 2) % 5]);
  }
  e[0] ^= round_constant;
}

template <class Lane>
[[gnu::always_inline]] inline void all_rounds(Lane* a) {
  Lane e[25];
  for (int round = 0; round < 24; round += 2) {
    keccak_round(a, e, kRoundConstants[round]);
    keccak_round(e, a, kRoundConstants[round + 1]);
  }
}

// The seed-and-counter chains of sha3_256_seed_counter_chains, one per lane of
// Vector. Group k of every chain is one vector per word, stored contiguously.
template <class Vector>
[[gnu::always_inline]] inline void seed_counter_chains(uint64_t* words, size_t groups) {
  constexpr size_t kGroupBytes = 4 * sizeof(Vector);
  const Vector zero{};
  Vector seed[4];
  std::memcpy(seed, words, kGroupBytes);
  for (size_t k = 1; k < groups; ++k) {
    // As in sha3_256_seed_counter: 40 bytes of input, then the padding.
    Vector a[25] = {seed[0], seed[1], seed[2], seed[3], zero + uint64_t{4 * k}, zero + uint64_t{0x06}};
    a[kRateLanes - 1] = zero + (uint64_t{0x80} << 56);
    all_rounds(a);
    std::memcpy(seed, a, kGroupBytes);
    std::memcpy(reinterpret_cast<uint8_t*>(words) + k * kGroupBytes, seed, kGroupBytes);
  }
}

#if defined(__x86_64__)
// The same rounds with BMI1/BMI2 (and-not, non-destructive rotate): about 15%
// faster here.
[[gnu::target("bmi,bmi2")]] void keccak_f1600_bmi2(KeccakState& state) { all_rounds(state.data()); }

using FourLanes = uint64_t __attribute__((vector_size(32)));
using EightLanes = uint64_t __attribute__((vector_size(64)));

// Four chains in the 256-bit registers of AVX2 (rotations are two shifts).
[[gnu::target("avx2")]] void seed_counter_chains_avx2(uint64_t* words, size_t groups) {
  seed_counter_chains<FourLanes>(words, groups);
}

// Eight chains in the 512-bit registers of AVX-512F, which rotate in one
// instruction and fuse the three-input xors and the chi step.
[[gnu::target("avx512f")]] void seed_counter_chains_avx512(uint64_t* words, size_t groups) {
  seed_counter_chains<EightLanes>(words, groups);
}
#endif

// What this processor runs, asked once. Asked here rather than through an
// ifunc resolver, which runs before the sanitizer runtimes are ready.
struct ProcessorFeatures {
  bool bmi2 = false;
  bool avx2 = false;
  bool avx512f = false;
};

const ProcessorFeatures& processor_features() {
  static const ProcessorFeatures features = [] {
    ProcessorFeatures f;
#if defined(__x86_64__)
    __builtin_cpu_init();
    f.bmi2 = __builtin_cpu_supports("bmi") && __builtin_cpu_supports("bmi2");
    f.avx2 = __builtin_cpu_supports("avx2");
    f.avx512f = __builtin_cpu_supports("avx512f");
#endif
    return f;
  }();
  return features;
}

using Permutation = void (*)(KeccakState&);

Permutation fastest_permutation() {
#if defined(__x86_64__)
  if (processor_features().bmi2) return keccak_f1600_bmi2;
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

bool keccak_lanes_supported(KeccakLanes lanes) {
  switch (lanes) {
    case KeccakLanes::kOne:
      return true;
    case KeccakLanes::kFour:
      return processor_features().avx2;
    case KeccakLanes::kEight:
      return processor_features().avx512f;
  }
  return false;
}

KeccakLanes widest_keccak_lanes() {
  for (KeccakLanes lanes : {KeccakLanes::kEight, KeccakLanes::kFour}) {
    if (keccak_lanes_supported(lanes)) return lanes;
  }
  return KeccakLanes::kOne;
}

void sha3_256_seed_counter_chains(KeccakLanes lanes, uint64_t* words, size_t groups) {
  switch (lanes) {
#if defined(__x86_64__)
    case KeccakLanes::kEight:
      return seed_counter_chains_avx512(words, groups);
    case KeccakLanes::kFour:
      return seed_counter_chains_avx2(words, groups);
#endif
    default:
      for (size_t k = 1; k < groups; ++k) {
        HashWords seed{words[4 * k - 4], words[4 * k - 3], words[4 * k - 2], words[4 * k - 1]};
        HashWords next = sha3_256_seed_counter(seed, 4 * k);
        std::copy(next.begin(), next.end(), words + 4 * k);
      }
  }
}

}  // namespace olvek::core
