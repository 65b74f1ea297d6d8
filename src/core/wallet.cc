#include "core/wallet.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <cstdio>
#include <stdexcept>

#include "core/utf8.h"

namespace olvek::core {

namespace {

// ---- Field arithmetic modulo p = 2^255 - 19, five limbs of 51 bits ----
//
// Only what point decompression needs: the verdict is public, so nothing
// here has to run in constant time.

constexpr uint64_t kMask51 = (uint64_t{1} << 51) - 1;

struct Fe {
  uint64_t limb[5];
};

// Edwards curve constant d = -121665 / 121666.
constexpr Fe kD = {{929955233495203, 466365720129213, 1662059464998953, 2033849074728123, 1442794654840575}};
constexpr Fe kOne = {{1, 0, 0, 0, 0}};
// 2p, added before a subtraction so that no limb goes negative.
constexpr Fe kTwoP = {{2 * (kMask51 - 18), 2 * kMask51, 2 * kMask51, 2 * kMask51, 2 * kMask51}};

// Brings every limb below 2^51 plus a small carry into limb 0.
Fe carry(Fe a) {
  for (int i = 0; i < 4; ++i) {
    a.limb[i + 1] += a.limb[i] >> 51;
    a.limb[i] &= kMask51;
  }
  a.limb[0] += 19 * (a.limb[4] >> 51);
  a.limb[4] &= kMask51;
  return a;
}

// The low 255 bits of a little-endian encoding; bit 255 is the caller's.
Fe fe_from_bytes(const uint8_t* s) {
  uint64_t w[4];
  for (int i = 0; i < 4; ++i) w[i] = load_u64_le(s + 8 * i);
  w[3] &= ~(uint64_t{1} << 63);
  return {{w[0] & kMask51, (w[0] >> 51 | w[1] << 13) & kMask51, (w[1] >> 38 | w[2] << 26) & kMask51,
           (w[2] >> 25 | w[3] << 39) & kMask51, w[3] >> 12}};
}

Fe add(const Fe& a, const Fe& b) {
  Fe r;
  for (int i = 0; i < 5; ++i) r.limb[i] = a.limb[i] + b.limb[i];
  return carry(r);
}

Fe sub(const Fe& a, const Fe& b) {
  Fe r;
  for (int i = 0; i < 5; ++i) r.limb[i] = a.limb[i] + kTwoP.limb[i] - b.limb[i];
  return carry(r);
}

using u128 = unsigned __int128;

// Carries five double-width column sums into a field element.
Fe carry_wide(u128 r0, u128 r1, u128 r2, u128 r3, u128 r4) {
  r1 += static_cast<uint64_t>(r0 >> 51);
  r2 += static_cast<uint64_t>(r1 >> 51);
  r3 += static_cast<uint64_t>(r2 >> 51);
  r4 += static_cast<uint64_t>(r3 >> 51);
  Fe out = {{static_cast<uint64_t>(r0) & kMask51, static_cast<uint64_t>(r1) & kMask51,
             static_cast<uint64_t>(r2) & kMask51, static_cast<uint64_t>(r3) & kMask51,
             static_cast<uint64_t>(r4) & kMask51}};
  out.limb[0] += 19 * static_cast<uint64_t>(r4 >> 51);
  out.limb[1] += out.limb[0] >> 51;
  out.limb[0] &= kMask51;
  return out;
}

u128 wide(uint64_t a, uint64_t b) { return static_cast<u128>(a) * b; }

Fe mul(const Fe& a, const Fe& b) {
  const uint64_t* x = a.limb;
  const uint64_t* y = b.limb;
  uint64_t y1 = 19 * y[1], y2 = 19 * y[2], y3 = 19 * y[3], y4 = 19 * y[4];
  return carry_wide(wide(x[0], y[0]) + wide(x[1], y4) + wide(x[2], y3) + wide(x[3], y2) + wide(x[4], y1),
                    wide(x[0], y[1]) + wide(x[1], y[0]) + wide(x[2], y4) + wide(x[3], y3) + wide(x[4], y2),
                    wide(x[0], y[2]) + wide(x[1], y[1]) + wide(x[2], y[0]) + wide(x[3], y4) + wide(x[4], y3),
                    wide(x[0], y[3]) + wide(x[1], y[2]) + wide(x[2], y[1]) + wide(x[3], y[0]) + wide(x[4], y4),
                    wide(x[0], y[4]) + wide(x[1], y[3]) + wide(x[2], y[2]) + wide(x[3], y[1]) + wide(x[4], y[0]));
}

// mul(a, a) with the symmetric products taken once.
Fe square(const Fe& a) {
  const uint64_t* x = a.limb;
  uint64_t d0 = 2 * x[0], d1 = 2 * x[1], d3_19 = 38 * x[3], x3_19 = 19 * x[3], x4_19 = 19 * x[4];
  return carry_wide(
      wide(x[0], x[0]) + wide(d1, x4_19) + wide(2 * x[2], x3_19),
      wide(d0, x[1]) + wide(2 * x[2], x4_19) + wide(x[3], x3_19), wide(d0, x[2]) + wide(x[1], x[1]) + wide(d3_19, x[4]),
      wide(d0, x[3]) + wide(d1, x[2]) + wide(x[4], x4_19), wide(d0, x[4]) + wide(d1, x[3]) + wide(x[2], x[2]));
}

Fe square_times(Fe a, int n) {
  for (int i = 0; i < n; ++i) a = square(a);
  return a;
}

// z^((p - 5) / 8) = z^(2^252 - 3), the usual addition chain.
Fe pow_p58(const Fe& z) {
  Fe z2 = square(z);
  Fe z9 = mul(square_times(z2, 2), z);
  Fe z11 = mul(z9, z2);
  Fe z_5 = mul(square(z11), z9);  // z^(2^5 - 1)
  Fe z_10 = mul(square_times(z_5, 5), z_5);
  Fe z_20 = mul(square_times(z_10, 10), z_10);
  Fe z_40 = mul(square_times(z_20, 20), z_20);
  Fe z_50 = mul(square_times(z_40, 10), z_10);
  Fe z_100 = mul(square_times(z_50, 50), z_50);
  Fe z_200 = mul(square_times(z_100, 100), z_100);
  Fe z_250 = mul(square_times(z_200, 50), z_50);
  return mul(square_times(z_250, 2), z);
}

// The canonical representative, every limb below 2^51 and the value below p.
Fe reduce(Fe a) {
  a = carry(carry(a));  // now below 2p
  // q = 1 exactly when a >= p, that is when a + 19 reaches 2^255.
  uint64_t q = (a.limb[0] + 19) >> 51;
  for (int i = 1; i < 5; ++i) q = (a.limb[i] + q) >> 51;
  // a - q p = a + 19 q - q 2^255: add, carry, and drop bit 255.
  a.limb[0] += 19 * q;
  for (int i = 0; i < 4; ++i) {
    a.limb[i + 1] += a.limb[i] >> 51;
    a.limb[i] &= kMask51;
  }
  a.limb[4] &= kMask51;
  return a;
}

bool equal(const Fe& a, const Fe& b) {
  Fe ra = reduce(a);
  Fe rb = reduce(b);
  for (int i = 0; i < 5; ++i)
    if (ra.limb[i] != rb.limb[i]) return false;
  return true;
}

// ---- OpenSSL ----

struct PkeyFree {
  void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
struct MdCtxFree {
  void operator()(EVP_MD_CTX* ctx) const { EVP_MD_CTX_free(ctx); }
};
using MdCtx = std::unique_ptr<EVP_MD_CTX, MdCtxFree>;

MdCtx new_md_ctx() {
  MdCtx ctx(EVP_MD_CTX_new());
  if (!ctx) throw std::bad_alloc();
  return ctx;
}

// ---- Text forms ----

// A byte taken as the character of the same number (U+0000..U+00FF), in
// single quotes as a character's debug form prints it: control, format and
// space-separator characters other than the blank as escapes.
std::string quoted_char(uint8_t b) {
  switch (b) {
    case '\0':
      return "'\\0'";
    case '\t':
      return "'\\t'";
    case '\n':
      return "'\\n'";
    case '\r':
      return "'\\r'";
    case '\'':
      return "'\\''";
    case '\\':
      return "'\\\\'";
    default:
      break;
  }
  char buf[16];
  if (b < 0x20 || (b >= 0x7f && b <= 0xa0) || b == 0xad) {
    std::snprintf(buf, sizeof buf, "'\\u{%x}'", b);
  } else if (b < 0x80) {
    std::snprintf(buf, sizeof buf, "'%c'", b);
  } else {  // two-byte UTF-8 of U+0080..U+00FF
    std::snprintf(buf, sizeof buf, "'%c%c'", 0xc0 | b >> 6, 0x80 | (b & 0x3f));
  }
  return buf;
}

}  // namespace

SigningKey::SigningKey(const std::array<uint8_t, 32>& secret_seed) : seed(secret_seed) {
  EVP_PKEY* key = EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, seed.data(), seed.size());
  if (!key) throw std::runtime_error("Ed25519 key set-up failed");
  openssl_key.reset(key, PkeyFree{});
  size_t len = public_key.size();
  if (EVP_PKEY_get_raw_public_key(key, public_key.data(), &len) != 1 || len != public_key.size())
    throw std::runtime_error("Ed25519 public key derivation failed");
}

SigningKey::~SigningKey() { OPENSSL_cleanse(seed.data(), seed.size()); }

Signature SigningKey::sign(ByteView message) const {
  if (!openssl_key) throw std::logic_error("signing with an empty key");
  MdCtx ctx = new_md_ctx();
  Signature sig;
  size_t len = sig.size();
  if (EVP_DigestSignInit(ctx.get(), nullptr, nullptr, nullptr, openssl_key.get()) != 1 ||
      EVP_DigestSign(ctx.get(), sig.data(), &len, message.data(), message.size()) != 1 || len != sig.size())
    throw std::runtime_error("Ed25519 signing failed");
  return sig;
}

Wallet Wallet::generate() {
  std::array<uint8_t, 32> seed;
  if (RAND_priv_bytes(seed.data(), static_cast<int>(seed.size())) != 1) {
    OPENSSL_cleanse(seed.data(), seed.size());
    throw std::runtime_error("the operating system's random source failed");
  }
  Wallet wallet{SigningKey(seed)};
  OPENSSL_cleanse(seed.data(), seed.size());
  return wallet;
}

Result<Wallet> Wallet::from_hex(std::string_view text) {
  text = trim_unicode_space(text);
  if (text.size() % 2 != 0) return OlvekError::key_error("Odd number of digits");
  for (size_t i = 0; i < text.size(); ++i) {
    if (hex_value(text[i]) < 0)
      return OlvekError::key_error("Invalid character " + quoted_char(static_cast<uint8_t>(text[i])) + " at position " +
                                   std::to_string(i));
  }
  std::array<uint8_t, 32> seed;
  if (text.size() != 2 * seed.size()) return OlvekError::key_error("private key must be 32 bytes");
  for (size_t i = 0; i < seed.size(); ++i)
    seed[i] = static_cast<uint8_t>(hex_value(text[2 * i]) << 4 | hex_value(text[2 * i + 1]));
  Wallet wallet{SigningKey(seed)};
  OPENSSL_cleanse(seed.data(), seed.size());
  return wallet;
}

std::string Wallet::to_file() const { return to_hex(signing_key.seed); }

std::string Wallet::address() const { return address_from_pubkey(public_key()); }

std::string address_from_pubkey(const Hash32& public_key) {
  std::string address = "ovk1";
  append_hex(address, public_key);
  return address;
}

std::optional<Hash32> pubkey_from_address(std::string_view address) {
  if (address.size() != 68 || !address.starts_with("ovk1")) return std::nullopt;
  return hash32_from_hex(address.substr(4));
}

// RFC 8032 section 5.1.3: with u = y^2 - 1 and v = d y^2 + 1, a point exists
// exactly when u / v has a square root, that is when the candidate root
// x = u v^3 (u v^7)^((p-5)/8) satisfies v x^2 = u or v x^2 = -u. The RFC's
// further refusals (y >= p; x = 0 with the sign bit set) are not made,
// because OpenSSL's verifier, which decides the signature itself, makes
// neither: it reads y modulo p and negates x = 0 to itself.
bool is_decodable_public_key(const Hash32& public_key) {
  Fe y = fe_from_bytes(public_key.data());
  Fe y2 = square(y);
  Fe u = sub(y2, kOne);
  Fe v = add(mul(kD, y2), kOne);
  Fe v3 = mul(square(v), v);
  Fe v7 = mul(square(v3), v);
  Fe x = mul(mul(u, v3), pow_p58(mul(u, v7)));
  Fe vx2 = mul(v, square(x));
  return equal(vx2, u) || equal(vx2, sub(Fe{}, u));
}

Result<void> verify_signature(const Hash32& public_key, ByteView message, const Signature& signature) {
  if (!is_decodable_public_key(public_key))
    return OlvekError::key_error("signature error: Cannot decompress Edwards point");
  std::unique_ptr<EVP_PKEY, PkeyFree> key(
      EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, public_key.data(), public_key.size()));
  if (!key) return OlvekError::invalid_signature();
  MdCtx ctx = new_md_ctx();
  // OpenSSL refuses s >= L itself and compares the encoding of [s]B - [k]A
  // with R, without the cofactor and without refusing small-order keys.
  if (EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, key.get()) != 1 ||
      EVP_DigestVerify(ctx.get(), signature.data(), signature.size(), message.data(), message.size()) != 1)
    return OlvekError::invalid_signature();
  return {};
}

}  // namespace olvek::core
