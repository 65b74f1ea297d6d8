#include "node/run/node_run.h"

#include <algorithm>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cerrno>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "node/async/as_result.h"
#include "node/async/log.h"
#include "node/async/task.h"
#include "node/node.h"
#include "node/peers/discovery.h"
#include "node/peers/eviction.h"
#include "node/peers/own_addresses.h"
#include "node/peers/seeds.h"
#include "node/run/download_watch.h"
#include "node/run/peer_connection.h"
#include "node/run/peer_upkeep.h"
#include "node/sync/chain_change.h"
#include "node/sync/pending_restore.h"

namespace olvek::node {

namespace {

namespace asio = boost::asio;
using asio::ip::tcp;

IoResult<void> listen(tcp::acceptor& acceptor, const SocketAddr& at) {
  tcp::endpoint endpoint = to_endpoint<tcp::endpoint>(at);
  boost::system::error_code ec;
  acceptor.open(endpoint.protocol(), ec);
  if (!ec) acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
  if (!ec) acceptor.bind(endpoint, ec);
  if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return io_error_from(ec);
  return {};
}

asio::awaitable<void> dial_seed(OlvekNode node, SocketAddr seed) {
  IoResult<void> ended = co_await connect_to_peer(std::move(node), seed);
  if (!ended) log_warn("Failed to connect to seed " + to_string(seed) + ": " + ended.error().text);
}

// Errors that say the system is short of something for a moment: the node
// pauses and accepts again.
bool is_transient(const boost::system::error_code& ec) {
  static const int kTransient[] = {EMFILE, ENFILE, ENOBUFS, ENOMEM, ECONNABORTED};
  if (ec.category() != boost::system::system_category()) return false;
  return std::find(std::begin(kTransient), std::end(kTransient), ec.value()) != std::end(kTransient);
}

// A peer that gave up its slot to a newcomer: out of the table already, its
// connection still to be ended.
struct Eviction {
  SocketAddr addr;
  std::function<void()> end_connection;
};

// With every inbound slot held: the peer the eviction rule chooses
// (node/peers/eviction.h) leaves the table, unless the newcomer would be
// refused anyway (its IP at its limit, its address present) or every peer
// is protected.
std::optional<Eviction> make_room(PeerManager& peers, const SocketAddr& newcomer) {
  if (peers.ip_at_limit(newcomer.ip) || peers.peers.contains(newcomer)) return std::nullopt;
  std::optional<EvictionCandidate> chosen = choose_eviction(eviction_candidates(peers));
  if (!chosen) return std::nullopt;
  Eviction evicted{chosen->addr, std::move(peers.peers.at(chosen->addr).end_connection)};
  peers.remove_peer(chosen->addr, chosen->id);
  return evicted;
}

// The peer table's checks, making room when the inbound slots are full, then
// the connection's own task.
void admit(const OlvekNode& node, tcp::socket socket, const SocketAddr& addr) {
  std::optional<Eviction> evicted;
  bool allowed = node.peer_manager->with([&](PeerManager& peers) {
    if (peers.is_banned(addr.ip) || !peers.track_connection_attempt(addr.ip)) return false;
    if (peers.can_accept(PeerDirection::Inbound)) return true;
    evicted = make_room(peers, addr);
    return evicted.has_value();
  });
  if (evicted) {
    log_info("[P2P] Inbound slots full" + LOG_DASH + "evicting " + to_string(evicted->addr) + " for " +
             to_string(addr));
    evicted->end_connection();
  }
  if (!allowed) {
    log_debug("Rejecting " + to_string(addr) + ": banned, rate limited, or inbound limit reached");
    return;  // closed unspoken to
  }
  std::optional<ConnectionId> id =
      node.peer_manager->with([&](PeerManager& peers) { return peers.add_peer(addr, PeerDirection::Inbound); });
  if (!id) {
    log_debug("Rejecting " + to_string(addr) + ": per-IP limit or duplicate");
    return;
  }
  log_info("Incoming connection from " + to_string(addr));
  asio::co_spawn(socket.get_executor(), serve_inbound(node, std::move(socket), addr, *id), report_task_end);
}

asio::awaitable<IoError> accept_peers(const OlvekNode& node, tcp::acceptor& acceptor) {
  asio::steady_timer pause(acceptor.get_executor());
  for (;;) {
    auto [ec, socket] = co_await acceptor.async_accept(as_result);
    if (ec == asio::error::would_block) continue;
    if (ec && !is_transient(ec)) co_return io_error_from(ec);
    if (ec) {
      log_warn("[P2P] Accept failed: " + io_error_from(ec).text + LOG_DASH + "retrying");
      pause.expires_after(node.options->accept_retry);
      co_await pause.async_wait(as_result);
      continue;
    }
    boost::system::error_code gone;
    tcp::endpoint remote = socket.remote_endpoint(gone);
    std::optional<SocketAddr> addr = gone ? std::nullopt : from_endpoint(remote);
    if (!addr) continue;  // the peer left before it could be admitted
    admit(node, std::move(socket), *addr);
  }
}

}  // namespace

asio::awaitable<IoError> run_node(OlvekNode node) {
  (void)raise_descriptor_limit();  // every connection costs a descriptor
  auto executor = co_await asio::this_coro::executor;
  tcp::acceptor acceptor(executor);
  const SocketAddr listen_at{node.options->listen_ip, node.config.port};
  if (IoResult<void> listening = listen(acceptor, listen_at); !listening) {
    IoError error = listening.error();
    error.text = "Failed to listen for peers on " + to_string(listen_at) + ": " + error.text;
    co_return error;
  }
  // From here on the node's port is the one it listens on.
  const NodeOptions& options = *node.options;
  node.config.port = acceptor.local_endpoint().port();
  log_info("OLVEK node listening on port " + std::to_string(node.config.port));
  if (options.on_listening) options.on_listening(SocketAddr{options.listen_ip, node.config.port});

  asio::co_spawn(executor, restore_pending(node), report_task_end);
  auto own_ips = std::make_shared<const OwnIps>(own_addresses(run_hostname_i(), options.listen_ip));
  for (const SocketAddr& seed : resolve_seeds(node.config.seeds, options.builtin_seeds)) {
    if (is_this_node(*own_ips, seed, node.config.port)) continue;
    asio::co_spawn(executor, dial_seed(node, seed), report_task_end);
  }
  asio::co_spawn(executor, run_outbound_maintainer(node, own_ips), report_task_end);
  asio::co_spawn(executor, run_stale_peer_reaper(node), report_task_end);
  asio::co_spawn(executor, run_download_watch(node), report_task_end);
  if (node.config.discovery) asio::co_spawn(executor, run_discovery_task(node.config.port), report_task_end);
  co_return co_await accept_peers(node, acceptor);
}

void save_for_stop(const OlvekNode& node) {
  save_ledger(node);
  if (node.ledger_saver) node.ledger_saver->wait();
  if (node.pending_saver) node.pending_saver->save();
}

}  // namespace olvek::node
