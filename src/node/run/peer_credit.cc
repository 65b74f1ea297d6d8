#include "node/run/peer_credit.h"

#include <string>
#include <utility>

#include "node/sync/relay.h"

namespace olvek::node {

namespace {

std::string tip_hash_now(const OlvekNode& node) {
  return node.best_hash_hex->with([](const std::string& hash) { return hash; });
}

}  // namespace

boost::asio::awaitable<bool> crediting_blocks(const BlockPeer& link, ConnectionId id,
                                              boost::asio::awaitable<bool> handling) {
  const std::string before = tip_hash_now(link.node);
  bool queued = co_await std::move(handling);
  if (tip_hash_now(link.node) != before) {
    link.node.peer_manager->with([&](PeerManager& peers) { peers.took_block(link.addr, id); });
  }
  co_return queued;
}

boost::asio::awaitable<IoResult<void>> handle_tx_crediting(const BlockPeer& link, ConnectionId id,
                                                           core::Transaction tx) {
  const std::string tx_id = tx.hash_hex();
  const bool known = (co_await link.node.mempool->lock_shared())->contains(tx_id);
  IoResult<void> handled = co_await handle_tx(link.node, link.addr, link.reply, std::move(tx));
  if (!known && (co_await link.node.mempool->lock_shared())->contains(tx_id)) {
    link.node.peer_manager->with([&](PeerManager& peers) { peers.took_tx(link.addr, id); });
  }
  co_return handled;
}

}  // namespace olvek::node
