// Block: the header hash the miners search and the header checks that decide
// whether a block may follow another at a difficulty.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/bytes.h"
#include "core/error.h"
#include "core/transaction.h"

namespace olvek::core {

class JsonReader;

inline constexpr uint32_t HEADER_HASH_ROUNDS = 1000;
inline constexpr uint64_t MAX_TIME_DRIFT_MS = 120000;
inline constexpr size_t HEADER_SIZE = 96;
// Where header_bytes() puts the two fields a miner changes between attempts.
inline constexpr size_t HEADER_TIMESTAMP_OFFSET = 40;
inline constexpr size_t HEADER_NONCE_OFFSET = 80;

struct Block {
  uint64_t index = 0;
  Hash32 prev_hash{};
  uint64_t timestamp = 0;
  Hash32 miner{};
  uint64_t nonce = 0;
  Hash32 hash{};
  uint64_t reward = 0;
  std::vector<Transaction> transactions;

  bool operator==(const Block&) const = default;

  // index, prev_hash, timestamp, miner, nonce, reward: 96 bytes.
  std::array<uint8_t, HEADER_SIZE> header_bytes() const;
  // Fast Vozada256 of the header with HEADER_HASH_ROUNDS on this thread's scratchpad.
  Hash32 hash_header() const;

  // Passes, or refuses with the first failing header check's text. Given
  // now_ms (the time the block is judged at, Unix milliseconds), the
  // timestamp must lie within MAX_TIME_DRIFT_MS of it; without it the time
  // is not checked. A given header_hash is hash_header() computed ahead
  // (core/block_precheck.h) and stands in for it.
  CheckResult validate_inner(const Block& previous, uint32_t difficulty, std::optional<uint64_t> now_ms,
                             const Hash32* header_hash = nullptr) const;
  // validate_inner with the time checked at now_ms.
  bool is_valid(const Block& previous, uint32_t difficulty, uint64_t now_ms) const;

  // Compact JSON object; "transactions" may be absent when read.
  void serialize(std::string& out) const;
  static Result<Block> deserialize(ByteView json);
  static Result<Block> deserialize(std::string_view json);
  static Result<Block> deserialize_with_path(ByteView json);

  // Storage form: 136 bytes plus the transactions' forms, sized in advance.
  Bytes encode_binary() const;
  // Trailing bytes after the block are ignored.
  static Result<Block> decode_binary(ByteView bytes);
};

// The JSON form as a value inside other records (peer messages, lists):
// object or array form, with the reader rules of core/json.h.
bool json_read(JsonReader& r, Block& block);
void json_write(std::string& out, const Block& block);

}  // namespace olvek::core
