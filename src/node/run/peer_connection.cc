#include "node/run/peer_connection.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <algorithm>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/experimental/channel.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cerrno>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "core/version.h"
#include "node/async/as_result.h"
#include "node/async/log.h"
#include "node/peers/broadcast.h"
#include "node/peers/outbound_guard.h"
#include "node/run/message_loop.h"
#include "node/sync/peer_requests.h"
#include "node/wire/frame_io.h"

namespace olvek::node {

namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using Socket = std::shared_ptr<tcp::socket>;  // the reader's and the writer's

constexpr uint8_t PROTOCOL_VERSION = 1;
constexpr int KEEPALIVE_IDLE_SECONDS = 30;
constexpr int KEEPALIVE_INTERVAL_SECONDS = 10;

// ---- What a connection holds in the node ----

// The connection's peer-table entry (by its connection id) and its peer's
// part in the download. The connection lets go of each in its order; the
// destructor lets go of whatever is still held.
class PeerLease {
 public:
  PeerLease(OlvekNode node, SocketAddr addr, ConnectionId id) : node_(std::move(node)), addr_(addr), id_(id) {}
  PeerLease(const PeerLease&) = delete;
  PeerLease& operator=(const PeerLease&) = delete;
  ~PeerLease() {
    leave_download();
    remove_entry();
  }

  void leave_download() {
    if (std::exchange(download_left_, true)) return;
    forget_download_peer(node_, addr_);
  }
  // The entry stays, without its queue: broadcasts no longer reach the peer.
  void detach_sender() {
    node_.peer_manager->with([&](PeerManager& peers) { peers.take_sender(addr_, id_); });
  }
  void remove_entry() {
    if (std::exchange(entry_removed_, true)) return;
    node_.peer_manager->with([&](PeerManager& peers) { peers.remove_peer(addr_, id_); });
  }

