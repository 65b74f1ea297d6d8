#include "node/rpc/server.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "core/bytes.h"
#include "core/chain_testing.h"
#include "core/eventually.h"
#include "core/manual_clock.h"
#include "node/rest_test_node.h"
#include "node/rpc/rate_limiter.h"
#include "node/sync/mined_block.h"

namespace olvek::node::rpc {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using core::testing::ScratchDir;
using testing::Client;
using testing::get;
using testing::post_json;
using testing::request;

constexpr std::string_view VARY = "origin, access-control-request-method, access-control-request-headers";
const std::string ALLOWED = std::string(ALLOWED_ORIGINS[1]);

std::string origin(std::string_view value) { return "Origin: " + std::string(value) + "\r\n"; }

// A node on a fresh test chain with one mined block, served on 127.0.0.1:0.
struct RestServerTest : ::testing::Test {
  ScratchDir scratch;
  OlvekNode node = make_node();
  std::unique_ptr<RestServer> server;
  std::thread serving;

  OlvekNode make_node() {
    NodeOptions options;
    options.chain_params = core::ChainParams::testing();
    options.temp_dir = scratch.path;
    ::testing::internal::CaptureStderr();  // the chain core's notices
    OlvekNode made = OlvekNode::create(NodeConfig{}, options);
    ::testing::internal::GetCapturedStderr();
    return made;
  }

  void SetUp() override {
    mine_one_block();
    auto bound = RestServer::bind(node, 0);
    ASSERT_TRUE(bound) << bound.error().text;
    server = std::move(*bound);
    ASSERT_NE(server->port(), 0);
    serving = std::thread([this] { server->serve(); });
  }

  void TearDown() override {
    if (!serving.joinable()) return;
    server->stop();
    serving.join();
  }

  void mine_one_block() {
    core::Block block = [&] {
      auto chain = node.chain->lock_shared_blocking();
      return core::testing::next_block(*chain, core::testing::test_key(1).public_key);
    }();
    asio::io_context context;
    bool accepted = false;
    ::testing::internal::CaptureStdout();
    asio::co_spawn(context, submit_mined_block(node, block), [&](std::exception_ptr e, bool ok) {
      if (e) std::rethrow_exception(e);
      accepted = ok;
    });
    context.run();
    ::testing::internal::GetCapturedStdout();
    ASSERT_TRUE(accepted);
  }

