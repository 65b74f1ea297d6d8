/*
 * Fills the status in three separate reads, the peer counts under the peer manager's lock, the
 * mempool size under its read lock, then the shared figures, so parts may come from slightly
 * different moments.
 */
#include "node/status.h"

namespace olvek::node {

boost::asio::awaitable<NodeStatus> node_status(const OlvekNode& node) {
  NodeStatus s;
  node.peer_manager->with([&](PeerManager& peers) {
    s.peer_count = peers.peers.size();
    s.inbound_count = peers.inbound_count();
    s.outbound_count = peers.outbound_count();
  });
  s.mempool_size = (co_await node.mempool->lock_shared())->txs.size();
  StatusFigures& figures = *node.status_figures;
  s.account_count = figures.account_count.load();
  s.total_supply = figures.total_supply.load();
  s.chain_height = figures.height.load();
  s.difficulty = static_cast<uint32_t>(figures.difficulty.load());
  s.best_hash = best_hash(figures);
  co_return s;
}

}  // namespace olvek::node
