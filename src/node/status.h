// The node's status: the status figures (node/status_figures.h) with the
// peer counts and the mempool's size, as the status line, "node-state.json"
// and the REST status show it, read without the chain or ledger lock.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <string>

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

}  // namespace olvek::node
