/*
 * Answers discovery probes on one UDP socket that is opened, bound and allowed to broadcast. A
 * loop reads one datagram at a time and answers only an exact probe whose sender names one host. A
 * failed answer is logged and the loop goes on; only an open, bind, option or receive error ends
 * it, and run_discovery_task logs that error. The answer text is built once per listener, and
 * every send passes check_outbound first.
 */
#include "node/peers/discovery.h"

#include <array>
#include <optional>
#include <span>
#include <utility>

#include <boost/asio/ip/udp.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "node/async/as_result.h"
#include "node/async/log.h"
#include "node/peers/outbound_guard.h"

namespace olvek::node {

namespace {

namespace asio = boost::asio;
using udp = asio::ip::udp;

// The whole datagram is compared, so the probe with anything before or after it is not a probe.
bool is_probe(std::span<const uint8_t> datagram) {
  return std::string_view(reinterpret_cast<const char*>(datagram.data()), datagram.size()) == DISCOVERY_PROBE;
}

IoResult<udp::socket> open_bound_socket(const asio::any_io_executor& executor, const SocketAddr& bind) {
  udp::socket socket(executor);
  udp::endpoint local = to_endpoint<udp::endpoint>(bind);
  boost::system::error_code ec;
  socket.open(local.protocol(), ec);
  // Each step runs only if the one before it succeeded, so the error returned is the first one
  // met.
  if (!ec) socket.bind(local, ec);
  if (!ec) socket.set_option(asio::socket_base::broadcast(true), ec);
  if (ec) return io_error_from(ec);
  return socket;
}

asio::awaitable<IoResult<void>> send_answer(udp::socket& socket, const std::string& text, const SocketAddr& to) {
  // When the build refuses the destination, the refusal is returned and nothing is sent.
  IoResult<void> allowed = check_outbound(to);
  if (!allowed) co_return allowed;
  auto [ec, sent] = co_await socket.async_send_to(asio::buffer(text), to_endpoint<udp::endpoint>(to), as_result);
  if (ec) co_return io_error_from(ec);
  co_return IoResult<void>{};
}

}  // namespace

std::string discovery_answer(uint16_t tcp_port) { return "OLVEK_NODE:" + std::to_string(tcp_port); }

asio::awaitable<IoError> run_discovery_listener(uint16_t tcp_port, DiscoveryOptions options) {
  IoResult<udp::socket> opened = open_bound_socket(co_await asio::this_coro::executor, options.bind);
  if (!opened) co_return opened.error();
  udp::socket& socket = opened.value();
  // With port 0 in the bind address the kernel picks the port, so the real one is read back;
  // options.bind is used only when the endpoint cannot be converted.
  SocketAddr bound = from_endpoint(socket.local_endpoint()).value_or(options.bind);
  log_debug("UDP discovery listener on port " + std::to_string(bound.port));
  if (options.on_listening) options.on_listening(bound);

  const std::string reply = discovery_answer(tcp_port);
  std::array<uint8_t, DISCOVERY_BUFFER_SIZE> buffer;
  for (;;) {
    udp::endpoint source;
    auto [ec, n] = co_await socket.async_receive_from(asio::buffer(buffer), source, as_result);
    // A failed receive ends the listener with its error, and nothing retries it.
    if (ec) co_return io_error_from(ec);
    // The answer goes to its asker alone: on a socket allowed to broadcast, a
    // sender that names no single host would make it traffic for a network.
    std::optional<SocketAddr> from = from_endpoint(source);
    if (!is_probe({buffer.data(), n}) || !from || !names_one_host(*from)) continue;
    IoResult<void> sent = co_await send_answer(socket, reply, *from);
    if (sent) {
      log_debug("Responded to discovery from " + to_string(*from));
    } else {
      log_warn("Failed to respond to discovery from " + to_string(*from) + ": " + sent.error().text);
    }
  }
}

asio::awaitable<void> run_discovery_task(uint16_t tcp_port, DiscoveryOptions options) {
  IoError error = co_await run_discovery_listener(tcp_port, std::move(options));
  log_warn("Discovery listener error: " + error.text);
}

}  // namespace olvek::node