  // The status body as the node's chain and ledger, read directly, give it.
  std::string expected_status() const {
    auto chain = node.chain->lock_shared_blocking();
    auto ledger = node.ledger->lock_shared_blocking();
    std::string height = std::to_string(chain->height);
    return "{\"chain_height\":" + height + ",\"best_hash\":\"" + core::to_hex(chain->tip().hash) +
           "\",\"difficulty\":" + std::to_string(chain->difficulty) +
           ",\"peer_count\":0,\"inbound_peers\":0,\"outbound_peers\":0,\"mempool_size\":0,\"account_count\":" +
           std::to_string(ledger->accounts.size()) + ",\"total_supply\":" + std::to_string(ledger->total_supply()) +
           ",\"total_tx_count\":" + height + "}";
  }
};

// A header expected with this value; an empty value: expected absent.
using Headers = std::map<std::string, std::string>;

struct Case {
  std::string name;
  std::string raw;
  unsigned status;
  Headers headers;
  std::string body;
};

TEST_F(RestServerTest, StepsAnswerInTheirOrder) {
  const std::string text = std::string(TEXT_PLAIN);
  const Headers preflight = {{"Access-Control-Allow-Methods", "GET,POST"},
                             {"Access-Control-Allow-Headers", "*"},
                             {"Vary", std::string(VARY)},
                             {"Access-Control-Allow-Credentials", ""},
                             {"Access-Control-Max-Age", ""},
                             {"Access-Control-Expose-Headers", ""}};
  auto with = [](Headers h, Headers more) {
    for (auto& [k, v] : more) h[k] = v;
    return h;
  };
  const std::vector<Case> cases = {
      {"preflight from an allowed origin", request("OPTIONS", "/api/v1/submit_tx", origin(ALLOWED)), 200,
       with(preflight, {{"Access-Control-Allow-Origin", ALLOWED}}), ""},
      {"preflight from another origin", request("OPTIONS", "/api/v1/submit_tx", origin("https://olvek.example.com")),
       200, with(preflight, {{"Access-Control-Allow-Origin", ""}}), ""},
      {"preflight from an allowed origin with a path", request("OPTIONS", "/api/v1/status", origin(ALLOWED + "/")), 200,
       with(preflight, {{"Access-Control-Allow-Origin", ""}}), ""},
      {"preflight on an unknown path", request("OPTIONS", "/nowhere"), 200, preflight, ""},
      {"preflight with a body over the limit", request("OPTIONS", "/api/v1/status", "Content-Length: 9999999\r\n"), 200,
       preflight, ""},
      {"status from an allowed origin",
       get("/api/v1/status", origin(ALLOWED)),
       200,
       {{"Access-Control-Allow-Origin", ALLOWED},
        {"Vary", std::string(VARY)},
        {"Content-Type", "application/json"},
        {"Access-Control-Allow-Methods", ""}},
       "status"},
      {"status from another origin",
       get("/api/v1/status", origin("http://olvek.example")),
       200,
       {{"Access-Control-Allow-Origin", ""}, {"Vary", std::string(VARY)}},
       "status"},
      {"status with a query", get("/api/v1/status?x=1"), 200, {}, "status"},
      {"status in absolute form", get("http://127.0.0.1:8082/api/v1/status"), 200, {}, "status"},
      {"absolute form with a query", get("HTTP://localhost/api/v1/status?x=1"), 200, {}, "status"},
      {"absolute form of an index route",
       get("http://127.0.0.1:8082/api/v1/blocks/abc"),
       400,
       {},
       "Invalid URL: Cannot parse `abc` to a `u64`"},
      {"absolute form without a path", get("http://127.0.0.1:8082"), 404, {}, ""},
      {"absolute form of an unknown path", get("http://127.0.0.1:8082/status"), 404, {}, ""},
      {"unknown path",
       get("/api/v1/nowhere", origin(ALLOWED)),
       404,
       {{"Access-Control-Allow-Origin", ALLOWED}, {"Vary", std::string(VARY)}, {"Content-Type", ""}},
       ""},
      {"trailing slash", get("/api/v1/status/"), 404, {}, ""},
      {"outside the api", get("/status"), 404, {}, ""},
      {"POST on a GET route",
       request("POST", "/api/v1/status", "Content-Length: 0\r\n"),
       405,
       {{"Allow", "GET,HEAD"}},
       ""},
      {"GET on a POST route", get("/api/v1/submit_block"), 405, {{"Allow", "POST"}}, ""},
      {"DELETE on a parameter route", request("DELETE", "/api/v1/accounts/x/txs"), 405, {{"Allow", "GET,HEAD"}}, ""},
      {"declared body of exactly the limit", get("/api/v1/status", "Content-Length: 524288\r\n"), 200, {}, "status"},
      {"declared body over the limit, unknown path",
       request("POST", "/nowhere", "Content-Length: 524289\r\n"),
       413,
       {{"Content-Type", text}, {"Vary", std::string(VARY)}},
       "length limit exceeded"},
      {"declared body over the limit, known route",
       request("POST", "/api/v1/submit_tx",
               "Content-Type: application/json\r\nContent-Length: 104857600\r\n" + origin(ALLOWED)),
       413,
       {{"Content-Type", text}, {"Access-Control-Allow-Origin", ALLOWED}},
       "length limit exceeded"},
      {"index of letters",
       get("/api/v1/blocks/abc"),
       400,
       {{"Content-Type", text}},
       "Invalid URL: Cannot parse `abc` to a `u64`"},
      {"negative index", get("/api/v1/blocks/-1/txs"), 400, {}, "Invalid URL: Cannot parse `-1` to a `u64`"},
      {"index above 64 bits",
       get("/api/v1/blocks/18446744073709551616"),
       400,
       {},
       "Invalid URL: Cannot parse `18446744073709551616` to a `u64`"},
      {"percent-encoded index", get("/api/v1/blocks/%41"), 400, {}, "Invalid URL: Cannot parse `A` to a `u64`"},
      {"parameter not UTF-8", get("/api/v1/tx/ab%FF"), 400, {}, "Invalid URL: Invalid UTF-8 in `hash`"},
      {"index not UTF-8", get("/api/v1/blocks/%C0%80"), 400, {}, "Invalid URL: Invalid UTF-8 in `index`"},
      {"index of a sign alone", get("/api/v1/blocks/+"), 400, {}, "Invalid URL: Cannot parse `+` to a `u64`"},
      {"index of two signs", get("/api/v1/blocks/++1"), 400, {}, "Invalid URL: Cannot parse `++1` to a `u64`"},
      {"index after a blank", get("/api/v1/blocks/%205"), 400, {}, "Invalid URL: Cannot parse ` 5` to a `u64`"},
      {"malformed paging query",
       get("/api/v1/accounts/ovk1/blocks?offset=abc"),
       400,
       {{"Content-Type", text}},
       "Failed to deserialize query string: offset: invalid digit found in string"},
      {"JSON route with a text body",
       request("POST", "/api/v1/submit_tx", "Content-Type: text/plain\r\n"),
       415,
       {{"Content-Type", text}},
       "Expected request with `Content-Type: application/json`"},
      {"JSON route without a content type",
       request("POST", "/api/v1/submit_block", "Content-Length: 2\r\n") + "{}",
       415,
       {},
       "Expected request with `Content-Type: application/json`"},
      {"not HTTP", "NOT HTTP AT ALL\r\n\r\n", 400, {}, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Client client(server->port());
    auto res = client.exchange(c.raw);
    EXPECT_EQ(res.result_int(), c.status);
    for (const auto& [name, value] : c.headers) {
      if (value.empty()) {
        EXPECT_EQ(res.find(name), res.end()) << name;
      } else {
        EXPECT_EQ(res[name], value) << name;
      }
    }
    EXPECT_EQ(res.body(), c.body == "status" ? expected_status() : c.body);
  }
}

// The body steps on both JSON routes: malformed JSON, a body cut short and
// trailing characters are 400; JSON that does not fit the record is 422 with
// the path to the value at fault; the reason ends with its position.
TEST_F(RestServerTest, JsonBodiesAreReadByTheStrictReader) {
  core::Transaction tx =
      core::testing::signed_tx(core::testing::test_key(5), core::testing::test_key(6).public_key, 1, 0, 1);
  std::string good;
  tx.serialize(good);
  auto replaced = [&](std::string_view from, std::string_view to) {
    std::string text = good;
    text.replace(text.find(from), from.size(), to);
    return text;
  };
  std::string without_fee = replaced(",\"fee\":0", "");
  std::string amount_text = replaced("\"amount\":1", "\"amount\":\"1\"");
  std::string block;
  core::genesis_block().serialize(block);
  std::string block_with_txs = block;
  block_with_txs.replace(block.find("\"transactions\":[]"), 17,
                         "\"transactions\":[" + good + "," + replaced("\"fee\":0", "\"fee\":-1") + "]");
  const std::string parse = "Failed to parse the request body as JSON: ";
  const std::string fit = "Failed to deserialize the JSON body into the target type: ";
  auto col = [](const std::string& body, size_t column) {
    return body + " at line 1 column " + std::to_string(column);
  };
  const struct {
    const char* name;
    std::string route;
    std::string body;
    std::string content_type;
    unsigned status;
    std::string answer;  // empty: the body was read and the handler answered
  } cases[] = {
      {"no body", "submit_tx", "", "application/json", 400, parse + col("EOF while parsing a value", 0)},
      {"cut short", "submit_tx", good.substr(0, 20), "application/json", 400,
       parse + col("EOF while parsing a string", 20)},
      {"not JSON", "submit_tx", "{version:1}", "application/json", 400, parse + col("key must be a string", 2)},
      {"trailing characters", "submit_tx", good + " x", "application/json", 400,
       parse + col("trailing characters", good.size() + 2)},
      {"trailing whitespace", "submit_tx", good + " \r\n\t", "application/json", 400, ""},
      {"JSON with a charset", "submit_tx", good, "application/json; charset=utf-8", 400, ""},
      {"a +json type", "submit_tx", good, "application/vnd.olvek+json", 400, ""},
      {"a missing field", "submit_tx", without_fee, "application/json", 422,
       fit + col("missing field `fee`", without_fee.size())},
      {"a field of the wrong type", "submit_tx", amount_text, "application/json", 422,
       fit + col("amount: invalid type: string \"1\", expected u64", amount_text.find("\"1\"") + 3)},
      {"an empty array", "submit_tx", "[]", "application/json", 422,
       fit + col("invalid length 0, expected struct Transaction with 12 elements", 2)},
      {"a block's transaction out of range", "submit_block", block_with_txs, "application/json", 422,
       fit + col("transactions[1].fee: invalid value: integer `-1`, expected u64",
                 block_with_txs.find("\"fee\":-1") + 8)},
      {"a block read whole", "submit_block", block, "application/json", 400, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Client client(server->port());
    std::string out;
    ::testing::internal::CaptureStdout();
    auto res = client.exchange(post_json("/api/v1/" + c.route, c.body, c.content_type));
    ::testing::internal::GetCapturedStdout();
    EXPECT_EQ(res.result_int(), c.status);
    if (c.answer.empty()) {
      EXPECT_EQ(res[http::field::content_type], APPLICATION_JSON) << res.body();
    } else {
      EXPECT_EQ(res[http::field::content_type], TEXT_PLAIN);
      EXPECT_EQ(res.body(), c.answer);
    }
  }
}

// The answer comes on the headers alone; the body is never sent, and the
// connection ends after the answer since that body was left unread.
TEST_F(RestServerTest, BodyOverTheLimitIsRefusedBeforeItIsSent) {
  Client client(server->port());
  auto res = client.exchange(
      request("POST", "/api/v1/submit_tx", "Content-Type: application/json\r\nContent-Length: 524289\r\n"));
  EXPECT_EQ(res.result_int(), 413);
  EXPECT_EQ(res.body(), "length limit exceeded");
  EXPECT_FALSE(res.keep_alive());
  EXPECT_TRUE(client.closed_by_server());
}

// A body without a declared length is read up to the limit and refused
// there; the client, still sending, reads the answer all the same.
TEST_F(RestServerTest, ChunkedBodyOverTheLimitIsRefusedWhileRead) {
  Client client(server->port());
  std::string chunk(BODY_LIMIT + 1, ' ');
  std::string raw =
      request("POST", "/api/v1/submit_tx", "Content-Type: application/json\r\nTransfer-Encoding: chunked\r\n") +
      "80001\r\n" + chunk + "\r\n0\r\n\r\n";
  ASSERT_EQ(chunk.size(), 0x80001u);
  std::thread sender([&] { client.send(raw); });
  auto res = client.read();
  sender.join();
  EXPECT_EQ(res.result_int(), 413);
  EXPECT_EQ(res[http::field::content_type], TEXT_PLAIN);
  EXPECT_EQ(res.body(), "Failed to buffer the request body: length limit exceeded");
  EXPECT_FALSE(res.keep_alive());
}

// A client that asks whether to send its body is told to go on, on the JSON
// routes, where the body is read.
TEST_F(RestServerTest, ExpectContinueIsAnsweredBeforeTheBodyIsRead) {
  Client client(server->port());
  auto res = client.exchange(request(
      "POST", "/api/v1/submit_tx", "Content-Type: application/json\r\nContent-Length: 2\r\nExpect: 100-continue\r\n"));
  EXPECT_EQ(res.result_int(), 100);
}

// A HEAD answer carries the GET answer's headers, its length included.
TEST_F(RestServerTest, HeadAnswersWithTheHeadersOfGet) {
  Client client(server->port());
  auto got = client.exchange(get("/api/v1/status"));
  auto head = client.exchange(request("HEAD", "/api/v1/status"));
  EXPECT_EQ(head.result_int(), 200);
  EXPECT_EQ(head[http::field::content_type], "application/json");
  EXPECT_EQ(head[http::field::content_length], std::to_string(got.body().size()));
  EXPECT_EQ(head.body(), "");
  // Nothing of a body followed: the next answer on the connection reads whole.
  EXPECT_EQ(client.exchange(get("/api/v1/status")).body(), expected_status());
}

// Every client address is on loopback and exempt: far more than a window's
// worth of requests on one kept-alive connection all pass.
TEST_F(RestServerTest, LoopbackClientsAreNeverRateLimited) {
  Client client(server->port());
  for (uint32_t i = 0; i < 2 * MAX_REQUESTS_PER_WINDOW; ++i) {
    auto res = client.exchange(i % 2 ? get("/api/v1/status") : request("POST", "/api/v1/status"));
    ASSERT_EQ(res.result_int(), i % 2 ? 200u : 405u) << "request " << i;
    ASSERT_TRUE(res.keep_alive());
  }
}

// Connections are served side by side: one that has sent half a request does
// not keep another from being answered.
TEST_F(RestServerTest, HalfSentRequestHoldsNoOtherConnection) {
  std::vector<std::unique_ptr<Client>> stalled;
  for (int i = 0; i < 4; ++i) {
    stalled.push_back(std::make_unique<Client>(server->port()));
    stalled.back()->send("GET /api/v1/status HTTP/1.1\r\nHost: 127.0.0.1\r\n");
  }
  Client client(server->port());
  EXPECT_EQ(client.exchange(get("/api/v1/status")).result_int(), 200);
}

int threads_named(std::string_view name) {
  int count = 0;
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
    std::ifstream comm(task.path() / "comm");
    std::string line;
    if (std::getline(comm, line) && line == name) ++count;
  }
  return count;
}

TEST_F(RestServerTest, ConnectionsAreServedByTwoNamedWorkers) {
  EXPECT_EQ(threads_named("rpc-worker"), 2);
  server->stop();
  serving.join();
  server.reset();
  // A joined thread can still be listed for a moment: the kernel wakes the
  // joiner before it takes the thread's entry down.
  EXPECT_TRUE(core::testing::eventually([] { return threads_named("rpc-worker") == 0; }));
}

// A node served with the rate limiter's seams: a clock the test moves, and
// connections from 127.0.0.2 and 127.0.0.3 counted as 11.0.0.2 and 11.0.0.3,
// addresses that are not exempt.
struct RateLimitedServerTest : ::testing::Test {
  ScratchDir scratch;
  std::shared_ptr<core::testing::ManualClock> clock = core::testing::ManualClock::make();
  std::optional<testing::ServedNode> served;

  void SetUp() override {
    RestServerSeams seams;
    seams.client_address = [](const SocketAddr& from) {
      uint8_t last = from.ip.octets[3];
      return last == 1 ? from : SocketAddr{IpAddr::v4({11, 0, 0, last}), from.port};
    };
    served.emplace(scratch / "data", std::move(seams), clock);
  }
  void advance(std::chrono::nanoseconds by) { clock->advance(by); }
};

// The limiter runs after path matching and before method dispatch: requests
// to no route, preflights and bodies declared over the limit are not
// counted; 405s and refused inputs are; from the 121st counted request of a
// window on, every request is answered 429 in place of its own answer.
TEST_F(RateLimitedServerTest, CountsRequestsToRoutesBeforeTheirMethodAndInputs) {
  Client client(served->port(), "127.0.0.2");
  for (int i = 0; i < 130; ++i) ASSERT_EQ(client.exchange(get("/api/v1/nowhere")).result_int(), 404u);
  for (int i = 0; i < 10; ++i) ASSERT_EQ(client.exchange(request("OPTIONS", "/api/v1/status")).result_int(), 200u);
  for (int i = 0; i < 10; ++i) {
    Client once(served->port(), "127.0.0.2");  // the refusal ends its connection
    auto res = once.exchange(request("POST", "/api/v1/submit_tx", "Content-Length: 524289\r\n"));
    ASSERT_EQ(res.result_int(), 413u);
  }
  const struct {
    std::string raw;
    unsigned status;  // below the limit
  } counted[] = {
      {get("/api/v1/status"), 200},
      {request("POST", "/api/v1/status", "Content-Length: 0\r\n"), 405},
      {get("/api/v1/blocks/abc"), 400},
      {get("/api/v1/accounts?limit=x"), 400},
  };
  for (uint32_t i = 0; i < MAX_REQUESTS_PER_WINDOW; ++i) {
    const auto& c = counted[i % std::size(counted)];
    ASSERT_EQ(client.exchange(c.raw).result_int(), c.status) << "request " << i + 1;
  }
  for (const auto& c : counted) {
    SCOPED_TRACE(c.raw);
    auto res = client.exchange(c.raw);
    EXPECT_EQ(res.result_int(), 429u);
    EXPECT_EQ(res[http::field::content_type], TEXT_PLAIN);
    EXPECT_EQ(res.body(), RATE_LIMIT_EXCEEDED);
  }
  EXPECT_EQ(client.exchange(get("/api/v1/nowhere")).result_int(), 404u) << "no route: still not counted";

  EXPECT_EQ(Client(served->port(), "127.0.0.3").exchange(get("/api/v1/status")).result_int(), 200u)
      << "another address has a count of its own";
  EXPECT_EQ(Client(served->port(), "127.0.0.1").exchange(get("/api/v1/status")).result_int(), 200u)
      << "loopback is exempt";

  advance(REQUEST_WINDOW);
  EXPECT_EQ(client.exchange(get("/api/v1/status")).result_int(), 429u) << "60 s on: still the same window";
  advance(std::chrono::nanoseconds(1));
  EXPECT_EQ(client.exchange(get("/api/v1/status")).result_int(), 200u) << "a new window";
}

// The system's clock that tells when it is first read.
struct FirstReading final : core::Clock {
  mutable std::promise<void> reached;
  mutable std::atomic<bool> read{false};

  std::chrono::system_clock::time_point wall() const override { return core::system_clock()->wall(); }
  std::chrono::steady_clock::time_point monotonic() const override {
    if (!read.exchange(true)) reached.set_value();
    return core::system_clock()->monotonic();
  }
};

// Serves a node whose lock `which` (chain or ledger) the test holds while it
// stops the server with a request to `route` parked on that lock.
template <class Which>
void stop_while_parked(const char* route, Which which) {
  ScratchDir scratch;
  // The node's clock is first read by the limiter, just before the handler
  // runs: it tells the test that the request has come that far.
  auto clock = std::make_shared<FirstReading>();
  std::future<void> handler_runs = clock->reached.get_future();
  RestServerSeams seams;
  seams.client_address = [](const SocketAddr& from) { return SocketAddr{IpAddr::v4({11, 0, 0, 1}), from.port}; };
  testing::ServedNode served(scratch / "data", std::move(seams), clock);
  const OlvekNode& node = served.node();

  auto held = which(node)->lock_blocking();
  Client client(served.port());
  client.send(get(route));
  handler_runs.wait();
  // Stopping shuts the connection, then waits for the parked handler.
  std::thread stopping([&] { served.stop(); });
  EXPECT_TRUE(client.closed_by_server());
  { auto released = std::move(held); }
  stopping.join();
  // Neither would return with a grant lost.
  EXPECT_EQ(node.chain->lock_blocking()->height, 0u);
  EXPECT_EQ(node.ledger->lock_blocking()->accounts.size(), 1u);
}

// A handler parked on a node lock when the server stops: stopping waits for
// it, it is granted the lock once the holder lets go, answers into a shut
// connection and releases the lock, so the lock is free afterwards.
TEST(RestServerShutdown, HandlerParkedOnANodeLockFinishesBeforeTheRuntimeGoes) {
  {
    SCOPED_TRACE("parked on the chain lock");
    stop_while_parked("/api/v1/blocks", [](const OlvekNode& n) { return n.chain; });
  }
  {
    SCOPED_TRACE("parked on the ledger lock, holding the chain's");
    stop_while_parked("/api/v1/accounts", [](const OlvekNode& n) { return n.ledger; });
  }
}

// A connection beyond the limit is closed as soon as it is accepted, said
// once; a place that frees is taken again.
TEST(RestServerLimit, AConnectionBeyondTheLimitIsClosedUntilAPlaceFrees) {
  ScratchDir scratch;
  NodeOptions options;
  options.chain_params = core::ChainParams::testing();
  options.temp_dir = scratch.path;
  options.max_rest_connections = 2;
  ::testing::internal::CaptureStderr();
  OlvekNode node = OlvekNode::create(NodeConfig{}, options);
  ::testing::internal::GetCapturedStderr();
  auto bound = RestServer::bind(node, 0);
  ASSERT_TRUE(bound);
  RestServer& server = **bound;
  std::thread serving([&] { server.serve(); });
  ::testing::internal::CaptureStdout();

  auto first = std::make_unique<Client>(server.port());
  Client second(server.port());
  for (int i = 0; i < 2; ++i) {
    Client beyond(server.port());
    EXPECT_TRUE(beyond.closed_by_server());
  }
  EXPECT_EQ(second.exchange(get("/api/v1/status")).result_int(), 200);
  first.reset();
  bool served_again = false;
  for (int attempt = 0; attempt < 1000 && !served_again; ++attempt) {
    Client next(server.port());
    try {
      served_again = next.exchange(get("/api/v1/status")).result_int() == 200;
    } catch (const boost::system::system_error&) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));  // the first one's task is still ending
    }
  }
  EXPECT_TRUE(served_again);

  server.stop();
  serving.join();
  const std::string out = ::testing::internal::GetCapturedStdout();
  const std::string line = "[RPC] Connection limit of 2 reached \xE2\x80\x94 refusing connections until one closes";
  EXPECT_NE(out.find(line), std::string::npos) << out;
  EXPECT_EQ(out.find(line), out.rfind(line)) << "said once while refusing";
}

TEST(RestServerBind, PortInUseIsTheOperatingSystemsError) {
  ScratchDir scratch;
  NodeOptions options;
  options.chain_params = core::ChainParams::testing();
  options.temp_dir = scratch.path;
  ::testing::internal::CaptureStderr();
  OlvekNode node = OlvekNode::create(NodeConfig{}, options);
  ::testing::internal::GetCapturedStderr();
  auto first = RestServer::bind(node, 0);
  ASSERT_TRUE(first);
  auto second = RestServer::bind(node, (*first)->port());
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().text, "Address already in use (os error 98)");
}

}  // namespace
}  // namespace olvek::node::rpc
