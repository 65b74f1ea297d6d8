/*
 * Keeps the node's peer records keyed by socket address, together with per-IP connection counts,
 * ban start times and recent connection attempts, all dated by the injected clock's monotonic
 * time. add_peer runs the admission checks and hands out a fresh connection id. Every later
 * per-connection call goes through own_record, which must match both address and id, so an ended
 * connection cannot alter or remove a record that a newer connection now holds. remove_peer keeps
 * connections_per_ip in step with peers, and broadcast only pushes frames onto each attached
 * sender's queue.
 */
#include "node/peers/peer_table.h"

#include <algorithm>

#include "node/async/log.h"

namespace olvek::node {

namespace {

// Scans every record, so each count costs time linear in the table size; can_accept and both count
// accessors pay this cost.
size_t count_direction(const std::unordered_map<SocketAddr, PeerInfo>& peers, PeerDirection direction) {
  return static_cast<size_t>(std::count_if(peers.begin(), peers.end(),
                                           [&](const auto& entry) { return entry.second.direction == direction; }));
}

}  // namespace

const char* to_string(PeerDirection direction) { return direction == PeerDirection::Inbound ? "Inbound" : "Outbound"; }

PeerManager::PeerManager(std::shared_ptr<const core::Clock> clock, size_t max_inbound_peers)
    : clock(std::move(clock)), max_inbound(max_inbound_peers) {}

bool PeerManager::is_banned(const IpAddr& ip) {
  auto ban = bans.find(ip);
  if (ban == bans.end()) return false;
  // Bans are dropped lazily: an expired entry stays until the next lookup of that IP erases it
  // here. For example, a ban set at t=100 s holds through t=3699 s and is dropped at t=3700 s.
  if (clock->monotonic() - ban->second < BAN_DURATION) return true;
  bans.erase(ban);
  return false;
}

bool PeerManager::track_connection_attempt(const IpAddr& ip) {
  Instant now = clock->monotonic();
  std::vector<Instant>& attempts = connection_attempts[ip];
  // Attempts a full window old or older are dropped before counting, so only those within the last
  // 60 seconds count.
  std::erase_if(attempts, [&](Instant at) { return now - at >= RATE_LIMIT_WINDOW; });
  size_t earlier = attempts.size();
  attempts.push_back(now);
  // earlier counts the attempts before this one. With 10 already in the window, earlier is 10, so
  // the attempt is refused and the message reports 11. The refused attempt is still recorded, so
  // continued attempts keep the window full.
  if (earlier < RATE_LIMIT_ATTEMPTS) return true;
  ban(ip, "Rate limit exceeded from " + to_string(ip) + " (" + std::to_string(earlier + 1) + " attempts/min)");
  return false;
}

void PeerManager::ban(const IpAddr& ip, const std::string& why) {
  log_warn("[P2P] " + why + " \xE2\x80\x94 banning 1h");
  // Overwriting the start time means a second ban restarts the full hour rather than adding to the
  // first.
  bans[ip] = clock->monotonic();
}

bool PeerManager::can_accept(PeerDirection direction) const {
  // Outbound uses the fixed constant, while inbound uses the limit given to the constructor.
  size_t limit = direction == PeerDirection::Outbound ? MAX_OUTBOUND_PEERS : max_inbound;
  return count_direction(peers, direction) < limit;
}

bool PeerManager::ip_at_limit(const IpAddr& ip) const {
  auto per_ip = connections_per_ip.find(ip);
  return per_ip != connections_per_ip.end() && per_ip->second >= MAX_CONNECTIONS_PER_IP;
}

std::optional<ConnectionId> PeerManager::add_peer(const SocketAddr& addr, PeerDirection direction) {
  IpAddr ip = addr.ip;
  // is_banned may erase an expired ban as a side effect, so even a refused add can change bans.
  if (is_banned(ip)) return std::nullopt;
  if (ip_at_limit(ip)) return std::nullopt;
  // An address already present is refused rather than replaced, so a new connection from it waits
  // until remove_peer runs with the old id.
  if (peers.contains(addr)) return std::nullopt;
  if (!can_accept(direction)) return std::nullopt;
  Instant now = clock->monotonic();
  PeerInfo record;
  record.addr = addr;
  record.direction = direction;
  // Pre-increment makes the first id 1, so the record default of 0 never names a live connection.
  record.connection_id = ++last_connection_id;
  record.connected_at = now;
  record.last_seen = now;
  peers.emplace(addr, std::move(record));
  // operator[] creates the entry at 0 and then increments it, so an entry exists only while its
  // count is above 0.
  ++connections_per_ip[ip];
  return last_connection_id;
}

PeerInfo* PeerManager::own_record(const SocketAddr& addr, ConnectionId id) {
  auto found = peers.find(addr);
  // Both key and id must match; an address whose record now belongs to a newer connection gives
  // null.
  if (found == peers.end() || found->second.connection_id != id) return nullptr;
  return &found->second;
}

void PeerManager::remove_peer(const SocketAddr& addr, ConnectionId id) {
  // Without the id match, a late removal from an ended connection would erase its successor's
  // record and lower the IP count.
  if (own_record(addr, id) == nullptr) return;
  peers.erase(addr);
  auto per_ip = connections_per_ip.find(addr.ip);
  if (per_ip == connections_per_ip.end()) return;
  // The entry is erased at 1 instead of being decremented to 0. For example, two connections from
  // one IP go from 2 to 1 on the first removal, and the second removal erases the entry.
  if (per_ip->second <= 1) {
    connections_per_ip.erase(per_ip);
  } else {
    --per_ip->second;
  }
}

void PeerManager::update_hello(const SocketAddr& addr, ConnectionId id, uint8_t version, std::string user_agent) {
  PeerInfo* record = own_record(addr, id);
  if (record == nullptr) return;
  record->version = version;
  record->user_agent = std::move(user_agent);
  record->last_seen = clock->monotonic();
}

void PeerManager::touch(const SocketAddr& addr, ConnectionId id) {
  if (PeerInfo* record = own_record(addr, id)) record->last_seen = clock->monotonic();
}

void PeerManager::set_broadcast_tx(const SocketAddr& addr, ConnectionId id, PeerSender sender,
                                   std::function<void()> end_connection) {
  PeerInfo* record = own_record(addr, id);
  if (record == nullptr) return;
  record->sender = std::move(sender);
  record->end_connection = std::move(end_connection);
}

void PeerManager::ping_sent(const SocketAddr& addr, ConnectionId id, uint64_t nonce) {
  if (PeerInfo* record = own_record(addr, id)) record->ping = PeerInfo::Ping{nonce, clock->monotonic()};
}

void PeerManager::pong(const SocketAddr& addr, ConnectionId id, uint64_t nonce) {
  PeerInfo* record = own_record(addr, id);
  if (record == nullptr) return;
  record->last_seen = clock->monotonic();
  // last_seen is refreshed even for a stale or unknown nonce. Only a matching nonce yields a round
  // trip, measured from the ping's send time to this same last_seen reading.
  if (!record->ping || record->ping->nonce != nonce) return;
  Instant::duration round_trip = record->last_seen - record->ping->sent;
  // min_ping only decreases; round trips of 80 ms, then 50 ms, then 70 ms leave 50 ms.
  if (!record->min_ping || round_trip < *record->min_ping) record->min_ping = round_trip;
  // Clearing the ping means a repeated pong with the same nonce cannot give a second sample.
  record->ping.reset();
}

void PeerManager::took_block(const SocketAddr& addr, ConnectionId id) {
  if (PeerInfo* record = own_record(addr, id)) record->last_block = clock->monotonic();
}

void PeerManager::took_tx(const SocketAddr& addr, ConnectionId id) {
  if (PeerInfo* record = own_record(addr, id)) record->last_tx = clock->monotonic();
}

std::optional<PeerSender> PeerManager::take_sender(const SocketAddr& addr, ConnectionId id) {
  PeerInfo* record = own_record(addr, id);
  if (record == nullptr) return std::nullopt;
  // Leaves the record with no sender, so later broadcasts skip this peer.
  return std::exchange(record->sender, std::nullopt);
}

size_t PeerManager::inbound_count() const { return count_direction(peers, PeerDirection::Inbound); }

size_t PeerManager::outbound_count() const { return count_direction(peers, PeerDirection::Outbound); }

std::vector<SocketAddr> PeerManager::all_addrs() const {
  std::vector<SocketAddr> out;
  out.reserve(peers.size());
  for (const auto& [addr, record] : peers) out.push_back(addr);
  return out;
}

std::vector<const PeerInfo*> PeerManager::all_peers() const {
  std::vector<const PeerInfo*> out;
  out.reserve(peers.size());
  // Pointers into unordered_map elements survive rehashing but not the erasure of their record.
  for (const auto& [addr, record] : peers) out.push_back(&record);
  return out;
}

void PeerManager::broadcast(const Frame& frame, const std::optional<SocketAddr>& except) const {
  for (const auto& [addr, record] : peers) {
    // Records with no sender, because none was attached yet or take_sender removed it, are
    // skipped, as is the excepted address.
    if (!record.sender || (except && *except == addr)) continue;
    record.sender->send(frame);  // a closed queue is that peer's loss alone
  }
}

}  // namespace olvek::node
