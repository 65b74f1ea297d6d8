/*
 * Builds the next block's template for a miner. fetch_block_template reads the chain tip,
 * difficulty, ledger and mempool under shared locks. applicable_transactions sorts the pending
 * transactions by sender and sequence, then asks the ledger which of them apply in that order
 * after crediting the miner's reward, with a block-size check each candidate must pass.
 */
#include "cli/block_template.h"

#include <algorithm>
#include <string>
#include <tuple>

#include "node/node.h"
#include "node/wire/block_size.h"

namespace olvek::cli {

namespace {

// Groups transactions by sender and orders each sender's by sequence, comparing the pair
// lexicographically.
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
  // Sorts a copy, so the caller's list keeps its order.
  std::vector<const core::Transaction*> ordered = pending;
  std::sort(ordered.begin(), ordered.end(), sender_and_sequence_order);
  // The size count starts from the longest header for this reward; try_add then decides whether
  // each candidate still fits.
  node::NewBlockSize size(node::longest_header(reward));
  std::vector<core::Transaction> taken;
  for (const core::Transaction* tx :
       ledger.applicable_in_order(ordered, core::Ledger::Credit{miner, reward},
                                  [&](const core::Transaction& next) { return size.try_add(next); })) {
    taken.push_back(*tx);
  }
  return taken;
}

BlockTemplate fetch_block_template(const node::OlvekNode& node, const core::Hash32& miner, uint64_t reward) {
  // Chain, ledger and mempool are locked together, in that order, so the tip, the difficulty and
  // the chosen transactions come from one view.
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
