#include "node/rpc/server.h"

#include <pthread.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <cstdio>
#include <exception>
#include <functional>
#include <span>
#include <system_error>
#include <thread>
#include <tuple>
#include <utility>
#include <vector>

#include "core/console.h"
#include "core/utf8.h"
#include "node/async/as_result.h"
#include "node/async/log.h"
#include "node/rpc/account_queries.h"
#include "node/rpc/chain_queries.h"
#include "node/rpc/connection_registry.h"
#include "node/rpc/json_body.h"
#include "node/rpc/rate_limiter.h"
#include "node/rpc/submission.h"
#include "node/rpc/target_text.h"

namespace olvek::node::rpc {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

using Parser = http::request_parser<http::string_body>;

// Reading what a client still sends after its last answer.
constexpr std::chrono::seconds LINGER_TIMEOUT{5};
constexpr size_t LINGER_LIMIT = 2 * BODY_LIMIT;

constexpr std::string_view VARY = "origin, access-control-request-method, access-control-request-headers";

// Writes one line to standard error with a single call.
void print_error_line(std::string line) {
  line += '\n';
  core::write_stderr(line);
}

Response text(unsigned status, std::string_view body) { return text_response(status, body); }

// ---- Routes --------------------------------------------------------------------

// What the inputs step reads besides a path parameter: the paging query, or
// a JSON body as a transaction or a block.
enum class Input : uint8_t { None, Page, Transaction, Block };

// A braced segment of a path is a parameter standing for one segment.
struct Route {
  http::verb method;
  std::string_view path;
  Input input;
  Handler handler;
};

constexpr Route ROUTES[] = {
    {http::verb::get, "/api/v1/status", Input::None, get_status},
    {http::verb::get, "/api/v1/blocks", Input::Page, get_blocks},
    {http::verb::get, "/api/v1/blocks/{index}", Input::None, get_block_by_index},
    {http::verb::get, "/api/v1/tx/{hash}", Input::None, get_tx_by_hash},
    {http::verb::get, "/api/v1/mempool", Input::None, get_mempool},
    {http::verb::get, "/api/v1/mempool/raw", Input::None, get_mempool_raw},
    {http::verb::get, "/api/v1/accounts", Input::Page, get_accounts},
    {http::verb::get, "/api/v1/accounts/{address}", Input::None, get_account_by_address},
    {http::verb::get, "/api/v1/blocks/{index}/txs", Input::None, get_block_txs},
    {http::verb::get, "/api/v1/accounts/{address}/blocks", Input::Page, get_account_blocks},
    {http::verb::get, "/api/v1/accounts/{address}/txs", Input::Page, get_account_txs},
    {http::verb::get, "/api/v1/supply/history", Input::None, get_supply_history},
    {http::verb::get, "/api/v1/peers", Input::None, get_peers},
    {http::verb::post, "/api/v1/submit_tx", Input::Transaction, submit_tx},
    {http::verb::post, "/api/v1/submit_block", Input::Block, submit_block},
};

// The next segment of `path` after its leading '/', consumed from it.
std::string_view next_segment(std::string_view& path) {
  path.remove_prefix(1);
  size_t end = path.find('/');
  std::string_view segment = path.substr(0, end);
  path.remove_prefix(end == std::string_view::npos ? path.size() : end);
  return segment;
}

struct Match {
  std::string_view param_name;  // empty on routes without a parameter
  std::string_view param_raw;   // as received, still percent-encoded
};

std::optional<Match> match(std::string_view pattern, std::string_view path) {
  Match m;
  while (!pattern.empty() && !path.empty()) {
    std::string_view want = next_segment(pattern);
    std::string_view got = next_segment(path);
    if (want.starts_with('{')) {
      if (got.empty()) return std::nullopt;
      m.param_name = want.substr(1, want.size() - 2);
      m.param_raw = got;
    } else if (want != got) {
      return std::nullopt;
    }
  }
  if (!pattern.empty() || !path.empty()) return std::nullopt;
  return m;
}

// ---- Inputs --------------------------------------------------------------------

// Fills the path parameter and the paging query; the refusal otherwise.
std::optional<Response> read_path_and_query(const Route& route, const Match& m, std::string_view query,
                                            RequestView& view) {
  if (!m.param_name.empty()) {
    view.path_param = percent_decode(m.param_raw, Plus::Literal);
    if (!core::is_utf8(view.path_param)) {
      return text(400, "Invalid URL: Invalid UTF-8 in `" + std::string(m.param_name) + "`");
    }
    if (m.param_name == "index" && read_u64(view.path_param, view.index) != nullptr) {
      return text(400, "Invalid URL: Cannot parse `" + view.path_param + "` to a `u64`");
    }
  }
  if (route.input == Input::Page) {
    auto page = parse_pagination(query);
    if (!page) return text(400, page.error());
    view.page = *page;
  }
  return std::nullopt;
}

// ---- Serving -------------------------------------------------------------------

// An answer on its way out, with what the steps around the handler add.
struct Reply {
  Response response;
  std::string_view allow;  // the 405 answer's Allow
  bool preflight = false;
};

Reply make_reply(Response response, std::string_view allow = {}) {
  Reply r;
  r.response = std::move(response);
  r.allow = allow;
  return r;
}

struct Shared {
  OlvekNode node;
  RateLimitTable limits;
  std::function<SocketAddr(const SocketAddr&)> client_address;  // empty: as connected
  std::optional<Response> fixed_answer;
};

// Reads the body of a JSON route whole, within the limit; the refusal
// otherwise. The body is left in the parser.
asio::awaitable<std::optional<Response>> buffer_json_body(beast::tcp_stream& stream, beast::flat_buffer& buffer,
                                                          Parser& parser) {
  if (!is_json_content_type(parser.get()[http::field::content_type])) {
    co_return text(415, "Expected request with `Content-Type: application/json`");
  }
  parser.body_limit(BODY_LIMIT);
  stream.expires_after(IO_TIMEOUT);
  if (beast::iequals(parser.get()[http::field::expect], "100-continue")) {
    // The client waits for this before it sends the body.
    http::response<http::empty_body> go_on{http::status::continue_, 11};
    auto [ec, n] = co_await http::async_write(stream, go_on, as_result);
    if (ec) co_return text(400, "Failed to buffer the request body: " + io_error_from(ec).text);
  }
  auto [ec, n] = co_await http::async_read(stream, buffer, parser, as_result);
  if (ec == http::error::body_limit) co_return text(413, "Failed to buffer the request body: length limit exceeded");
  if (ec) co_return text(400, "Failed to buffer the request body: " + io_error_from(ec).text);
  co_return std::nullopt;
}

// The steps inside the cross-origin one, in their order.
asio::awaitable<Reply> route_request(Shared& shared, beast::tcp_stream& stream, beast::flat_buffer& buffer,
                                     Parser& parser, const SocketAddr& client) {
  const auto& req = parser.get();
  if (req.method() == http::verb::options) {
    Reply preflight;
    preflight.preflight = true;
    co_return preflight;
  }
  if (auto declared = parser.content_length(); declared && *declared > BODY_LIMIT) {
    co_return make_reply(text(413, "length limit exceeded"));
  }
  std::string_view target = path_and_query(req.target());
  size_t question = target.find('?');
  std::string_view path = target.substr(0, question);
  std::string_view query = question == std::string_view::npos ? std::string_view{} : target.substr(question + 1);

  const Route* route = nullptr;
  Match m;
  for (const Route& candidate : ROUTES) {
    if (auto found = match(candidate.path, path)) {
      route = &candidate;
      m = *found;
      break;
    }
  }
  if (!route) co_return make_reply({404, {}, {}});
  if (!shared.limits.check_rate_limit(client.ip)) co_return make_reply(text(429, RATE_LIMIT_EXCEEDED));
  bool is_get = route->method == http::verb::get;
  bool served = req.method() == route->method || (is_get && req.method() == http::verb::head);
  if (!served) co_return make_reply({405, {}, {}}, is_get ? "GET,HEAD" : "POST");

  RequestView view;
  view.method = req.method_string();
  view.client = client;
  if (auto refusal = read_path_and_query(*route, m, query, view)) co_return make_reply(std::move(*refusal));
  if (route->input == Input::Transaction || route->input == Input::Block) {
    std::optional<Response> refusal = co_await buffer_json_body(stream, buffer, parser);
    if (!refusal) {
      BodyRecord record = route->input == Input::Transaction ? BodyRecord::Transaction : BodyRecord::Block;
      refusal = read_json_body(record, parser.get().body(), view);
    }
    if (refusal) co_return make_reply(std::move(*refusal));
  }
  if (shared.fixed_answer) co_return make_reply(*shared.fixed_answer);
  // The server's handle outlives every handler (stopping waits for them),
  // so handlers share it: a copy per request would cost two contended
  // reference-count updates per part of the node.
  Response response = co_await route->handler(shared.node, view);
  co_return make_reply(std::move(response));
}

bool is_allowed_origin(std::string_view origin) {
  for (std::string_view allowed : ALLOWED_ORIGINS) {
    if (origin == allowed) return true;
  }
  return false;
}

// The answer as sent, with the cross-origin headers. A HEAD answer carries the
// GET answer's headers and length but no body.
asio::awaitable<beast::error_code> write_reply(beast::tcp_stream& stream, const Parser::value_type& req, Reply reply,
                                               bool keep_alive) {
  http::response<http::string_body> res{static_cast<http::status>(reply.response.status), 11};
  res.set(http::field::vary, VARY);
  if (std::string_view origin = req[http::field::origin]; is_allowed_origin(origin)) {
    res.set(http::field::access_control_allow_origin, origin);
  }
  if (reply.preflight) {
    res.set(http::field::access_control_allow_methods, "GET,POST");
    res.set(http::field::access_control_allow_headers, "*");
  }
  if (!reply.allow.empty()) res.set(http::field::allow, reply.allow);
  if (!reply.response.content_type.empty()) res.set(http::field::content_type, reply.response.content_type);
  res.body() = std::move(reply.response.body);
  res.prepare_payload();
  res.keep_alive(keep_alive);
  http::response_serializer<http::string_body> serializer(res);
  stream.expires_after(IO_TIMEOUT);
  beast::error_code ec;
  if (req.method() == http::verb::head) {
    std::tie(ec, std::ignore) = co_await http::async_write_header(stream, serializer, as_result);
  } else {
    std::tie(ec, std::ignore) = co_await http::async_write(stream, serializer, as_result);
  }
  co_return ec;
}

bool is_quiet_end(const beast::error_code& ec) {
  return ec == http::error::end_of_stream || ec == beast::error::timeout || ec == asio::error::eof ||
         ec == asio::error::connection_reset || ec == asio::error::operation_aborted;
}

// Ends the connection so that the client reads the last answer: closing with
// unread bytes (a body that was refused) would reset the connection and drop
// the answer. What the client still sends is read and discarded, within
// bounds of size and time.
asio::awaitable<void> close_gracefully(beast::tcp_stream& stream) {
  beast::error_code ignored;
  stream.socket().shutdown(tcp::socket::shutdown_send, ignored);
  stream.expires_after(LINGER_TIMEOUT);
  std::array<char, 16 * 1024> sink;
  for (size_t drained = 0; drained < LINGER_LIMIT;) {
    auto [ec, n] = co_await stream.async_read_some(asio::buffer(sink), as_result);
    if (ec) break;
    drained += n;
  }
}

// One connection's requests, one after another. The task counts in the
// registry until its frame ends.
asio::awaitable<void> serve_connection(Shared& shared, tcp::socket socket, ConnectionRegistry::Task task) {
  if (!task.attach(socket.native_handle())) co_return;
  beast::error_code ignored;
  auto peer = socket.remote_endpoint(ignored);
  SocketAddr client = from_sockaddr(peer.data()).value_or(SocketAddr{});
  if (shared.client_address) client = shared.client_address(client);
  beast::tcp_stream stream(std::move(socket));
  struct Detach {
    ConnectionRegistry::Task& task;
    ~Detach() { task.detach(); }
  } detach_before_close{task};
  beast::flat_buffer buffer;
  for (;;) {
    Parser parser;
    parser.header_limit(HEADER_LIMIT);
    parser.body_limit(boost::none);  // our own limit is applied to the declared length
    stream.expires_after(IO_TIMEOUT);
    auto [ec, n] = co_await http::async_read_header(stream, buffer, parser, as_result);
    if (ec) {
      if (is_quiet_end(ec)) co_return;
      Reply bad_request = make_reply({400, {}, {}});
      co_await write_reply(stream, parser.get(), std::move(bad_request), false);
      break;
    }
    Reply reply = co_await route_request(shared, stream, buffer, parser, client);
    // A body left unread would be taken for the next request.
    bool keep_alive = parser.is_done() && parser.get().keep_alive();
    beast::error_code written = co_await write_reply(stream, parser.get(), std::move(reply), keep_alive);
    if (written) co_return;
    if (!keep_alive) break;
  }
  co_await close_gracefully(stream);
}

void report_task_failure(std::exception_ptr e) {
  if (!e) return;
  try {
    std::rethrow_exception(e);
  } catch (const std::exception& failure) {
    print_error_line(std::string(" [RPC] Request failed: ") + failure.what());
  } catch (...) {
    print_error_line(" [RPC] Request failed");
  }
}

}  // namespace

