/*
 * Runs two endless loops, each waiting on a steady timer before every pass. The maintainer gathers
 * candidates from the seeds and known_peers, drops those whose IP is already connected or that
 * point at this node, and spawns one detached dial per candidate while the peer manager still
 * reports outbound room. The reaper collects peers idle past stale_after in one locked call and
 * removes them in a second.
 */
#include "node/run/peer_upkeep.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <string>
#include <utility>
#include <vector>

#include "node/async/log.h"
#include "node/async/task.h"
#include "node/peers/seeds.h"
#include "node/run/peer_connection.h"

namespace olvek::node {

namespace {

namespace asio = boost::asio;

asio::awaitable<void> pause(std::chrono::milliseconds period) {
  asio::steady_timer timer(co_await asio::this_coro::executor, period);
  co_await timer.async_wait(asio::use_awaitable);
}

asio::awaitable<void> dial(OlvekNode node, SocketAddr candidate) {
  IoResult<void> ended = co_await connect_to_peer(std::move(node), candidate);
  if (!ended) log_debug("[P2P] Connect to " + to_string(candidate) + " failed: " + ended.error().text);
}

bool has_outbound_room(const OlvekNode& node) {
  return node.peer_manager->with([](PeerManager& peers) { return peers.can_accept(PeerDirection::Outbound); });
}

asio::awaitable<void> maintain_once(const OlvekNode& node, const OwnIps& own_ips) {
  // Count and room come from one locked call, so they describe the same moment.
  auto [outbound, room] = node.peer_manager->with([](PeerManager& peers) {
    return std::pair{peers.outbound_count(), peers.can_accept(PeerDirection::Outbound)};
  });
  if (!room) co_return;  // known_peers keeps what it holds

  std::vector<SocketAddr> candidates;
  // Example: with 1 outbound peer the seeds are resolved and placed first; with 2 or more only
  // known_peers supplies candidates.
  if (outbound < SEED_THRESHOLD) candidates = resolve_seeds(node.config.seeds, node.options->builtin_seeds);
  {
    auto known = co_await node.known_peers->lock();
    candidates.insert(candidates.end(), known->begin(), known->end());
    // Emptied before filtering and dialling, so addresses filtered out, or left over when room
    // runs out, are not kept for the next pass.
    known->clear();
  }
  OwnIps connected;
  for (const SocketAddr& addr : node.peer_manager->with([](PeerManager& peers) { return peers.all_addrs(); })) {
    // Collected by IP alone, so another port on an already connected host is skipped too.
    connected.insert(addr.ip);
  }
  std::erase_if(candidates, [&](const SocketAddr& candidate) {
    return connected.contains(candidate.ip) || is_this_node(own_ips, candidate, node.config.port);
  });
  if (candidates.empty()) co_return;

  log_info("[P2P] " + std::to_string(outbound) + " outbound peers" + LOG_DASH + "trying " +
           std::to_string(candidates.size()) + " candidates");
  auto executor = co_await asio::this_coro::executor;
  for (const SocketAddr& candidate : candidates) {
    // The dials started in this pass do not count yet; add_peer is the last word.
    if (!has_outbound_room(node)) break;
    asio::co_spawn(executor, dial(node, candidate), report_task_end);
  }
}

void reap_once(const OlvekNode& node) {
  std::vector<SocketAddr> stale = node.peer_manager->with([&](PeerManager& peers) {
    std::vector<SocketAddr> out;
    Instant now = peers.clock->monotonic();
    for (const PeerInfo* peer : peers.all_peers()) {
      if (now - peer->last_seen > node.options->stale_after) out.push_back(peer->addr);
    }
    return out;
  });
  if (stale.empty()) return;
  log_info("[P2P] Reaping " + std::to_string(stale.size()) + " stale peers (no activity for 5min)");
  node.peer_manager->with([&](PeerManager& peers) {
    for (const SocketAddr& addr : stale) {
      auto found = peers.peers.find(addr);
      if (found == peers.peers.end()) continue;  // gone meanwhile
      ConnectionId id = found->second.connection_id;
      peers.take_sender(addr, id);  // dropped here: broadcasts stop reaching it
      peers.remove_peer(addr, id);
    }
  });
}

}  // namespace

// Both must match: this node's IP with another port is taken as a different node and stays a
// candidate.
bool is_this_node(const OwnIps& own_ips, const SocketAddr& addr, uint16_t own_port) {
  return addr.port == own_port && own_ips.contains(addr.ip);
}

asio::awaitable<void> run_outbound_maintainer(OlvekNode node, std::shared_ptr<const OwnIps> own_ips) {
  for (;;) {
    // The pause comes first, so the first pass runs one upkeep_pause after start.
    co_await pause(node.options->upkeep_pause);
    co_await maintain_once(node, *own_ips);
  }
}

asio::awaitable<void> run_stale_peer_reaper(OlvekNode node) {
  for (;;) {
    co_await pause(node.options->upkeep_pause);
    reap_once(node);
  }
}

}  // namespace olvek::node
