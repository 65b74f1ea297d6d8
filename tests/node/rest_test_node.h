// Helpers for tests of the REST API: a blocking HTTP client on one
// connection, a node served on 127.0.0.1:0, a chain store prepared at
// difficulty 1 before the node opens it, and body decoding into the answer
// records.
#pragma once

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "core/blockchain.h"
#include "core/chain_testing.h"
#include "core/json.h"
#include "core/ledger.h"
#include "node/node.h"
#include "node/rpc/records.h"
#include "node/rpc/server.h"

namespace olvek::node::rpc::testing {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

using HttpResponse = http::response<http::string_body>;

// A blocking client on one connection to the server, from `from` (another
// loopback address gives another client address).
class Client {
 public:
  explicit Client(uint16_t port, const char* from = "127.0.0.1") : socket_(context_) {
    socket_.open(tcp::v4());
    socket_.bind(tcp::endpoint(asio::ip::make_address_v4(from), 0));
    socket_.connect(tcp::endpoint(asio::ip::address_v4::loopback(), port));
  }

  // Sends the request text as it stands.
  void send(std::string_view raw) { asio::write(socket_, asio::buffer(raw)); }

  // Sends and reads one answer; a HEAD answer is read without a body.
  HttpResponse exchange(std::string_view raw) {
    send(raw);
    return read(raw.starts_with("HEAD "));
  }

  HttpResponse read(bool head = false) {
    http::response_parser<http::string_body> parser;
    parser.body_limit(boost::none);
    parser.skip(head);
    http::read(socket_, buffer_, parser);
    return parser.release();
  }

  // True when the server has closed its side, with nothing more to read.
  bool closed_by_server() {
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

inline std::string request(std::string_view method, std::string_view target, std::string_view extra_headers = "") {
  return std::string(method) + " " + std::string(target) + " HTTP/1.1\r\nHost: 127.0.0.1\r\n" +
         std::string(extra_headers) + "\r\n";
}

inline std::string get(std::string_view target, std::string_view extra_headers = "") {
  return request("GET", target, extra_headers);
}

inline std::string post_json(std::string_view target, std::string_view body,
                             std::string_view content_type = "application/json") {
  return request("POST", target,
                 "Content-Type: " + std::string(content_type) + "\r\nContent-Length: " + std::to_string(body.size()) +
                     "\r\n") +
         std::string(body);
}

// The body read as the record; the test fails when it does not read.
template <class T>
T decode(const std::string& body) {
  T value{};
  core::JsonError error;
  EXPECT_TRUE(core::json_decode(body, value, error)) << error.to_string() << " in " << body;
  return value;
}

// A record, or nothing for the body null.
template <class T>
std::optional<T> decode_nullable(const std::string& body) {
  if (body == "null") return std::nullopt;
  return decode<T>(body);
}

// Test chain parameters, with the chain core's notices kept off the output.
inline NodeOptions test_options(const std::filesystem::path& temp_dir) {
  NodeOptions options;
  options.chain_params = core::ChainParams::testing();
  options.temp_dir = temp_dir;
  return options;
}

// A data directory whose chain store and ledger file are written before a
// node opens them: blocks are mined at difficulty 1 and applied under the
// live rules (signatures checked, proofs not), each judged at its own time.
class PreparedStore {
 public:
  explicit PreparedStore(const std::filesystem::path& data_dir)
      : data_dir_(data_dir),
        chain_(core::testing::open_test_chain(made(data_dir) / "chain.db")),
        ledger_(core::Ledger::premine()) {}

  // Mines and applies the block; the test fails if it is refused.
  core::Block add(const core::Hash32& miner, std::vector<core::Transaction> txs, uint64_t timestamp) {
    core::Block block = core::testing::block_on(chain_->tip(), miner, std::move(txs), timestamp, chain_->difficulty);
    ::testing::internal::CaptureStderr();
    core::Result<void> applied = chain_->apply_block(block, ledger_, timestamp);
    std::string notice = ::testing::internal::GetCapturedStderr();
    EXPECT_TRUE(applied.ok()) << notice;
    return block;
  }
  const core::Ledger& ledger() const { return ledger_; }
  const core::Blockchain& chain() const { return *chain_; }

  // Saves the ledger and closes the store, for a node to open.
  void close() {
    EXPECT_TRUE(ledger_.save(data_dir_ / "ledger.bin"));
    chain_.reset();
  }

 private:
  static const std::filesystem::path& made(const std::filesystem::path& dir) {
    std::filesystem::create_directories(dir);
    return dir;
  }

  std::filesystem::path data_dir_;
  std::optional<core::Blockchain> chain_;
  core::Ledger ledger_;
};

// A node on a data directory (the premine and whatever a PreparedStore put
// there) served on 127.0.0.1:0 until destroyed.
class ServedNode {
 public:
  explicit ServedNode(const std::filesystem::path& data_dir, RestServerSeams seams = {},
                      std::shared_ptr<const core::Clock> clock = core::system_clock())
      : node_(open(data_dir, std::move(clock))) {
    auto bound = RestServer::bind(node_, 0, std::move(seams));
    EXPECT_TRUE(bound) << bound.error().text;
    server_ = std::move(*bound);
    serving_ = std::thread([this] { server_->serve(); });
  }
  ~ServedNode() { stop(); }

  void stop() {
    if (!serving_.joinable()) return;
    server_->stop();
    serving_.join();
  }

  const OlvekNode& node() const { return node_; }
  uint16_t port() const { return server_->port(); }

  // One request on a connection of its own.
  HttpResponse exchange(std::string_view raw) const {
    Client client(port());
    return client.exchange(raw);
  }

 private:
  static OlvekNode open(const std::filesystem::path& data_dir, std::shared_ptr<const core::Clock> clock) {
    NodeConfig config;
    config.data_dir = data_dir;
    NodeOptions options = test_options(data_dir.parent_path());
    options.clock = std::move(clock);
    ::testing::internal::CaptureStdout();
    ::testing::internal::CaptureStderr();
    OlvekNode node = OlvekNode::create(config, std::move(options));
    ::testing::internal::GetCapturedStderr();
    ::testing::internal::GetCapturedStdout();
    return node;
  }

  OlvekNode node_;
  std::unique_ptr<RestServer> server_;
  std::thread serving_;
};

}  // namespace olvek::node::rpc::testing
