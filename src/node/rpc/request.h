// What a route handler of the REST API gets and gives: the request's inputs,
// read and checked by the server before the handler runs, and the answer,
// to which the server adds the cross-origin headers.
//
// A handler takes the node's locks in the node's order, one operation at a
// time, never across socket I/O, and builds its whole answer before the
// server writes it.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <string>
#include <string_view>
#include <variant>

#include "core/block.h"
#include "core/blockchain.h"
#include "core/transaction.h"
#include "node/node.h"
#include "node/rpc/records.h"
#include "node/wire/socket_addr.h"

namespace olvek::node::rpc {

inline constexpr std::string_view TEXT_PLAIN = "text/plain; charset=utf-8";
inline constexpr std::string_view APPLICATION_JSON = "application/json";

struct RequestView {
  std::string_view method;  // "GET", "HEAD" or "POST"
  std::string path_param;   // percent-decoded, valid UTF-8; empty on routes without one
  uint64_t index = 0;       // the path parameter read as a number, on the index routes
  PaginationParams page;    // on the paged routes
  // On the JSON routes: the body read as the route's record.
  std::variant<std::monostate, core::Transaction, core::Block> body;
  SocketAddr client;
};

struct Response {
  unsigned status = 200;
  std::string content_type;  // empty: no Content-Type (an empty body)
  std::string body;
};

using Handler = boost::asio::awaitable<Response> (*)(const OlvekNode& node, const RequestView& request);

inline Response text_response(unsigned status, std::string_view body) {
  return {status, std::string(TEXT_PLAIN), std::string(body)};
}

// A record, a list of records (core::json_write of the vector) or, for an
// optional, the record or null.
template <class Body>
Response json_response(const Body& body, unsigned status = 200) {
  Response r{status, std::string(APPLICATION_JSON), {}};
  if constexpr (requires { body.has_value(); }) {
    write_body(r.body, body);
  } else {
    using core::json_write;
    json_write(r.body, body);
  }
  return r;
}

// The chain as it stands, taken under the chain read lock and read after it
// is released: for scans longer than a page.
inline boost::asio::awaitable<core::ChainSnapshot> chain_snapshot(const OlvekNode& node) {
  auto chain = co_await node.chain->lock_shared();
  co_return chain->snapshot();
}

}  // namespace olvek::node::rpc
