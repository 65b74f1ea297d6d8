#include "cli/block_template.h"

#include <algorithm>
#include <string>
#include <tuple>

#include "node/node.h"
#include "node/wire/protocol.h"

namespace olvek::cli {

namespace {

// The encoded size of a NewBlock message carrying the block, from the size
// without transactions plus each transaction's and a comma between them.
class NewBlockSize {
 public:
  explicit NewBlockSize(const core::Block& empty) {
    std::string encoded;
    node::Message{node::Message::NewBlock{empty}}.serialize(encoded);
    bytes_ = encoded.size();
  }

  // Adds tx unless the message would then exceed the peer message limit.
  bool try_add(const core::Transaction& tx) {
    std::string encoded;
    tx.serialize(encoded);
    size_t more = encoded.size() + (count_ > 0 ? 1 : 0);
    if (bytes_ + more > node::MAX_MESSAGE_SIZE) return false;
    bytes_ += more;
    ++count_;
    return true;
  }

 private:
  size_t bytes_ = 0;
  size_t count_ = 0;
};

// A block without transactions whose header fields take the most digits
// their JSON form can have: every found block's is at most this long.
core::Block longest_header(uint64_t reward) {
  core::Block block;
  block.index = block.timestamp = block.nonce = ~uint64_t{0};
  block.prev_hash.fill(0xff);
  block.miner.fill(0xff);
  block.hash.fill(0xff);
  block.reward = reward;
  return block;
}

bool sender_and_sequence_order(const core::Transaction* a, const core::Transaction* b) {
  auto key = [](const core::Transaction* tx) { return std::tie(tx->sender, tx->sequence); };
  if (key(a) != key(b)) return key(a) < key(b);
  return a->hash() < b->hash();  // one of a double spend, always the same
}

}  // namespace

core::Block BlockTemplate::header(const core::Hash32& miner, uint64_t reward) const {
  core::Block block;
  block.index = index;
  block.prev_hash = prev_hash;
  block.miner = miner;
  block.reward = reward;
  return block;
}

std::vector<core::Transaction> applicable_transactions(const core::Ledger& ledger,
                                                       const std::vector<const core::Transaction*>& pending,
                                                       const core::Hash32& miner, uint64_t reward) {
  std::vector<const core::Transaction*> ordered = pending;
  std::sort(ordered.begin(), ordered.end(), sender_and_sequence_order);
  NewBlockSize size(longest_header(reward));
  std::vector<core::Transaction> taken;
  for (const core::Transaction* tx : ledger.applicable_in_order(ordered, core::Ledger::Credit{miner, reward})) {
    if (!size.try_add(*tx)) break;
    taken.push_back(*tx);
  }
  return taken;
}

BlockTemplate fetch_block_template(const node::OlvekNode& node, const core::Hash32& miner, uint64_t reward) {
  auto chain = node.chain->lock_shared_blocking();
  auto ledger = node.ledger->lock_shared_blocking();
  auto mempool = node.mempool->lock_shared_blocking();
  const core::Block tip = chain->tip();
  BlockTemplate t;
  t.index = tip.index + 1;
  t.prev_hash = tip.hash;
  t.difficulty = chain->difficulty;
  t.transactions = applicable_transactions(*ledger, mempool->all_txs(), miner, reward);
  return t;
}

}  // namespace olvek::cli
