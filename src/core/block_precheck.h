// The checks of a block that depend on the block alone and cost the most: its
// header hash and its transactions' signatures. A downloaded list has them
// computed ahead, in independent pieces that the node runs side by side on
// its threads (the header hashes as many at a time as the multi-lane Keccak
// has lanes), and the block checks (core/block_rules.h) take them in place of
// computing their own. The rule stays one: what is computed ahead is exactly
// what the checks would compute, and they judge it in their fixed order.
#pragma once

#include <cstddef>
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
  // `blocks` must stay as they are until every piece has run.
  explicit BlockPrechecks(std::span<const Block> blocks, KeccakLanes lanes = widest_keccak_lanes());

  size_t pieces() const { return header_pieces_ + signature_pieces_; }
  // Runs piece k < pieces(): every piece once, in any order, on any thread.
  void run_piece(size_t k);
  // Once every piece has run: the precheck of blocks[i] at i.
  std::vector<BlockPrecheck> take() && { return std::move(prechecks_); }

 private:
  struct SignatureAt {
    size_t block, transaction;
  };

  void hash_headers(size_t first, size_t count);
  void check_signatures(size_t first, size_t count);

  std::span<const Block> blocks_;
  KeccakLanes lanes_;
  std::vector<SignatureAt> signatures_;  // every transaction of the list, in order
  size_t header_pieces_, signature_pieces_;
  std::vector<BlockPrecheck> prechecks_;
};

}  // namespace olvek::core
