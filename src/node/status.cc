#include "node/status.h"

#include "core/bytes.h"

namespace olvek::node {

boost::asio::awaitable<NodeStatus> node_status(const OlvekNode& node) {
  NodeStatus s;
  node.peer_manager->with([&](PeerManager& peers) {
    s.peer_count = peers.peers.size();
    s.inbound_count = peers.inbound_count();
    s.outbound_count = peers.outbound_count();
  });
  s.mempool_size = (co_await node.mempool->lock_shared())->txs.size();
  s.account_count = node.cached_account_count->load();
  s.total_supply = node.cached_total_supply->load();
  s.chain_height = node.cached_height->load();
  s.difficulty = static_cast<uint32_t>(node.cached_difficulty->load());
  s.best_hash = node.best_hash_hex->with([](std::string& hex) { return hex; });
  co_return s;
}

void refresh_status_figures(const OlvekNode& node, const core::Blockchain& chain, const core::Ledger& ledger,
                            const core::Hash32& tip_hash) {
  node.cached_height->store(chain.height);
  node.cached_difficulty->store(chain.difficulty);
  node.cached_account_count->store(ledger.accounts.size());
  node.cached_total_supply->store(ledger.total_supply());
  node.best_hash_hex->with([&](std::string& hex) { hex = core::to_hex(tip_hash); });
}

}  // namespace olvek::node
