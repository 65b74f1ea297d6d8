// Account keys: Ed25519 key pairs, their wallet-file record, "ovk1" addresses
// and the one signature check transactions and acknowledgements use.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/bytes.h"
#include "core/error.h"

struct evp_pkey_st;  // OpenSSL's EVP_PKEY

namespace olvek::core {

// An Ed25519 key pair: the 32-byte secret seed and its RFC 8032 public key.
// The seed is wiped when the key is destroyed and never printed. The fields
// are read-only after construction: `openssl_key` is the same key pair in
// OpenSSL's form, made once so that signing does not derive it again, and
// shared by copies (it is safe to sign with from several threads). A
// default-constructed key holds no key pair and cannot sign.
struct SigningKey {
  std::array<uint8_t, 32> seed{};
  Hash32 public_key{};
  std::shared_ptr<evp_pkey_st> openssl_key;

  SigningKey() = default;
  explicit SigningKey(const std::array<uint8_t, 32>& secret_seed);  // derives public_key
  SigningKey(const SigningKey&) = default;
  SigningKey& operator=(const SigningKey&) = default;
  ~SigningKey();

  // Throws std::logic_error for a default-constructed key.
  Signature sign(ByteView message) const;
};

struct Wallet {
  SigningKey signing_key;

  // A new key pair from the operating system's random source; throws if the
  // source fails.
  static Wallet generate();
  // Restores from the hex text of a 32-byte seed (white space trimmed, either
  // case); KeyError with the fixed texts otherwise.
  static Result<Wallet> from_hex(std::string_view text);

  const Hash32& public_key() const { return signing_key.public_key; }
  std::string to_file() const;  // the seed as 64 lower-case hex digits
  std::string address() const;
};

// "ovk1" followed by the key's 64 lower-case hex digits.
std::string address_from_pubkey(const Hash32& public_key);

// Present only for 68 bytes: "ovk1" then 64 hex digits of either case.
std::optional<Hash32> pubkey_from_address(std::string_view address);

// Whether 32 bytes decode as an RFC 8032 point encoding, judged as OpenSSL's
// verifier judges them: the y coordinate is taken modulo 2^255 - 19 (an
// unreduced y is accepted), and x = 0 with the sign bit set is accepted as
// x = 0. Only a y for which no x exists fails.
bool is_decodable_public_key(const Hash32& public_key);

// Cofactorless RFC 8032 verification. A key that does not decode gives
// KeyError("signature error: Cannot decompress Edwards point"); any other
// failure gives InvalidSignature.
Result<void> verify_signature(const Hash32& public_key, ByteView message, const Signature& signature);

// The record stored in the wallet file.
struct WalletFile {
  std::string private_key_hex;

  // Pretty JSON with a two-blank indent and no final line feed.
  std::string to_pretty_json() const;
  // The strict reader: object with "private_key_hex" exactly once, or an array
  // of that one string. The error text never quotes the key material.
  static Result<WalletFile> from_json(std::string_view text);
};

}  // namespace olvek::core
