// Tests of the running node over real TCP on 127.0.0.0/8:
//
//  - RunningNode: a node run by a runtime of its own (several threads), on
//    its own 127.0.0.N, with the test difficulty, no built-in seeds and the
//    periods a test gives, on a temporary store or a data directory; dropped
//    with the test.
//  - WirePeer: the other end of one connection, scripted by the test. It
//    sends frames and reads them one by one, recording what it read; every
//    read gives up after a generous guard so that a broken node fails the
//    test instead of hanging it.
//  - CapturedLog: the node's lines at DEBUG and above, as the test saw them.
#pragma once

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "core/chain_testing.h"
#include "core/eventually.h"
#include "node/async/log.h"
#include "node/node.h"
#include "node/run/node_run.h"
#include "node/wire/frame.h"
#include "node/wire/protocol.h"
#include "node/wire/socket_addr.h"

namespace olvek::node::testing {

namespace asio = boost::asio;
using asio::ip::tcp;

inline IpAddr loopback(uint8_t n) { return IpAddr::v4({127, 0, 0, n}); }

using core::testing::eventually;

// Options with short periods; each test shortens what it looks at further.
inline NodeOptions test_options(const std::filesystem::path& temp_dir, uint8_t host) {
  NodeOptions options;
  options.chain_params = core::ChainParams::testing();
  options.temp_dir = temp_dir;
  options.builtin_seeds.clear();
  options.listen_ip = loopback(host);
  options.ping_interval = std::chrono::hours(1);
  options.idle_timeout = std::chrono::hours(2);
  options.upkeep_pause = std::chrono::hours(1);
  options.stale_after = std::chrono::hours(2);
  options.writer_drain = std::chrono::milliseconds(500);
  return options;
}

class RunningNode {
 public:
  // Starts run_node and waits until it listens (or has failed).
  explicit RunningNode(NodeOptions options, std::vector<SocketAddr> seeds = {}, uint16_t port = 0,
                       std::optional<std::filesystem::path> data_dir = std::nullopt) {
    // Shared with run()'s completion, which may come long after.
    auto listening = std::make_shared<std::promise<SocketAddr>>();
    options.on_listening = [listening](const SocketAddr& at) { listening->set_value(at); };
    NodeConfig config;
    config.seeds = std::move(seeds);
    config.port = port;
    config.discovery = false;
    config.data_dir = std::move(data_dir);
    ::testing::internal::CaptureStderr();  // the chain core's notices
    node_ = OlvekNode::create(config, std::move(options));
    ::testing::internal::GetCapturedStderr();
    auto ended = std::make_shared<std::promise<IoError>>();
    ended_ = ended->get_future();
    asio::co_spawn(ctx_, run_node(node_), [ended, listening](std::exception_ptr, IoError error) {
      const std::string text = error.text;
      ended->set_value(std::move(error));
      try {
        listening->set_exception(std::make_exception_ptr(std::runtime_error("run_node ended: " + text)));
      } catch (const std::future_error&) {
      }
    });
    for (int i = 0; i < 3; ++i) threads_.emplace_back([this] { ctx_.run(); });
    try {
      addr_ = listening->get_future().get();
      node_.config.port = addr_.port;
    } catch (const std::runtime_error&) {
    }
  }
  RunningNode(const RunningNode&) = delete;
  RunningNode& operator=(const RunningNode&) = delete;
  ~RunningNode() {
    work_.reset();
    ctx_.stop();
    for (std::thread& t : threads_) t.join();
  }

  const OlvekNode& node() const { return node_; }
  const SocketAddr& addr() const { return addr_; }
  asio::io_context& runtime() { return ctx_; }
  // What run_node ended with; only for a node that failed to start.
  IoError ended() { return ended_.get(); }

  std::vector<SocketAddr> peer_addrs() const {
    return node_.peer_manager->with([](PeerManager& peers) { return peers.all_addrs(); });
  }
  size_t outbound_count() const {
    return node_.peer_manager->with([](PeerManager& peers) { return peers.outbound_count(); });
  }

 private:
  asio::io_context ctx_;
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work_{ctx_.get_executor()};
  std::vector<std::thread> threads_;
  OlvekNode node_;
  SocketAddr addr_;
  std::future<IoError> ended_;
};

class WirePeer {
 public:
  // Connects from `from` (port chosen by the system) to `to`. A small
  // receive buffer, when asked for, lets the node's writer get stuck soon.
  static WirePeer connect(const IpAddr& from, const SocketAddr& to, std::optional<int> receive_buffer = {}) {
    WirePeer peer = bound(from, receive_buffer);
    peer.connect_to(to);
    return peer;
  }
  // A peer whose socket is open and bound but not yet connected: connecting
  // it later takes no descriptor.
  static WirePeer bound(const IpAddr& from, std::optional<int> receive_buffer = {}) {
    WirePeer peer;
    peer.socket_.open(tcp::v4());
    if (receive_buffer) peer.socket_.set_option(asio::socket_base::receive_buffer_size(*receive_buffer));
    peer.socket_.bind(to_endpoint<tcp::endpoint>(SocketAddr{from, 0}));
    return peer;
  }
  void connect_to(const SocketAddr& to) { socket_.connect(to_endpoint<tcp::endpoint>(to)); }
  // The connection a node makes to `listener`.
  static WirePeer accept(tcp::acceptor& listener) {
    WirePeer peer;
    listener.accept(peer.socket_);
    return peer;
  }

  SocketAddr local_addr() const { return *from_endpoint(socket_.local_endpoint()); }

