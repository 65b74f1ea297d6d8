/*
 * Sizes the NewBlock message a block travels in. The constructor encodes a block without
 * transactions once. Each try_add then adds one transaction's encoding and a separating comma, but
 * only while the total stays within MAX_MESSAGE_SIZE.
 */
#include "node/wire/block_size.h"

#include <string>

#include "node/wire/protocol.h"

namespace olvek::node {

NewBlockSize::NewBlockSize(const core::Block& empty) {
  std::string encoded;
  Message{Message::NewBlock{empty}}.serialize(encoded);
  bytes_ = encoded.size();
}

bool NewBlockSize::try_add(const core::Transaction& tx) {
  // The first transaction adds no comma, so sizes 300 then 200 add 300 and 201. A refused
  // transaction leaves bytes_ and count_ unchanged, so a later, smaller one may still fit.
  size_t more = encoded_size(tx) + (count_ > 0 ? 1 : 0);
  if (bytes_ + more > MAX_MESSAGE_SIZE) return false;
  bytes_ += more;
  ++count_;
  return true;
}

core::Block longest_header(uint64_t reward) {
  core::Block block;
  block.index = block.timestamp = block.nonce = ~uint64_t{0};
  block.prev_hash.fill(0xff);
  block.miner.fill(0xff);
  block.hash.fill(0xff);
  block.reward = reward;
  return block;
}

size_t block_room_for_one_tx() {
  // Computed once, on the first call, from the all-ones header with the largest reward.
  static const size_t room = [] {
    std::string encoded;
    Message{Message::NewBlock{longest_header(~uint64_t{0})}}.serialize(encoded);
    return MAX_MESSAGE_SIZE - encoded.size();
  }();
  return room;
}

size_t encoded_size(const core::Transaction& tx) {
  std::string encoded;
  tx.serialize(encoded);
  return encoded.size();
}

}  // namespace olvek::node
