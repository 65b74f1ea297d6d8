/*
 * Tests the node's REST server over real loopback TCP connections. The fixture builds a node on
 * testing chain parameters and mines one block through submit_mined_block. It then binds the
 * server on port 0 so the operating system picks a free port, and runs serve() on its own thread
 * until TearDown stops and joins it. A blocking Client writes raw request text and parses each
 * answer with Beast, so malformed requests can be sent as well as valid ones. The tests cover
 * status codes, CORS headers, body limits, URL and query parsing, content types, HEAD, the
 * loopback rate-limit exemption, concurrent connections, the worker threads and bind failure.
 */
#include "node/rpc/server.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "core/bytes.h"
#include "core/chain_testing.h"
#include "node/rpc/rate_limiter.h"

namespace olvek::node::rpc {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using core::testing::ScratchDir;

// The exact Vary value expected on answers that carry CORS handling.
constexpr std::string_view VARY = "origin, access-control-request-method, access-control-request-headers";
// The second entry of ALLOWED_ORIGINS serves as the allowed origin; a case appends "/" to it to
// show that only an exact match is echoed back.
const std::string ALLOWED = std::string(ALLOWED_ORIGINS[1]);

// A blocking client on one connection to the server.
class Client {
 public:
  // The socket gets its own io_context and is used only through blocking calls, so that context
  // never has to run.
  explicit Client(uint16_t port) : socket_(context_) {
    socket_.connect(tcp::endpoint(asio::ip::address_v4::loopback(), port));
  }

  // Sends the request text as it stands and reads one answer; a HEAD answer
  // is read without a body.
  void send(std::string_view raw) { asio::write(socket_, asio::buffer(raw)); }

  // A HEAD answer carries a Content-Length but no body, so HEAD is detected from the request text;
  // this tells the parser not to wait for body bytes that never come.
  http::response<http::string_body> exchange(std::string_view raw) {
    send(raw);
    return read(raw.starts_with("HEAD "));
  }

  // Lifting Beast's default body limit lets large answers parse. buffer_ persists across reads, so
  // bytes read past one answer are used for the next one on the same connection.
  http::response<http::string_body> read(bool head = false) {
    http::response_parser<http::string_body> parser;
    parser.body_limit(boost::none);
    parser.skip(head);
    http::read(socket_, buffer_, parser);
    return parser.release();
  }

  // True when the server has closed its side, with nothing more to read.
  bool closed_by_server() {
    // This blocks until one byte arrives or the server closes. Only end-of-file counts as closed;
    // a byte still to be read returns false.
    beast::error_code ec;
    char byte;
    socket_.read_some(asio::buffer(&byte, 1), ec);
    return ec == asio::error::eof;
  }

 private:
  asio::io_context context_;
  tcp::socket socket_;
  beast::flat_buffer buffer_;
};

// Any extra header lines must each end in CRLF; the final CRLF ends the header block, and no body
// is sent.
std::string get(std::string_view target, std::string_view extra_headers = "") {
  return "GET " + std::string(target) + " HTTP/1.1\r\nHost: 127.0.0.1\r\n" + std::string(extra_headers) + "\r\n";
}

// Same as get for any method; a Content-Length is sent only if the caller passes it in
// extra_headers.
std::string request(std::string_view method, std::string_view target, std::string_view extra_headers = "") {
  return std::string(method) + " " + std::string(target) + " HTTP/1.1\r\nHost: 127.0.0.1\r\n" +
         std::string(extra_headers) + "\r\n";
}

std::string origin(std::string_view value) { return "Origin: " + std::string(value) + "\r\n"; }

// A node on a fresh test chain with one mined block, served on 127.0.0.1:0.
struct RestServerTest : ::testing::Test {
  // Declared before node so it is constructed first, because make_node reads scratch.path; it is
  // also destroyed after the node.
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

  // The block is mined before binding, so every status answer reports the height after that block.
  // The ASSERT returns from SetUp before the serving thread starts if binding fails.
  void SetUp() override {
    mine_one_block();
    auto bound = RestServer::bind(node, 0);
    ASSERT_TRUE(bound) << bound.error().text;
    server = std::move(*bound);
    ASSERT_NE(server->port(), 0);
    serving = std::thread([this] { server->serve(); });
  }

  // serving is not joinable if SetUp failed before starting it, or if a test has already stopped
  // and joined it itself.
  void TearDown() override {
    if (!serving.joinable()) return;
    server->stop();
    serving.join();
  }