  void send(const Message& message) { send_raw(encode_frame(message).value()); }
  void send_raw(const Frame& frame) { send_bytes(bytes_of(frame)); }
  void send_bytes(std::string_view bytes) { ASSERT_TRUE(write_all(bytes)) << "send: " << std::strerror(errno); }
  // Sends as send() does, without failing the test when the node has ended
  // the connection: false then.
  bool try_send(const Message& message) { return write_all(bytes_of(encode_frame(message).value())); }

  // The next message the node sent; nothing once the node closed its side
  // (or the guard ran out, which fails the test).
  std::optional<Message> next() {
    std::array<uint8_t, 4> prefix;
    if (!read_exact(prefix.data(), prefix.size())) return std::nullopt;
    size_t length = size_t{prefix[0]} << 24 | size_t{prefix[1]} << 16 | size_t{prefix[2]} << 8 | prefix[3];
    std::string body(length, '\0');
    if (!read_exact(body.data(), body.size())) return std::nullopt;
    core::Result<Message> message = Message::deserialize(core::as_bytes(body));
    EXPECT_TRUE(message) << body;
    if (!message) return std::nullopt;
    received.push_back(*message);
    return *message;
  }
  // The kind of the next message; nothing as next() gives nothing.
  std::optional<Message::Kind> next_kind() {
    std::optional<Message> m = next();
    if (!m) return std::nullopt;
    return m->kind();
  }
  // The next message that is not a Ping from the node's ticker.
  std::optional<Message> next_not_ping() {
    for (;;) {
      std::optional<Message> m = next();
      if (!m || m->kind() != Message::Kind::Ping) return m;
    }
  }
  void close() { socket_.close(); }
  // Ends the connection both ways; a read waiting in another thread sees
  // the end.
  void shutdown() { ::shutdown(socket_.native_handle(), SHUT_RDWR); }

  std::vector<Message> received;

 private:
  WirePeer() : io_(std::make_unique<asio::io_context>()), socket_(*io_) {}

  static std::string_view bytes_of(const Frame& frame) {
    return {reinterpret_cast<const char*>(frame.bytes().data()), frame.bytes().size()};
  }
  bool write_all(std::string_view bytes) {
    while (!bytes.empty()) {
      ssize_t n = ::send(socket_.native_handle(), bytes.data(), bytes.size(), MSG_NOSIGNAL);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return false;
      bytes.remove_prefix(static_cast<size_t>(n));
    }
    return true;
  }

  // Fills `size` bytes at `into`. False at the end of the stream or when the
  // node reset the connection; any other error, or nothing for the whole
  // guard, fails the test. A read that a signal interrupted is simply
  // retried (blocking reads here do get EINTR now and then).
  bool read_exact(void* into, size_t size) {
    auto give_up = std::chrono::steady_clock::now() + READ_GUARD;
    char* at = static_cast<char*>(into);
    for (size_t have = 0; have < size;) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(give_up - std::chrono::steady_clock::now());
      if (left.count() <= 0) {
        ADD_FAILURE() << "nothing from the node for " << READ_GUARD.count() << " s";
        return false;
      }
      pollfd ready{socket_.native_handle(), POLLIN, 0};
      if (::poll(&ready, 1, static_cast<int>(left.count())) <= 0) continue;  // interrupted, or the guard is up
      ssize_t n = ::recv(socket_.native_handle(), at + have, size - have, 0);
      if (n > 0) {
        have += static_cast<size_t>(n);
      } else if (n == 0 || errno == ECONNRESET) {
        return false;
      } else if (errno != EINTR && errno != EAGAIN) {
        ADD_FAILURE() << "read: " << std::strerror(errno);
        return false;
      }
    }
    return true;
  }

  static constexpr std::chrono::seconds READ_GUARD{30};

  std::unique_ptr<asio::io_context> io_;  // where the socket lives; it does no asynchronous work
  tcp::socket socket_;
};

// The node's log lines, DEBUG included, while it lives: standard output goes
// to a file the test can read at any moment.
class CapturedLog {
 public:
  CapturedLog() {
    std::fflush(stdout);
    char pattern[] = "/tmp/olvek-log-XXXXXX";
    file_ = ::mkstemp(pattern);
    ::unlink(pattern);
    saved_ = ::dup(STDOUT_FILENO);
    ::dup2(file_, STDOUT_FILENO);
    set_log_level(LogLevel::Debug);
  }
  CapturedLog(const CapturedLog&) = delete;
  CapturedLog& operator=(const CapturedLog&) = delete;
  // A failed test shows what was captured, its own failure messages too.
  ~CapturedLog() {
    set_log_level(LogLevel::Info);
    std::fflush(stdout);
    ::dup2(saved_, STDOUT_FILENO);
    ::close(saved_);
    if (::testing::Test::HasFailure()) std::fputs(text().c_str(), stdout);
    ::close(file_);
  }

  std::string text() const {
    std::string out;
    char buffer[8192];
    for (off_t at = 0;;) {
      ssize_t n = ::pread(file_, buffer, sizeof buffer, at);
      if (n <= 0) return out;
      out.append(buffer, static_cast<size_t>(n));
      at += n;
    }
  }
  bool has(const std::string& part) const { return text().find(part) != std::string::npos; }
  // Waits for the line to appear (hang guard as in eventually()).
  bool shows(const std::string& part) const {
    return eventually([&] { return has(part); });
  }
  size_t count(const std::string& part) const {
    std::string all = text();
    size_t n = 0;
    for (size_t at = all.find(part); at != std::string::npos; at = all.find(part, at + 1)) ++n;
    return n;
  }

 private:
  int file_ = -1;
  int saved_ = -1;
};

}  // namespace olvek::node::testing
