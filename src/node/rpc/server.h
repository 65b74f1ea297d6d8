// The REST server: the node's HTTP/1.1 API under "/api/v1" on 127.0.0.1.
//
// The server has a runtime of its own, apart from the node's
// (node/async/concurrency.h): one task per connection, its requests one
// after another. Every request passes these steps, outermost
// first; a step may answer in place of the ones inside it:
//
//   cross-origin   OPTIONS on any path is a preflight (200, empty); every
//                  other answer gets the Vary value and, for one of the four
//                  allowed origins, Access-Control-Allow-Origin
//   body limit     a declared Content-Length above BODY_LIMIT: 413, decided
//                  on the headers before any of the body is read
//   path           no route: 404, empty
//   rate limit     the client's IP address counted (rate_limiter.h): 429
//   method         not served by the route: 405 with Allow
//   inputs         path parameter, paging query, JSON body (json_body.h):
//                  400, 413, 415, 422
//   handler        request.h; the routes' handlers in chain_queries.h,
//                  account_queries.h and submission.h
//
// Stopping shuts every connection and waits for their tasks before the
// runtime goes (connection_registry.h), so a handler waiting for a node lock
// never leaves it taken.
//
// Connections: at most the node's max_rest_connections at once (one beyond
// is closed as soon as it is accepted), headers are bounded (HEADER_LIMIT), keep-alive is honoured,
// and each header read, body read and answer write must finish within
// IO_TIMEOUT, so a slow or idle client cannot hold a connection open for
// long; connections wait without occupying a worker. A request whose body was
// left unread ends its connection after the answer, and what the client still
// sends is drained for a short while so that it can read that answer.
//
//   auto server = RestServer::bind(node, port);   // node start: bound first,
//   serve_on_rpc_thread(std::move(*server));      // then served for good
//
//   auto server = RestServer::bind(node, 0);   // tests: port 0
//   std::thread t([&] { (*server)->serve(); });
//   ... (*server)->port() ...
//   (*server)->stop(); t.join();
#pragma once

#include <array>
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "node/node.h"
#include "node/rpc/rate_limiter.h"
#include "node/rpc/request.h"
#include "node/wire/asio_error.h"
#include "node/wire/socket_addr.h"

namespace olvek::node::rpc {

inline constexpr size_t BODY_LIMIT = 524'288;
inline constexpr size_t HEADER_LIMIT = 16 * 1024;
inline constexpr std::chrono::seconds IO_TIMEOUT{30};

// The origins of the block explorer, the mining-pool site, the web wallet and
// the main web site, compared byte for byte with a request's Origin.
inline constexpr std::array<std::string_view, 4> ALLOWED_ORIGINS = {
    "https://explorer.olvek.example",
    "https://pool.olvek.example",
    "https://wallet.olvek.example",
    "https://olvek.example",
};

// What tests put in place of the real sources; the defaults are production's.
struct RestServerSeams {
  // The address the rate limiter counts for a connection, from the address
  // it connected from; empty: that address itself.
  std::function<SocketAddr(const SocketAddr& connected_from)> client_address;
  // Benchmarks: every request that reaches a handler gets this answer
  // instead, the ceiling of the pipeline around the handlers.
  std::optional<Response> fixed_answer;
};

class RestServer {
 public:
  // Builds the runtime and binds 127.0.0.1:port; nothing is served until
  // serve(). Throws std::system_error when the runtime's threads cannot be
  // started.
  static IoResult<std::unique_ptr<RestServer>> bind(OlvekNode node, uint16_t port, RestServerSeams seams = {});

  ~RestServer();
  RestServer(const RestServer&) = delete;
  RestServer& operator=(const RestServer&) = delete;

  // The port the listener obtained.
  uint16_t port() const;
  // Runs the accept loop on the calling thread until stop().
  void serve();
  // Ends serving: no more accepts, every connection shut, and once the last
  // connection's task has ended (a handler waiting for a node lock first
  // gets it and finishes), the workers. Safe from any thread but the
  // server's own workers; the destructor stops too.
  void stop();

  struct Impl;

 private:
  explicit RestServer(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// Starts the RPC thread for a server already bound, which neither the caller
// keeps nor anyone joins: it logs "RPC server listening on port {port}" and
// serves for the rest of the process. Throws std::system_error when the
// system refuses the thread.
void serve_on_rpc_thread(std::unique_ptr<RestServer> server);

}  // namespace olvek::node::rpc
