#include "node/run/message_loop.h"

#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/channel.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <memory>
#include <set>
#include <string>
#include <variant>
#include <vector>

#include "core/bytes.h"
#include "node/async/log.h"
#include "node/peers/broadcast.h"
#include "node/peers/outbound_guard.h"
#include "node/run/peer_credit.h"
#include "node/sync/announcements.h"
#include "node/sync/block_sync.h"
#include "node/sync/relay.h"
#include "node/wire/frame.h"
#include "node/wire/frame_io.h"

namespace olvek::node {

namespace {

namespace asio = boost::asio;
using Steady = std::chrono::steady_clock;

// ---- The simple kinds ----

// What a handling gives the loop: true to go on, or the error it ends with.
using Outcome = IoResult<void>;

// Every kind has one handler, `on`, of one shape: the link and the body.

asio::awaitable<Outcome> on(PeerLink& link, Message::Hello hello) {
  link.node.peer_manager->with(
      [&](PeerManager& peers) { peers.update_hello(link.addr, link.id, hello.version, std::move(hello.user_agent)); });
  co_return Outcome();
}

std::vector<SocketAddr> table_addrs(const OlvekNode& node) {
  return node.peer_manager->with([](PeerManager& peers) { return peers.all_addrs(); });
}

// Learnt addresses wait in known_peers for the outbound maintainer. Those
// whose IP already has a connection are not kept, nor any that names no
// single host (port 0, an any-address, broadcast, multicast), which is never
// dialled; the set holds at most MAX_KNOWN_PEERS.
asio::awaitable<Outcome> on(PeerLink& link, Message::GetPeers) {
  co_return send_to_peer(link.reply, Message{Message::Peers{table_addrs(link.node)}});
}

asio::awaitable<Outcome> on(PeerLink& link, Message::Peers peers) {
  std::vector<SocketAddr>& addrs = peers.addrs;
  std::set<IpAddr> connected;
  for (const SocketAddr& addr : table_addrs(link.node)) connected.insert(addr.ip);
  std::erase_if(addrs, [&](const SocketAddr& addr) { return connected.contains(addr.ip) || !names_one_host(addr); });
  if (addrs.empty()) co_return Outcome();
  log_info("[P2P] Discovered " + std::to_string(addrs.size()) + " new peers from " + to_string(link.addr));
  auto known = co_await link.node.known_peers->lock();
  for (const SocketAddr& addr : addrs) {
    if (known->size() < MAX_KNOWN_PEERS || known->contains(addr)) known->insert(addr);
  }
  co_return Outcome();
}

// As many of the ids as one TxHashes frame carries, at least one. Ids are hex
// digits, which JSON writes as they are: each costs its length, two quotes
// and a comma before all but the first.
std::vector<std::string> fitting_one_frame(std::vector<std::string> ids) {
  std::string empty;
  Message{Message::TxHashes{}}.serialize(empty);
  size_t size = empty.size();
  size_t keep = 0;
  for (const std::string& id : ids) {
    size_t more = id.size() + 2 + (keep > 0 ? 1 : 0);
    if (size + more > MAX_MESSAGE_SIZE) break;
    size += more;
    ++keep;
  }
  ids.resize(std::max<size_t>(keep, std::min<size_t>(ids.size(), 1)));
  return ids;
}

asio::awaitable<Outcome> on(PeerLink& link, Message::GetTxHashes) {
  std::vector<std::string> ids = (co_await link.node.mempool->lock_shared())->tx_hashes();
  co_return send_to_peer(link.reply, Message{Message::TxHashes{fitting_one_frame(std::move(ids))}});
}

// Those the node holds pending or in its chain are not asked for: a peer
// still behind offers what this node has already seen mined.
asio::awaitable<Outcome> on(PeerLink& link, Message::TxHashes known) {
  std::vector<std::string>& hashes = known.hashes;
  {
    auto chain = co_await link.node.chain->lock_shared();
    auto pool = co_await link.node.mempool->lock_shared();
    const core::ChainIndex index = chain->index();
    std::erase_if(hashes, [&](const std::string& hash) {
      if (pool->contains(hash)) return true;
      std::optional<core::Hash32> id = core::hash32_from_hex(hash);
      return id && index.find_tx(*id).has_value();
    });
  }
  if (hashes.empty()) co_return Outcome();
  co_return send_to_peer(link.reply, Message{Message::GetTxs{std::move(hashes)}});
}

// One Tx per copy, queued under the read lock (queueing never waits), while
// the reply stays within TX_REPLY_BYTE_CAP; the known ids left over follow
// in one TxHashes, which the asking peer answers with a GetTxs for those it
// still lacks.
asio::awaitable<Outcome> on(PeerLink& link, Message::GetTxs wanted) {
  const std::vector<std::string>& hashes = wanted.hashes;
  auto pool = co_await link.node.mempool->lock_shared();
  size_t reply_bytes = 0;
  std::vector<std::string> rest;
  for (const std::string& hash : hashes) {
    auto found = pool->txs.find(hash);
    if (found == pool->txs.end()) continue;
    if (!rest.empty()) {
      rest.push_back(hash);
      continue;
    }
    IoResult<Frame> frame = encode_frame(Message{Message::Tx{found->second}});
    if (!frame) co_return frame.error();
    size_t cost = queued_cost(*frame);
    if (reply_bytes > 0 && reply_bytes + cost > TX_REPLY_BYTE_CAP) {
      rest.push_back(hash);
      continue;
    }
    reply_bytes += cost;
    if (Outcome sent = queued_or_closed(link.reply.send(std::move(frame).value())); !sent) co_return sent;
  }
  if (rest.empty()) co_return Outcome();
  co_return send_to_peer(link.reply, Message{Message::TxHashes{fitting_one_frame(std::move(rest))}});
}

asio::awaitable<Outcome> on(PeerLink& link, Message::Ping ping) {
  if (Outcome sent = send_to_peer(link.reply, Message{Message::Pong{ping.nonce}}); !sent) co_return sent;
  link.node.peer_manager->with([&](PeerManager& peers) { peers.touch(link.addr, link.id); });
  co_return Outcome();
}

asio::awaitable<Outcome> on(PeerLink& link, Message::Pong pong) {  // a stray one only touches
  link.node.peer_manager->with([&](PeerManager& peers) { peers.pong(link.addr, link.id, pong.nonce); });
  co_return Outcome();
}

asio::awaitable<Outcome> on(PeerLink& link, Message::GetChainHeight) {
  uint64_t height = (co_await link.node.chain->lock_shared())->height;
  co_return send_to_peer(link.reply, Message{Message::ChainHeight{height}});
}

// A text that is not a 32-byte hex id stands for the all-zero id.
asio::awaitable<Outcome> on(PeerLink& link, Message::GetTxStatus asked) {
  std::string& tx_hash = asked.tx_hash;
  core::Hash32 id = core::hash32_from_hex(tx_hash).value_or(core::Hash32{});
  std::optional<core::TransactionStatus> status = co_await link.node.finality_manager->get_status(id);
  Message::TxStatus reply{std::move(tx_hash), 0, false};
  if (status && status->kind == core::TransactionStatus::Kind::Pending) reply.acks = status->acks;
  if (status && status->kind == core::TransactionStatus::Kind::Finalized) {
    reply.acks = status->acks;
    reply.is_final = true;
  }
  co_return send_to_peer(link.reply, Message{std::move(reply)});
}

asio::awaitable<Outcome> on(PeerLink&, Message::TxStatus status) {
  if (!log_enabled(LogLevel::Debug)) co_return Outcome();
  log_debug("[STATUS] tx " + loggable_text(status.tx_hash, 16) + LOG_DASH + std::to_string(status.acks) +
            " ACKs, final: " + (status.is_final ? "true" : "false"));
  co_return Outcome();
}

asio::awaitable<Outcome> on(PeerLink& link, Message::Tx tx) { return handle_tx_crediting(link, std::move(tx.tx)); }

asio::awaitable<Outcome> on(PeerLink& link, Message::TxAck ack) {
  co_await handle_tx_ack(link.node, link.addr, std::move(ack.ack));
  co_return Outcome();
}

asio::awaitable<Outcome> on(PeerLink& link, Message::NewBlock announced) {
  return crediting_blocks(link, handle_new_block(link, std::move(announced.block)));
}

asio::awaitable<Outcome> on(PeerLink& link, Message::ChainHeight reported) {
  return handle_chain_height(link, reported.height);
}

asio::awaitable<Outcome> on(PeerLink& link, Message::GetBlocks range) {
  return handle_get_blocks(link, range.from, range.to);
}

asio::awaitable<Outcome> on(PeerLink& link, Message::Blocks list) {
  return crediting_blocks(link, handle_blocks(link, std::move(list.blocks)));
}

// One message, handled to its end; a Blocks list that the reader took to
// precheck as it was read comes with it.
asio::awaitable<Outcome> handle(PeerLink& link, Message message, std::shared_ptr<ListPrecheck> read_list) {
  if (read_list) return crediting_blocks(link, handle_blocks(link, std::move(read_list)));
  return std::visit([&](auto& body) { return on(link, std::move(body)); }, message.body);
}

// ---- The loop and its feeders ----

struct Tick {};
struct Received {
  IoResult<Message> message;
  std::shared_ptr<ListPrecheck> read_list;  // its Blocks list, prechecked as it was read
};
using InboxEvent = std::variant<Tick, Received>;
using Inbox = asio::experimental::channel<void(boost::system::error_code, InboxEvent)>;

// The wall clock in nanoseconds since the Unix epoch, modulo 2^64; 0 before it.
uint64_t ping_nonce(const core::Clock& clock) {
  auto since_epoch = clock.wall().time_since_epoch();
  if (since_epoch.count() < 0) return 0;
  return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(since_epoch).count());
}

// When the peer last showed it is there: a message, or bytes of one still
// arriving (a long reply on a slow link is no silence). The reader stamps
// it, the loop reads it at its ticks, both on the node's monotonic clock.
struct Activity {
  explicit Activity(const core::Clock& clock) : clock(clock) {}

