// The block template a solo miner thread hashes: what to build on and which
// pending transactions to carry.
//
// Only transactions that apply are taken, so one that cannot (a spent
// balance, a sequence gap, a double spend) never makes every found block
// fail: they are tried in sender-and-sequence order on a copy of the
// accounts they touch, after the block's reward, as block application
// will apply them. A transaction that would take the block past one peer
// message is passed over (and with it, by the sequence rule, its sender's
// later ones), so every found block can reach the peers and one large
// transaction never keeps the others out.
#pragma once

#include <cstdint>
#include <vector>

#include "core/block.h"
#include "core/ledger.h"
#include "core/transaction.h"

namespace olvek::node {
struct OlvekNode;
}

namespace olvek::cli {

struct BlockTemplate {
  uint64_t index = 0;  // the tip's index + 1
  core::Hash32 prev_hash{};
  uint32_t difficulty = 0;
  std::vector<core::Transaction> transactions;

  // The block of an attempt without its transactions: index, previous hash,
  // miner and reward set; timestamp, nonce and hash zero.
  core::Block header(const core::Hash32& miner, uint64_t reward) const;
};

// Of `pending`, the transactions that apply one after another on `ledger`
// under the live rule once `reward` is credited to `miner`, ordered by sender
// (bytes) and sequence, ties by id, passing over each that would take a
// NewBlock message of such a block past the peer message limit.
std::vector<core::Transaction> applicable_transactions(const core::Ledger& ledger,
                                                       const std::vector<const core::Transaction*>& pending,
                                                       const core::Hash32& miner, uint64_t reward);

// The template on the node's tip: the chain, ledger and mempool read locks,
// taken in that order by blocking the calling thread (never call it on a
// runtime thread). A failure to read the tip throws the chain's fixed message.
BlockTemplate fetch_block_template(const node::OlvekNode& node, const core::Hash32& miner, uint64_t reward);

}  // namespace olvek::cli