  // The lambda's scope releases the shared chain lock before the block is submitted. The coroutine
  // runs to completion on a local io_context, and its handler rethrows any exception and records
  // whether the block was accepted.
  void mine_one_block() {
    core::Block block = [&] {
      auto chain = node.chain->lock_shared_blocking();
      return core::testing::next_block(*chain, core::testing::test_key(1).public_key);
    }();
    asio::io_context context;
    bool accepted = false;
    ::testing::internal::CaptureStdout();
    asio::co_spawn(context, node.submit_mined_block(block), [&](std::exception_ptr e, bool ok) {
      if (e) std::rethrow_exception(e);
      accepted = ok;
    });
    context.run();
    ::testing::internal::GetCapturedStdout();
    ASSERT_TRUE(accepted);
  }

  // The status body as the node's chain and ledger, read directly, give it.
  std::string expected_status() const {
    // Peer and mempool counts are zero because this node has no peers and nothing is submitted to
    // it. The test expects the transaction count to equal the height text.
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

// status of 0 is never used. An empty header value means the header must be absent, and a body of
// "status" stands for expected_status(), computed when the case is checked.
struct Case {
  std::string name;
  std::string raw;
  unsigned status;
  Headers headers;
  std::string body;
};

// Each case gets a fresh connection, so an answer that closes the connection cannot affect the
// next case.
TEST_F(RestServerTest, StepsAnswerInTheirOrder) {
  const std::string text = std::string(TEXT_PLAIN);
  // Preflight answers must carry methods, headers and Vary, and must not carry credentials,
  // max-age or expose-headers.
  const Headers preflight = {{"Access-Control-Allow-Methods", "GET,POST"},
                             {"Access-Control-Allow-Headers", "*"},
                             {"Vary", std::string(VARY)},
                             {"Access-Control-Allow-Credentials", ""},
                             {"Access-Control-Max-Age", ""},
                             {"Access-Control-Expose-Headers", ""}};
  // Copies h and overlays more, with later keys winning; this lets a case add or blank the
  // Allow-Origin entry.
  auto with = [](Headers h, Headers more) {
    for (auto& [k, v] : more) h[k] = v;
    return h;
  };
  // The limit is 524288 bytes: exactly that passes and 524289 is refused with 413. Preflights
  // answer 200 even on unknown paths and with oversized declared bodies, and URL errors quote the
  // percent-decoded segment.
  const std::vector<Case> cases = {
      {"preflight from an allowed origin", request("OPTIONS", "/api/v1/submit_tx", origin(ALLOWED)), 200,
       with(preflight, {{"Access-Control-Allow-Origin", ALLOWED}}), ""},
      {"preflight from another origin", request("OPTIONS", "/api/v1/submit_tx", origin("https://olvek.example.com")),
       200, with(preflight, {{"Access-Control-Allow-Origin", ""}}), ""},
      {"preflight from an allowed origin with a path", request("OPTIONS", "/api/v1/status", origin(ALLOWED + "/")),
       200, with(preflight, {{"Access-Control-Allow-Origin", ""}}), ""},
      {"preflight on an unknown path", request("OPTIONS", "/nowhere"), 200, preflight, ""},
      {"preflight with a body over the limit", request("OPTIONS", "/api/v1/status", "Content-Length: 9999999\r\n"),
       200, preflight, ""},
      {"status from an allowed origin", get("/api/v1/status", origin(ALLOWED)), 200,
       {{"Access-Control-Allow-Origin", ALLOWED},
        {"Vary", std::string(VARY)},
        {"Content-Type", "application/json"},
        {"Access-Control-Allow-Methods", ""}},
       "status"},
      {"status from another origin", get("/api/v1/status", origin("http://olvek.example")), 200,
       {{"Access-Control-Allow-Origin", ""}, {"Vary", std::string(VARY)}}, "status"},
      {"status with a query", get("/api/v1/status?x=1"), 200, {}, "status"},
      {"unknown path", get("/api/v1/nowhere", origin(ALLOWED)), 404,
       {{"Access-Control-Allow-Origin", ALLOWED}, {"Vary", std::string(VARY)}, {"Content-Type", ""}}, ""},
      {"trailing slash", get("/api/v1/status/"), 404, {}, ""},
      {"outside the api", get("/status"), 404, {}, ""},
      {"POST on a GET route", request("POST", "/api/v1/status", "Content-Length: 0\r\n"), 405,
       {{"Allow", "GET,HEAD"}}, ""},
      {"GET on a POST route", get("/api/v1/submit_block"), 405, {{"Allow", "POST"}}, ""},
      {"DELETE on a parameter route", request("DELETE", "/api/v1/accounts/x/txs"), 405, {{"Allow", "GET,HEAD"}}, ""},
      {"declared body of exactly the limit", get("/api/v1/status", "Content-Length: 524288\r\n"), 200, {}, "status"},
      {"declared body over the limit, unknown path", request("POST", "/nowhere", "Content-Length: 524289\r\n"), 413,
       {{"Content-Type", text}, {"Vary", std::string(VARY)}}, "length limit exceeded"},
      {"declared body over the limit, known route",
       request("POST", "/api/v1/submit_tx",
               "Content-Type: application/json\r\nContent-Length: 104857600\r\n" + origin(ALLOWED)),
       413, {{"Content-Type", text}, {"Access-Control-Allow-Origin", ALLOWED}}, "length limit exceeded"},
      {"index of letters", get("/api/v1/blocks/abc"), 400, {{"Content-Type", text}},
       "Invalid URL: Cannot parse `abc` to a `u64`"},
      {"negative index", get("/api/v1/blocks/-1/txs"), 400, {}, "Invalid URL: Cannot parse `-1` to a `u64`"},
      {"index above 64 bits", get("/api/v1/blocks/18446744073709551616"), 400, {},
       "Invalid URL: Cannot parse `18446744073709551616` to a `u64`"},
      {"percent-encoded index", get("/api/v1/blocks/%41"), 400, {}, "Invalid URL: Cannot parse `A` to a `u64`"},
      {"parameter not UTF-8", get("/api/v1/tx/ab%FF"), 400, {}, "Invalid URL: Invalid UTF-8 in `hash`"},
      {"index not UTF-8", get("/api/v1/blocks/%C0%80"), 400, {}, "Invalid URL: Invalid UTF-8 in `index`"},
      {"malformed paging query", get("/api/v1/accounts/ovk1/blocks?offset=abc"), 400, {{"Content-Type", text}},
       "Failed to deserialize query string: offset: invalid digit found in string"},
      {"JSON route with a text body", request("POST", "/api/v1/submit_tx", "Content-Type: text/plain\r\n"), 415,
       {{"Content-Type", text}}, "Expected request with `Content-Type: application/json`"},
      {"JSON route without a content type", request("POST", "/api/v1/submit_block", "Content-Length: 2\r\n") + "{}",
       415, {}, "Expected request with `Content-Type: application/json`"},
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
  // 0x80001 is 524289, one byte over the limit, so the hex chunk-size line "80001" matches the
  // chunk exactly.
  std::string chunk(BODY_LIMIT + 1, ' ');
  std::string raw = request("POST", "/api/v1/submit_tx",
                            "Content-Type: application/json\r\nTransfer-Encoding: chunked\r\n") +
                    "80001\r\n" + chunk + "\r\n0\r\n\r\n";
  ASSERT_EQ(chunk.size(), 0x80001u);
  // The large body is written on its own thread so the test thread can read the 413 while the
  // write may still be blocked.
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
  // Only the interim 100 answer is read; the two declared body bytes are never sent.
  Client client(server->port());
  auto res = client.exchange(request(
      "POST", "/api/v1/submit_tx", "Content-Type: application/json\r\nContent-Length: 2\r\nExpect: 100-continue\r\n"));
  EXPECT_EQ(res.result_int(), 100);
}

// A HEAD answer carries the GET answer's headers, its length included.
TEST_F(RestServerTest, HeadAnswersWithTheHeadersOfGet) {
  // The GET gives the length that the HEAD answer must repeat, on the same kept-alive connection.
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
  // Alternates GET (200) and POST (405), and requires the connection to stay alive each time.
  // ASSERT stops at the first request that fails.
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
  // Each request lacks the blank line that ends its headers, so the server is left waiting on all
  // four connections.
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

// Two workers exist while serving; once the server is stopped, joined and destroyed, none remain.
TEST_F(RestServerTest, ConnectionsAreServedByTwoNamedWorkers) {
  EXPECT_EQ(threads_named("rpc-worker"), 2);
  server->stop();
  serving.join();
  server.reset();
  EXPECT_EQ(threads_named("rpc-worker"), 0);
}

TEST(RestServerBind, PortInUseIsTheOperatingSystemsError) {
  ScratchDir scratch;
  NodeOptions options;
  options.chain_params = core::ChainParams::testing();
  options.temp_dir = scratch.path;
  ::testing::internal::CaptureStderr();
  OlvekNode node = OlvekNode::create(NodeConfig{}, options);
  ::testing::internal::GetCapturedStderr();
  // The first server stays bound while the second tries its port, so the second bind must fail
  // with the system error text.
  auto first = RestServer::bind(node, 0);
  ASSERT_TRUE(first);
  auto second = RestServer::bind(node, (*first)->port());
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().text, "Address already in use (os error 98)");
}

}  // namespace
}  // namespace olvek::node::rpc