  const core::Clock& clock;
  std::atomic<Steady::rep> last{clock.monotonic().time_since_epoch().count()};

  void stamp() { last.store(clock.monotonic().time_since_epoch().count(), std::memory_order_relaxed); }
  Steady::duration since() const {
    return clock.monotonic() - Steady::time_point(Steady::duration(last.load(std::memory_order_relaxed)));
  }
};

asio::awaitable<IoError> run_loop(Inbox& inbox, PeerLink& link, Activity& activity) {
  const NodeOptions& options = *link.node.options;
  for (;;) {
    InboxEvent event = co_await inbox.async_receive(asio::use_awaitable);
    if (std::holds_alternative<Tick>(event)) {
      if (activity.since() > options.idle_timeout) {
        log_debug("[P2P] Peer " + to_string(link.addr) + " idle for 120s" + LOG_DASH + "disconnecting");
        co_return IoError::timed_out("peer idle timeout");
      }
      const uint64_t nonce = ping_nonce(*options.clock);
      if (!send_to_peer(link.reply, Message{Message::Ping{nonce}})) co_return IoError::broken_pipe("ping send failed");
      link.node.peer_manager->with([&](PeerManager& peers) { peers.ping_sent(link.addr, link.id, nonce); });
      continue;
    }
    Received& received = std::get<Received>(event);
    if (!received.message) co_return received.message.error();
    activity.stamp();
    Outcome handled = co_await handle(link, std::move(received.message).value(), std::move(received.read_list));
    if (!handled) co_return handled.error();
    // The time the loop spent on the peer's message (a long reply applied
    // block by block) is not the peer's silence: no ping went out meanwhile.
    activity.stamp();
  }
}

// Waits until cancelled: what a feeder does once it has nothing more to give.
asio::awaitable<void> until_cancelled() {
  asio::steady_timer never(co_await asio::this_coro::executor, Steady::time_point::max());
  co_await never.async_wait(asio::use_awaitable);
}

// A Blocks list that answers a request of ours has its prechecks begun at
// once, while the loop may still be applying the list before it.
asio::awaitable<void> read_into(asio::ip::tcp::socket& socket, Inbox& inbox, Activity& activity, const PeerLink& link) {
  auto executor = co_await asio::this_coro::executor;
  co_await read_messages(
      socket,
      [&](IoResult<Message> received) -> asio::awaitable<bool> {
        std::shared_ptr<ListPrecheck> read_list;
        if (received) {
          if (auto* list = std::get_if<Message::Blocks>(&received.value().body)) {
            read_list = precheck_as_read(link, list->blocks, executor);
          }
        }
        // Named before the co_await: g++ 12 destroys a nested aggregate
        // temporary of a co_await expression twice.
        InboxEvent event{Received{std::move(received), std::move(read_list)}};
        co_await inbox.async_send({}, std::move(event), asio::use_awaitable);
        co_return true;
      },
      [&](size_t) { activity.stamp(); });
  co_await until_cancelled();  // the loop ends with the read's error
}

// Ticks on a fixed schedule from the loop's start; the first tick, due at
// once, is taken before the loop's first wait and so never sent. The
// schedule is the timer's own, on the system's steady clock: what a tick
// decides is read from the node's clock.
asio::awaitable<void> tick_into(Inbox& inbox, std::chrono::milliseconds period) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  for (Steady::time_point next = Steady::now() + period;; next += period) {
    timer.expires_at(next);
    co_await timer.async_wait(asio::use_awaitable);
    co_await inbox.async_send({}, InboxEvent{Tick{}}, asio::use_awaitable);
  }
}

}  // namespace

asio::awaitable<IoError> handle_messages(asio::ip::tcp::socket& socket, PeerLink& link) {
  auto executor = co_await asio::this_coro::executor;
  Inbox inbox(executor, 0);
  Activity activity(*link.node.options->clock);
  // The feeders end only when cancelled, so the loop is always first to end;
  // the group then cancels them and waits until they are gone.
  auto [order, loop_failure, ended_with, reader_failure, ticker_failure] =
      co_await asio::experimental::make_parallel_group(
          asio::co_spawn(executor, run_loop(inbox, link, activity), asio::deferred),
          asio::co_spawn(executor, read_into(socket, inbox, activity, link), asio::deferred),
          asio::co_spawn(executor, tick_into(inbox, link.node.options->ping_interval), asio::deferred))
          .async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
  const std::exception_ptr failures[] = {loop_failure, reader_failure, ticker_failure};
  if (failures[order[0]]) std::rethrow_exception(failures[order[0]]);  // what ended first
  if (loop_failure) std::rethrow_exception(loop_failure);
  co_return ended_with;
}

}  // namespace olvek::node
