// The checks of a block that depend on the block alone and cost the most: its
// header hash and its transactions' signatures. A downloaded list has them
// computed ahead, in independent pieces that the node runs side by side on
// its threads (the header hashes as many at a time as the multi-lane Keccak
// has lanes), and the block checks (core/block_rules.h) take them in place of
// computing their own. The rule stays one: what is computed ahead is exactly
// what the checks would compute, and they judge it in their fixed order.
//
// The pieces go lane group by lane group (a group's header hashes, then its
// blocks' signatures), and a forged block ends the work: one whose stated
// hash is not its header hash, or misses the least difficulty its place can
// have (known before any hashing). The checks refuse it, and nothing after
// it is needed, so a forged list costs the hashing of the pieces started
// before its first forged block showed.
#pragma once

#include <atomic>
#include <cstddef>
#include <optional>
#include <span>
#include <vector>

#include "core/block.h"
#include "core/bytes.h"
#include "core/error.h"
#include "core/keccak.h"

namespace olvek::core {

struct BlockPrecheck {
  Hash32 header_hash{};                  // Block::hash_header()
  std::vector<Result<void>> signatures;  // Transaction::verify_signature() of each transaction, in order
};

// The prechecks of a list of blocks as pieces of work that may run at the
// same time on different threads.
class BlockPrechecks {
 public:
  // `blocks` must stay as they are until every piece has run. `least`, when
  // given, holds the least difficulty each block's stated hash must meet
  // (0 where none is known).
  explicit BlockPrechecks(std::span<const Block> blocks, std::span<const uint32_t> least = {},
                          KeccakLanes lanes = widest_keccak_lanes());

  size_t pieces() const { return pieces_.size(); }
  // Runs piece k < pieces() on any thread, each piece at most once. Started
  // in the order of k, any number at a time, they stop at the first forged
  // block: false when piece k was not needed, since it lies after a block
  // found forged, and then neither is any piece after it.
  bool run_piece(size_t k);

  // The first forged block, once the pieces up to it have run; its header
  // hash is computed, and the blocks after it are left unchecked.
  std::optional<size_t> first_forged() const;
  // How many header hashes the pieces computed.
  size_t headers_hashed() const { return hashed_.load(); }

  // Once the pieces have run: the precheck of blocks[i] at i (the
  // default for a block left unchecked).
  std::vector<BlockPrecheck> take() && { return std::move(prechecks_); }

 private:
  struct Piece {
    bool headers;  // the header hashes of `count` blocks, or `count` signatures
    size_t first;  // the first block, or the first signature in signatures_
    size_t count;
    size_t first_block;  // the block the piece begins in
  };
  struct SignatureAt {
    size_t block, transaction;
  };

  void hash_headers(size_t first, size_t count);
  void check_signatures(size_t first, size_t count);

  std::span<const Block> blocks_;
  KeccakLanes lanes_;
  std::vector<SignatureAt> signatures_;  // every transaction of the list, in order
  std::vector<Piece> pieces_;            // lane group after lane group
  std::vector<BlockPrecheck> prechecks_;
  std::atomic<size_t> first_forged_{SIZE_MAX};
  std::atomic<size_t> hashed_{0};
};

}  // namespace olvek::core
