#include "core/block_precheck.h"

#include <algorithm>
#include <array>

#include "core/hash.h"

namespace olvek::core {

namespace {

// A few milliseconds of signature checks, about what a lane batch of header
// hashes takes, so that the pieces spread evenly over the threads.
constexpr size_t kSignaturesPerPiece = 64;

}  // namespace

BlockPrechecks::BlockPrechecks(std::span<const Block> blocks, std::span<const uint32_t> least, KeccakLanes lanes)
    : blocks_(blocks), lanes_(lanes), prechecks_(blocks.size()) {
  for (size_t b = 0; b < least.size() && b < blocks.size(); ++b) {
    if (meets_difficulty(blocks[b].hash, least[b])) continue;
    first_forged_ = b;
    break;
  }
  const size_t group = static_cast<size_t>(lanes);
  for (size_t first = 0; first < blocks.size(); first += group) {
    const size_t end = std::min(blocks.size(), first + group);
    pieces_.push_back({true, first, end - first, first});
    const size_t group_signatures = signatures_.size();
    for (size_t b = first; b < end; ++b) {
      prechecks_[b].signatures.resize(blocks[b].transactions.size());
      for (size_t t = 0; t < blocks[b].transactions.size(); ++t) signatures_.push_back({b, t});
    }
    for (size_t s = group_signatures; s < signatures_.size(); s += kSignaturesPerPiece) {
      pieces_.push_back({false, s, std::min(kSignaturesPerPiece, signatures_.size() - s), signatures_[s].block});
    }
  }
}

bool BlockPrechecks::run_piece(size_t k) {
  const Piece& piece = pieces_[k];
  // The pieces begin in block order, so one not needed is followed only by
  // such pieces: the forged block's own header hash is, for its refusal,
  // nothing after it.
  const size_t forged = first_forged_.load();
  if (piece.first_block > forged || (!piece.headers && piece.first_block == forged)) return false;
  if (piece.headers) {
    hash_headers(piece.first, piece.count);
  } else {
    check_signatures(piece.first, piece.count);
  }
  return true;
}

std::optional<size_t> BlockPrechecks::first_forged() const {
  const size_t first = first_forged_.load();
  if (first == SIZE_MAX) return std::nullopt;
  return first;
}

void BlockPrechecks::hash_headers(size_t first, size_t count) {
  std::vector<std::array<uint8_t, HEADER_SIZE>> headers;
  std::vector<ByteView> inputs;
  headers.reserve(count);
  for (size_t i = first; i < first + count; ++i) inputs.push_back(headers.emplace_back(blocks_[i].header_bytes()));
  std::vector<Hash32> hashes(count);
  Vozada256::hash_fast_batch(inputs, hashes, HEADER_HASH_ROUNDS, lanes_);
  hashed_.fetch_add(count);
  for (size_t i = 0; i < count; ++i) {
    prechecks_[first + i].header_hash = hashes[i];
    if (hashes[i] == blocks_[first + i].hash) continue;
    size_t known = first_forged_.load();
    while (first + i < known && !first_forged_.compare_exchange_weak(known, first + i)) {
    }
    break;
  }
}

void BlockPrechecks::check_signatures(size_t first, size_t count) {
  for (size_t i = first; i < first + count; ++i) {
    const auto [b, t] = signatures_[i];
    prechecks_[b].signatures[t] = blocks_[b].transactions[t].verify_signature();
  }
}

}  // namespace olvek::core
