// Transaction: the signed transfer between two accounts, its three byte
// layouts, its id, its JSON and binary forms, the builder and the checks.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/bytes.h"
#include "core/error.h"

namespace olvek::core {

class ByteCursor;
class JsonReader;
struct JsonError;
struct SigningKey;

inline constexpr size_t MAX_TX_DATA = 256;
inline constexpr uint32_t DEDE_STEPS = 2000;

struct Transaction {
  uint8_t version = 0;
  Hash32 sender{};
  Hash32 recipient{};
  uint64_t amount = 0;
  uint64_t fee = 0;
  uint64_t sequence = 0;
  uint64_t timestamp_ms = 0;
  Hash32 prev_tx_hash{};
  Bytes data;
  Hash32 dede_proof{};
  uint32_t dede_steps = 0;
  Signature signature{};

  bool operator==(const Transaction&) const = default;

  // version .. prev_tx_hash, the data length modulo 256 as one byte, data.
  Bytes to_bytes_for_dede() const;
  // The dede bytes, dede_proof, dede_steps: what the sender signs.
  Bytes signing_message() const;
  // The signing message followed by the signature.
  Bytes to_bytes_for_hash() const;

  Hash32 hash() const;  // the id: sha3_256 of the hash bytes
  std::string hash_hex() const;
  std::string sender_address() const;
  std::string recipient_address() const;

  Result<void> verify_signature() const;

  // Compact JSON object, keys in declaration order, byte arrays as numbers.
  void serialize(std::string& out) const;
  // Reads the object or the array form; see core/json.h for the error texts.
  static Result<Transaction> deserialize(ByteView json);
  static Result<Transaction> deserialize(std::string_view json);
  // As deserialize, but the error text starts with the path of the value at
  // which reading stopped ("transactions[2].signature[5]: ..."). A caller
  // that needs the error's category uses json_decode with track_path.
  static Result<Transaction> deserialize_with_path(ByteView json);

  // Storage form: 237 + data length bytes.
  void encode_binary(Bytes& out) const;
  static Result<Transaction> decode_binary(ByteCursor& in);
};

// "[" the transaction objects separated by "," "]".
void serialize_transaction_list(const std::vector<Transaction>& txs, std::string& out);

// The JSON form as a value inside other records (blocks, peer messages):
// object or array form, with the reader rules of core/json.h.
bool json_read(JsonReader& r, Transaction& tx);
void json_write(std::string& out, const Transaction& tx);

struct TxBuilder {
  Bytes data;
  const SigningKey* signer = nullptr;
  Hash32 recipient{};
  uint64_t amount = 0;
  uint64_t fee = 0;
  uint64_t sequence = 0;
  Hash32 prev_tx_hash{};

  // Stamps the time, proves with DEDE_STEPS and signs. TransactionTooLarge
  // when data holds more than MAX_TX_DATA bytes.
  static Result<Transaction> build_and_prove(TxBuilder builder);
};

}  // namespace olvek::core
