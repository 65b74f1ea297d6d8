// One connection to a running node over loopback TCP: requests answered per
// second through the node's whole path (reader, message loop, outbound
// queue, writer task), for a Ping answered with a Pong and for a GetTxHashes
// answered with the 15,000 ids of its mempool. The baseline in the same run
// is the raw framing round trip: the same requests on the same kind of
// connection answered by a bare framing loop (recv_message, then
// send_message of the same reply). Compare:
//   NodeConnection/0 vs FramingRoundTrip/0   (Ping/Pong)
//   NodeConnection/1 vs FramingRoundTrip/1   (GetTxHashes/TxHashes)
// The client is the same blocking loop in both: write the request's frame,
// read the reply's frame whole (not decoded).
#include <benchmark/benchmark.h>

#include <array>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <filesystem>
#include <future>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core/bytes.h"
#include "core/hash.h"
#include "core/scratch_dir.h"
#include "node/async/log.h"
#include "node/node.h"
#include "node/run/node_run.h"
#include "node/wire/frame_io.h"
#include "node/wire/protocol.h"

namespace olvek::node {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;

constexpr size_t kMempoolIds = 15'000;

std::vector<std::string> mempool_ids() {
  std::vector<std::string> ids;
  for (size_t i = 0; i < kMempoolIds; ++i)
    ids.push_back(core::to_hex(core::sha3_256(core::as_bytes(std::to_string(i)))));
  return ids;
}

// Arg 0 asks Ping, arg 1 GetTxHashes.
Message request_of(int64_t arg) { return arg == 0 ? Message{Message::Ping{7}} : Message{Message::GetTxHashes{}}; }

// Sends the request and reads the reply frame until the benchmark is done;
// the first reply is decoded and checked, the others only read.
void run_client(benchmark::State& state, const SocketAddr& server, size_t opening_frames) {
  asio::io_context io;
  tcp::socket socket(io);
  socket.connect(to_endpoint<tcp::endpoint>(server));
  socket.set_option(tcp::no_delay(true));
  std::array<uint8_t, 4> prefix;
  std::string body;
  auto read_frame = [&] {
    asio::read(socket, asio::buffer(prefix));
    body.resize(size_t{prefix[0]} << 24 | size_t{prefix[1]} << 16 | size_t{prefix[2]} << 8 | prefix[3]);
    asio::read(socket, asio::buffer(body));
  };
  for (size_t i = 0; i < opening_frames; ++i) read_frame();

  const Frame request = encode_frame(request_of(state.range(0))).value();
  const auto send_request = [&] { asio::write(socket, asio::buffer(request.bytes().data(), request.bytes().size())); };
  send_request();
  read_frame();
  core::Result<Message> first = Message::deserialize(core::as_bytes(body));
  const bool answered =
      first && (state.range(0) == 0 ? first->kind() == Message::Kind::Pong
                                    : first->kind() == Message::Kind::TxHashes &&
                                          std::get<Message::TxHashes>(first->body).hashes.size() == kMempoolIds);
  if (!answered) {
    state.SkipWithError("unexpected reply");
    return;
  }
  for (auto _ : state) {
    send_request();
    read_frame();
  }
  state.SetItemsProcessed(state.iterations());
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(request.bytes().size() + 4 + body.size()));
}

// A node on 127.0.0.1 at a port of the system's choosing, with a mempool of
// kMempoolIds transactions, run by two threads.
struct RunningNode {
  core::testing::ScratchDir dir;
  asio::io_context ctx;
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work{ctx.get_executor()};
  std::vector<std::thread> threads;
  OlvekNode node;
  SocketAddr addr;

  RunningNode() {
    NodeOptions options;
    options.chain_params = core::ChainParams::testing();
    options.temp_dir = dir.path;
    options.builtin_seeds.clear();
    options.listen_ip = IpAddr::v4({127, 0, 0, 1});
    options.ping_interval = std::chrono::hours(1);
    options.idle_timeout = std::chrono::hours(2);
    options.upkeep_pause = std::chrono::hours(1);
    std::promise<SocketAddr> listening;
    options.on_listening = [&listening](const SocketAddr& at) { listening.set_value(at); };
    NodeConfig config;
    config.port = 0;
    config.discovery = false;
    node = OlvekNode::create(config, std::move(options));
    {
      auto pool = node.mempool->lock_blocking();
      for (const std::string& id : mempool_ids())
        pool->add(id, core::Transaction{}, core::monotonic_ms(*node.options->clock));
    }
    asio::co_spawn(ctx, run_node(node), asio::detached);
    for (int i = 0; i < 2; ++i) threads.emplace_back([this] { ctx.run(); });
    addr = listening.get_future().get();
  }
  ~RunningNode() {
    work.reset();
    ctx.stop();
    for (std::thread& t : threads) t.join();
  }
};

void BM_NodeConnection(benchmark::State& state) {
  set_log_level(LogLevel::Warn);  // no line per connection in the report
  {
    RunningNode node;
    run_client(state, node.addr, 2);  // Hello, GetChainHeight
  }
  set_log_level(LogLevel::Info);
}
BENCHMARK(BM_NodeConnection)->Arg(0)->Arg(1)->UseRealTime();

// The framing alone: one coroutine on its own thread answers every request
// with the reply the node would give, encoded afresh each time.
asio::awaitable<void> answer_framing(tcp::socket socket, std::vector<std::string> ids) {
  FrameReader reader;
  for (;;) {
    IoResult<Message> request = co_await recv_message(socket, reader);
    if (!request) co_return;
    Message reply = request.value().kind() == Message::Kind::Ping
                        ? Message{Message::Pong{std::get<Message::Ping>(request.value().body).nonce}}
                        : Message{Message::TxHashes{ids}};
    if (!co_await send_message(socket, reply)) co_return;
  }
}

void BM_FramingRoundTrip(benchmark::State& state) {
  asio::io_context server_ctx;
  tcp::acceptor acceptor(server_ctx, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  acceptor.async_accept([&](boost::system::error_code ec, tcp::socket socket) {
    if (ec) return;
    socket.set_option(tcp::no_delay(true));
    asio::co_spawn(server_ctx, answer_framing(std::move(socket), mempool_ids()), asio::detached);
  });
  std::thread server([&] { server_ctx.run(); });
  run_client(state, *from_endpoint(acceptor.local_endpoint()), 0);  // its end closes the server's loop
  server.join();
}
BENCHMARK(BM_FramingRoundTrip)->Arg(0)->Arg(1)->UseRealTime();

}  // namespace
}  // namespace olvek::node
