// The download slot: at most one peer at a time serves the node's chain
// download (`ibd_peer`), and its replies are taken only as answers to the
// one request this node has outstanding with it. A holder that lets its
// request go unanswered past the reply time-out loses the slot to the next
// peer that wants it. A resync from the genesis block downloads the
// peer's chain beside the local one, as a branch that replaces the local
// chain in one step once it is checked and longer.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>

#include "core/branch.h"
#include "node/wire/socket_addr.h"

namespace olvek::node {

// A GetBlocks this node sent to the slot holder.
struct BlockRequest {
  SocketAddr peer;
  uint64_t from = 0;
  uint64_t to = 0;
  std::chrono::steady_clock::time_point deadline{};
  // For a look below the local tip for the fork point: the highest block
  // the peer's earlier list showed, which the answer may not reach.
  uint64_t shown_tip = 0;
};

struct DownloadState {
  std::optional<BlockRequest> request;
  // The peer's chain from the fork point (height 0 for a full resync),
  // checked so far, while it is not yet longer than ours.
  std::optional<core::Branch> resync;
};

}  // namespace olvek::node