 private:
  OlvekNode node_;
  SocketAddr addr_;
  ConnectionId id_;
  bool download_left_ = false;
  bool entry_removed_ = false;
};

// ---- The writer task ----

struct WriterState {
  explicit WriterState(const asio::any_io_executor& strand) : done(strand, 1) {}
  asio::experimental::channel<void(boost::system::error_code)> done;
  bool aborted = false;
};
using Writer = std::shared_ptr<WriterState>;

// Writes the queue's frames in order until the queue is closed and drained
// or a write fails. Ending drops the receiver (later sends to this peer
// fail) and shuts the sending direction (the peer reads the end).
asio::awaitable<void> write_frames(Socket socket, PeerReceiver receiver, SocketAddr addr, Writer state) {
  while (Frame frame = co_await receiver.receive()) {
    if (!co_await send_frame(*socket, frame)) {
      if (!state->aborted) log_debug("[P2P] Writer to " + to_string(addr) + " failed" + LOG_DASH + "closing");
      break;
    }
  }
  boost::system::error_code ignored;
  socket->shutdown(tcp::socket::shutdown_send, ignored);
}

Writer spawn_writer(const asio::any_io_executor& strand, Socket socket, PeerReceiver receiver, const SocketAddr& addr) {
  auto state = std::make_shared<WriterState>(strand);
  // However the writer ends (done, failed, aborted), that is all there is to know.
  asio::co_spawn(strand, write_frames(std::move(socket), std::move(receiver), addr, state),
                 [state](std::exception_ptr) { state->done.try_send(boost::system::error_code{}); });
  return state;
}

// Waits for the writer to end, at most `drain`; then aborts it: its socket
// is shut and closed, which ends a write that the peer does not read.
asio::awaitable<void> shutdown_writer(const Writer& writer, const Socket& socket, const SocketAddr& addr,
                                      std::chrono::milliseconds drain) {
  using namespace asio::experimental::awaitable_operators;
  asio::steady_timer timer(co_await asio::this_coro::executor, drain);
  auto ended = co_await (writer->done.async_receive(asio::use_awaitable) || timer.async_wait(asio::use_awaitable));
  if (ended.index() == 0) co_return;
  log_debug("[P2P] Writer to " + to_string(addr) + " stuck" + LOG_DASH + "aborting task to free FD");
  writer->aborted = true;
  boost::system::error_code ignored;
  socket->shutdown(tcp::socket::shutdown_both, ignored);
  socket->close(ignored);
}

// ---- One connection ----

// What ends the connection from any thread (its queue overflowing, an
// eviction): its socket shut both ways, on its strand, which ends the reader
// and a write the peer does not read at once. `why`, when given, is logged
// at DEBUG then.
std::function<void()> connection_ender(const asio::any_io_executor& strand, const Socket& socket, std::string why) {
  return [strand, weak = std::weak_ptr<tcp::socket>(socket), why = std::move(why)] {
    asio::post(strand, [weak, why] {
      Socket socket = weak.lock();
      if (!socket) return;
      if (!why.empty()) log_debug(why);
      boost::system::error_code ignored;
      socket->shutdown(tcp::socket::shutdown_both, ignored);
    });
  };
}

std::vector<Message> opening_messages(const OlvekNode& node, PeerDirection direction) {
  std::vector<Message> opening = {Message{Message::Hello{PROTOCOL_VERSION, node.config.port, user_agent()}},
                                  Message{Message::GetChainHeight{}}};
  if (direction == PeerDirection::Outbound) {
    opening.push_back(Message{Message::GetPeers{}});
    opening.push_back(Message{Message::GetTxHashes{}});
  }
  return opening;
}

// Everything from the queue on, for a socket with its keep-alive set: the
// message loop's error, after the clean-up.
asio::awaitable<IoError> run_connection(const OlvekNode& node, const Socket& socket, const SocketAddr& addr,
                                        ConnectionId id, PeerDirection direction, PeerLease& lease) {
  auto strand = co_await asio::this_coro::executor;
  PeerChannel channel = PeerChannel::create(
      PEER_QUEUE_BYTE_CAP, node.queue_budget,
      connection_ender(strand, socket, "[P2P] Queue to " + to_string(addr) + " over its bound" + LOG_DASH + "closing"));
  node.peer_manager->with([&](PeerManager& peers) {
    peers.set_broadcast_tx(addr, id, channel.sender, connection_ender(strand, socket, ""));
  });
  Writer writer = spawn_writer(strand, socket, std::move(channel.receiver), addr);
  for (const Message& opening : opening_messages(node, direction)) (void)send_to_peer(channel.sender, opening);

  std::optional<PeerLink> link(PeerLink{node, addr, std::move(channel.sender), std::nullopt, id});
  IoError ended;
  std::exception_ptr failure;  // a task-stopping failure still cleans up first
  try {
    ended = co_await handle_messages(*socket, *link);
  } catch (...) {
    failure = std::current_exception();
  }
  lease.leave_download();
  if (direction == PeerDirection::Outbound) {
    lease.remove_entry();
  } else {
    lease.detach_sender();
  }
  link.reset();  // the connection's own sender: the queue is closed now
  co_await shutdown_writer(writer, socket, addr, node.options->writer_drain);
  if (failure) std::rethrow_exception(failure);
  co_return ended;
}

asio::awaitable<void> run_inbound(OlvekNode node, tcp::socket accepted, SocketAddr addr, ConnectionId id) {
  PeerLease lease(node, addr, id);
  auto socket = std::make_shared<tcp::socket>(std::move(accepted));
  set_tcp_keepalive(*socket);
  IoError ended = co_await run_connection(node, socket, addr, id, PeerDirection::Inbound, lease);
  log_debug("Peer " + to_string(addr) + " disconnected: " + ended.text);
  lease.remove_entry();
}

// Opens the socket, bound to `from` unless that is the any-address, and
// connects it to `to`. No time-out but the system's own.
asio::awaitable<IoResult<void>> connect_from(tcp::socket& socket, const IpAddr& from, const SocketAddr& to) {
  tcp::endpoint remote = to_endpoint<tcp::endpoint>(to);
  boost::system::error_code ec;
  socket.open(remote.protocol(), ec);
  if (!ec && !is_unspecified(from) && from.is_v6 == to.ip.is_v6)
    socket.bind(to_endpoint<tcp::endpoint>(SocketAddr{from, 0}), ec);
  if (ec) co_return io_error_from(ec);
  auto [connect_error] = co_await socket.async_connect(remote, as_result);
  if (connect_error) co_return io_error_from(connect_error);
  co_return IoResult<void>{};
}

// Both ends on one IP (two unreadable addresses count as one) and the port
// dialled is this node's own.
bool leads_to_self(const tcp::socket& socket, const SocketAddr& dialled, uint16_t own_port) {
  auto ip_of = [](const tcp::endpoint& endpoint, const boost::system::error_code& ec) -> std::optional<IpAddr> {
    if (ec) return std::nullopt;
    std::optional<SocketAddr> addr = from_endpoint(endpoint);
    if (!addr) return std::nullopt;
    return addr->ip;
  };
  boost::system::error_code local_error, remote_error;
  tcp::endpoint local = socket.local_endpoint(local_error);
  tcp::endpoint remote = socket.remote_endpoint(remote_error);
  return ip_of(local, local_error) == ip_of(remote, remote_error) && dialled.port == own_port;
}

asio::awaitable<IoResult<void>> run_outbound(OlvekNode node, SocketAddr addr) {
  if (!names_one_host(addr))
    co_return IoError{IoError::Kind::Other, "refused to dial " + to_string(addr) + ": it names no single host"};
  if (IoResult<void> allowed = check_outbound(addr); !allowed) co_return allowed;
  std::optional<ConnectionId> id =
      node.peer_manager->with([&](PeerManager& peers) { return peers.add_peer(addr, PeerDirection::Outbound); });
  if (!id) co_return IoResult<void>{};
  PeerLease lease(node, addr, *id);

  auto socket = std::make_shared<tcp::socket>(co_await asio::this_coro::executor);
  if (IoResult<void> connected = co_await connect_from(*socket, node.options->listen_ip, addr); !connected) {
    co_return connected;
  }
  if (leads_to_self(*socket, addr, node.config.port)) {
    log_debug("[P2P] Self-connection detected to " + to_string(addr) + LOG_DASH + "disconnecting");
    lease.remove_entry();
    boost::system::error_code ignored;
    socket->close(ignored);
    co_return IoResult<void>{};
  }
  set_tcp_keepalive(*socket);
  log_info("Connected to peer " + to_string(addr));
  co_return co_await run_connection(node, socket, addr, *id, PeerDirection::Outbound, lease);
}

}  // namespace

