// What a block's transactions may take of the one NewBlock message a found
// block travels in: the block template fills a block within it, and
// admission refuses a transaction that no block could carry.
#pragma once

#include <cstddef>
#include <cstdint>

#include "core/block.h"
#include "core/transaction.h"

namespace olvek::node {

// The encoded size of a NewBlock message carrying a block, from the size
// without transactions plus each transaction's and a comma between them.
class NewBlockSize {
 public:
  explicit NewBlockSize(const core::Block& empty);

  // Adds tx unless the message would then exceed the peer message limit.
  bool try_add(const core::Transaction& tx);

 private:
  size_t bytes_ = 0;
  size_t count_ = 0;
};

// A block without transactions whose header fields take the most digits
// their JSON form can have: every found block's is at most this long.
core::Block longest_header(uint64_t reward);

// What a block leaves for one transaction's own encoding (the object form
// the node writes, core::Transaction::serialize): the peer message limit
// less a NewBlock message around the longest header with the largest
// reward. A transaction within it fits a Tx message as well.
size_t block_room_for_one_tx();

// The length of tx's own encoding.
size_t encoded_size(const core::Transaction& tx);

}  // namespace olvek::node
