// The node's status figures: copies of the chain's and ledger's figures kept
// in the handle, so the status line, "node-state.json" and the REST status
// read them without waiting for the chain or ledger lock.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <string>

#include "core/blockchain.h"
#include "core/hash.h"
#include "core/ledger.h"
#include "node/node.h"

namespace olvek::node {

// The node's figures at one moment, taken without the chain or ledger lock.
struct NodeStatus {
  uint64_t chain_height = 0;
  std::string best_hash;  // 64 lower-case hex digits
  uint32_t difficulty = 0;
  uint64_t peer_count = 0;
  uint64_t inbound_count = 0;
  uint64_t outbound_count = 0;
  uint64_t mempool_size = 0;
  uint64_t account_count = 0;
  uint64_t total_supply = 0;
};

// The status figures, the peer counts and the mempool's size (under its read
// lock).
boost::asio::awaitable<NodeStatus> node_status(const OlvekNode& node);

// Copies the chain's height and difficulty, the ledger's account count and
// total supply, and the tip's hash into the status figures. Every path that
// applies or reverts blocks calls it while it still holds both locks, so
// two appliers can never leave an older tip's hash behind.
void refresh_status_figures(const OlvekNode& node, const core::Blockchain& chain, const core::Ledger& ledger,
                            const core::Hash32& tip_hash);

}  // namespace olvek::node