std::string user_agent() { return "olvek/" + std::string(core::VERSION); }

void set_tcp_keepalive(tcp::socket& socket) {
  struct Option {
    int level;
    int name;
    int value;
  };
  const Option options[] = {{SOL_SOCKET, SO_KEEPALIVE, 1},
                            {IPPROTO_TCP, TCP_KEEPIDLE, KEEPALIVE_IDLE_SECONDS},
                            {IPPROTO_TCP, TCP_KEEPINTVL, KEEPALIVE_INTERVAL_SECONDS}};
  for (const Option& option : options) {
    if (::setsockopt(socket.native_handle(), option.level, option.name, &option.value, sizeof option.value) != 0) {
      log_debug("[P2P] Failed to set TCP keepalive: " + core::os_error_text(errno));
      return;
    }
  }
}

// Each connection runs on a strand of its own, which its reader, ticker and
// writer share, so that no two of them ever touch the socket at once.
asio::awaitable<void> serve_inbound(OlvekNode node, tcp::socket socket, SocketAddr addr, ConnectionId id) {
  auto strand = asio::make_strand(co_await asio::this_coro::executor);
  co_await asio::co_spawn(strand, run_inbound(std::move(node), std::move(socket), addr, id), asio::use_awaitable);
}

asio::awaitable<IoResult<void>> connect_to_peer(OlvekNode node, SocketAddr addr) {
  auto strand = asio::make_strand(co_await asio::this_coro::executor);
  co_return co_await asio::co_spawn(strand, run_outbound(std::move(node), addr), asio::use_awaitable);
}

}  // namespace olvek::node
