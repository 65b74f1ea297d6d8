/*
 * Each function samples a figure, awaits the peer's handling, samples again and, when the figure
 * changed, notes the take in the peer table under the peer manager's lock; the handling's own
 * result passes back unchanged.
 */
#include "node/run/peer_credit.h"

#include <string>
#include <utility>

#include "node/sync/relay.h"

namespace olvek::node {

boost::asio::awaitable<IoResult<void>> crediting_blocks(const PeerLink& link,
                                                        boost::asio::awaitable<IoResult<void>> handling) {
  const std::string before = best_hash(*link.node.status_figures);
  IoResult<void> handled = co_await std::move(handling);
  // Only the tip's hash is compared, so a handling that failed after moving the tip still credits
  // the peer.
  if (best_hash(*link.node.status_figures) != before) {
    link.node.peer_manager->with([&](PeerManager& peers) { peers.took_block(link.addr, link.id); });
  }
  co_return handled;
}

boost::asio::awaitable<IoResult<void>> handle_tx_crediting(const PeerLink& link, core::Transaction tx) {
  const std::string tx_id = tx.hash_hex();
  const bool known = (co_await link.node.mempool->lock_shared())->contains(tx_id);
  IoResult<void> handled = co_await handle_tx(link.node, link.addr, link.reply, std::move(tx));
  if (!known && (co_await link.node.mempool->lock_shared())->contains(tx_id)) {
    link.node.peer_manager->with([&](PeerManager& peers) { peers.took_tx(link.addr, link.id); });
  }
  co_return handled;
}

}  // namespace olvek::node
