#include "core/block_precheck.h"

#include <algorithm>
#include <array>

#include "core/hash.h"

namespace olvek::core {

namespace {

// A few milliseconds of signature checks, about what a lane batch of header
// hashes takes, so that the pieces spread evenly over the threads.
constexpr size_t kSignaturesPerPiece = 64;

size_t pieces_of(size_t items, size_t per_piece) { return (items + per_piece - 1) / per_piece; }

}  // namespace

BlockPrechecks::BlockPrechecks(std::span<const Block> blocks, KeccakLanes lanes)
    : blocks_(blocks), lanes_(lanes), prechecks_(blocks.size()) {
  for (size_t b = 0; b < blocks.size(); ++b) {
    prechecks_[b].signatures.resize(blocks[b].transactions.size());
    for (size_t t = 0; t < blocks[b].transactions.size(); ++t) signatures_.push_back({b, t});
  }
  header_pieces_ = pieces_of(blocks.size(), static_cast<size_t>(lanes));
  signature_pieces_ = pieces_of(signatures_.size(), kSignaturesPerPiece);
}

void BlockPrechecks::run_piece(size_t k) {
  if (k < header_pieces_) {
    const size_t n = static_cast<size_t>(lanes_);
    return hash_headers(k * n, std::min(n, blocks_.size() - k * n));
  }
  const size_t first = (k - header_pieces_) * kSignaturesPerPiece;
  check_signatures(first, std::min(kSignaturesPerPiece, signatures_.size() - first));
}

void BlockPrechecks::hash_headers(size_t first, size_t count) {
  std::vector<std::array<uint8_t, HEADER_SIZE>> headers;
  std::vector<ByteView> inputs;
  headers.reserve(count);
  for (size_t i = first; i < first + count; ++i) inputs.push_back(headers.emplace_back(blocks_[i].header_bytes()));
  std::vector<Hash32> hashes(count);
  Vozada256::hash_fast_batch(inputs, hashes, HEADER_HASH_ROUNDS, lanes_);
  for (size_t i = 0; i < count; ++i) prechecks_[first + i].header_hash = hashes[i];
}

void BlockPrechecks::check_signatures(size_t first, size_t count) {
  for (size_t i = first; i < first + count; ++i) {
    const auto [b, t] = signatures_[i];
    prechecks_[b].signatures[t] = blocks_[b].transactions[t].verify_signature();
  }
}

}  // namespace olvek::core