struct RestServer::Impl {
  Impl(OlvekNode node, RestServerSeams seams)
      : shared{node, RateLimitTable(node.options->clock), std::move(seams.client_address),
               std::move(seams.fixed_answer)},
        connections(shared.node.options->max_rest_connections) {}
  ~Impl() {
    stop();
    for (std::thread& t : workers) t.join();
  }

  // The connections' tasks end before the runtime stops: a handler waiting
  // for a node lock is granted it and finishes, so no lock is left taken by
  // a task that will never run, and no grant is posted to a runtime that is
  // gone.
  void stop() {
    accept_context.stop();
    connections.shut_down_and_wait();
    worker_context.stop();
  }

  // Members go in reverse order: the accept loop and a socket it is still
  // accepting (which belongs to worker_context) first, then the connections,
  // then what they share.
  Shared shared;
  ConnectionRegistry connections;
  asio::io_context worker_context;
  asio::executor_work_guard<asio::io_context::executor_type> keep_running = asio::make_work_guard(worker_context);
  asio::io_context accept_context{1};
  tcp::acceptor acceptor{accept_context};
  std::vector<std::thread> workers;
};

namespace {

// A connection beyond the limit is closed at once: its descriptor is kept
// for the node's files (node/descriptor_budget.h).
asio::awaitable<void> accept_loop(RestServer::Impl& impl) {
  asio::steady_timer pause(impl.accept_context);
  bool refusing = false;  // said once until a connection is admitted again
  for (;;) {
    auto [ec, socket] = co_await impl.acceptor.async_accept(impl.worker_context, as_result);
    if (!ec) {
      std::optional<ConnectionRegistry::Task> task = impl.connections.admit();
      if (task) {
        asio::co_spawn(impl.worker_context, serve_connection(impl.shared, std::move(socket), std::move(*task)),
                       report_task_failure);
      } else if (!refusing) {
        log_warn("[RPC] Connection limit of " + std::to_string(impl.shared.node.options->max_rest_connections) +
                 " reached" + LOG_DASH + "refusing connections until one closes");
      }
      refusing = !task;
      continue;
    }
    if (ec == asio::error::connection_refused || ec == asio::error::connection_aborted ||
        ec == asio::error::connection_reset) {
      continue;
    }
    log_error("accept error: " + io_error_from(ec).text);
    pause.expires_after(std::chrono::seconds(1));
    co_await pause.async_wait(as_result);
  }
}

void run_worker(asio::io_context& context) {
  try {
    context.run();
  } catch (const std::exception& e) {
    print_error_line(std::string(" [RPC] Worker failed: ") + e.what());
  }
}

}  // namespace

