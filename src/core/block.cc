/*
 * Serialises a block header into fixed little-endian bytes, hashes them, and checks a block
 * against its predecessor. The order is index, then prev_hash, then the header hash, then
 * difficulty, and finally, when a clock is given, the timestamp's distance from now. A failed
 * check returns a CheckResult whose message names both values; an empty one means it passed.
 */
#include "core/block.h"

#include <cstring>

#include "core/hash.h"

namespace olvek::core {

namespace {

std::string short_hash(const Hash32& hash) { return short_hex(hash, 16); }

// Checks 1 to 4: the link to the previous block, then the header hash, which
// is computed once and only after the cheap checks pass (unless it was
// computed ahead).
CheckResult check_header(const Block& block, const Block& previous, uint32_t difficulty, const Hash32* header_hash) {
  const uint64_t expected_index = previous.index + 1;
  if (block.index != expected_index) {
    return "bad index: got " + std::to_string(block.index) + " expected " + std::to_string(expected_index);
  }
  if (block.prev_hash != previous.hash) {
    return "bad prev_hash: got " + short_hash(block.prev_hash) + " expected " + short_hash(previous.hash);
  }
  // A header hash computed ahead is used instead of hashing again.
  const Hash32 computed = header_hash ? *header_hash : block.hash_header();
  if (block.hash != computed) {
    return "bad hash: stored " + short_hash(block.hash) + " computed " + short_hash(computed);
  }
  if (!meets_difficulty(block.hash, difficulty)) {
    return "insufficient difficulty: hash " + short_hash(block.hash) + " required " + std::to_string(difficulty);
  }
  return {};
}

CheckResult check_time_drift(uint64_t timestamp, uint64_t now_ms) {
  // Unsigned absolute difference: a block 3000 ms ahead or 3000 ms behind both give a delta of
  // 3000.
  const uint64_t delta = timestamp > now_ms ? timestamp - now_ms : now_ms - timestamp;
  if (delta <= MAX_TIME_DRIFT_MS) return {};
  return "timestamp too far: block=" + std::to_string(timestamp) + " now=" + std::to_string(now_ms) +
         " delta=" + std::to_string(delta) + "ms max=" + std::to_string(MAX_TIME_DRIFT_MS) + "ms";
}

}  // namespace

std::array<uint8_t, HEADER_SIZE> Block::header_bytes() const {
  // The stored hash is not among these bytes, so hash_header can be compared against it.
  std::array<uint8_t, HEADER_SIZE> out;
  store_u64_le(out.data(), index);
  std::memcpy(out.data() + 8, prev_hash.data(), 32);
  store_u64_le(out.data() + HEADER_TIMESTAMP_OFFSET, timestamp);
  std::memcpy(out.data() + 48, miner.data(), 32);
  store_u64_le(out.data() + HEADER_NONCE_OFFSET, nonce);
  store_u64_le(out.data() + 88, reward);
  return out;
}

Hash32 Block::hash_header() const { return Vozada256::hash_fast(header_bytes(), HEADER_HASH_ROUNDS); }

CheckResult Block::validate_inner(const Block& previous, uint32_t difficulty, std::optional<uint64_t> now_ms,
                                  const Hash32* header_hash) const {
  if (CheckResult header = check_header(*this, previous, difficulty, header_hash); !header) return header;
  // Without a time, only the header checks apply.
  if (!now_ms) return {};
  return check_time_drift(timestamp, *now_ms);
}

bool Block::is_valid(const Block& previous, uint32_t difficulty, uint64_t now_ms) const {
  // No precomputed hash is passed, so the header is hashed here.
  return validate_inner(previous, difficulty, now_ms).ok();
}

}  // namespace olvek::core