RestServer::RestServer(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
RestServer::~RestServer() = default;

IoResult<std::unique_ptr<RestServer>> RestServer::bind(OlvekNode node, uint16_t port, RestServerSeams seams) {
  auto impl = std::make_unique<Impl>(std::move(node), std::move(seams));
  for (int i = 0; i < 2; ++i) {
    // Named here rather than by the thread itself, so the name is set once
    // the runtime is built.
    std::thread& worker = impl->workers.emplace_back(run_worker, std::ref(impl->worker_context));
    pthread_setname_np(worker.native_handle(), "rpc-worker");
  }
  // "127.0.0.1:{port}"
  tcp::endpoint endpoint(asio::ip::address_v4::loopback(), port);
  beast::error_code ec;
  tcp::acceptor& acceptor = impl->acceptor;
  acceptor.open(endpoint.protocol(), ec);
  if (!ec) acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
  if (!ec) acceptor.bind(endpoint, ec);
  if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return io_error_from(ec);
  return std::unique_ptr<RestServer>(new RestServer(std::move(impl)));
}

uint16_t RestServer::port() const {
  beast::error_code ec;
  return impl_->acceptor.local_endpoint(ec).port();
}

void RestServer::serve() {
  asio::co_spawn(impl_->accept_context, accept_loop(*impl_), report_task_failure);
  impl_->accept_context.run();
}

void RestServer::stop() { impl_->stop(); }

void serve_on_rpc_thread(std::unique_ptr<RestServer> server) {
  std::thread([server = std::move(server)] {
    try {
      log_info("RPC server listening on port " + std::to_string(server->port()));
      server->serve();
    } catch (const std::exception& e) {
      print_error_line(std::string(" [RPC] ") + e.what());
    }
  }).detach();
}

}  // namespace olvek::node::rpc
