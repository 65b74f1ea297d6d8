// Peer messages: encoding and decoding of the two largest kinds a node sends
// (a Blocks reply of about 1 MiB, a TxHashes of 15,000 ids) in bytes per
// second, and a Ping/Pong round trip over loopback TCP. Compare within one
// run:
//   Encode/* vs MemcpyBaseline (copying the same bytes);
//   Decode/* vs SkipBaseline (scanning the same JSON without keeping it);
//   PingPong vs RawPingPong (4-byte writes and reads, no JSON or framing).
#include <benchmark/benchmark.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <array>
#include <cstring>
#include <functional>
#include <string>
#include <thread>

#include "core/json.h"
#include "node/wire/frame_io.h"
#include "node/wire/protocol.h"

namespace olvek::node {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;

// Builds a deterministic transaction from i: each byte of the four 32-byte fields and the 64-byte
// signature mixes i with its position k and wraps to 0..255 through the cast. For example, i = 1
// and k = 0 give sender[0] = 7 and recipient[0] = 11.
core::Transaction bench_tx(uint64_t i) {
  core::Transaction tx;
  tx.version = 1;
  for (size_t k = 0; k < 32; ++k) {
    tx.sender[k] = static_cast<uint8_t>(i * 7 + k * 13);
    tx.recipient[k] = static_cast<uint8_t>(i * 11 + k * 17);
    tx.prev_tx_hash[k] = static_cast<uint8_t>(i + k * 29);
    tx.dede_proof[k] = static_cast<uint8_t>(i * 3 + k * 31);
  }
  for (size_t k = 0; k < 64; ++k) tx.signature[k] = static_cast<uint8_t>(i * 5 + k * 37);
  tx.amount = 1'000'000 + i;
  tx.fee = 1000;
  tx.sequence = i;
  tx.timestamp_ms = 1'765'700'000'000 + i;
  tx.dede_steps = 2000;
  return tx;
}

// A Blocks reply just under the frame limit: blocks of 20 transactions.
Message blocks_message() {
  Message::Blocks reply;
  std::string json;
  // Adds one block per pass and serializes the whole reply again. On the first pass whose JSON
  // exceeds MAX_MESSAGE_SIZE, the block just added is dropped, which leaves the most whole blocks
  // that fit. If one block alone is too big, the reply comes back empty.
  for (uint64_t height = 1;; ++height) {
    core::Block block;
    block.index = height;
    block.timestamp = 1'765'700'000'000 + height;
    block.nonce = height * 7919;
    block.reward = 15'850'000;
    // Transaction indices run from height*20 to height*20+19, so height 1 uses 20..39 and no two
    // blocks share an index.
    for (uint64_t i = 0; i < 20; ++i) block.transactions.push_back(bench_tx(height * 20 + i));
    reply.blocks.push_back(block);
    // Cleared before each pass so the size check sees only this pass's text.
    json.clear();
    Message{reply}.serialize(json);
    if (json.size() > MAX_MESSAGE_SIZE) {
      reply.blocks.pop_back();
      return Message{std::move(reply)};
    }
  }
}

Message tx_hashes_message() {
  Message::TxHashes hashes;
  // Each entry is the hex form of bench_tx(i).sender for i from 0 to 14,999.
  for (uint64_t i = 0; i < 15'000; ++i) hashes.hashes.push_back(core::to_hex(bench_tx(i).sender));
  return Message{std::move(hashes)};
}

// Both function-local statics are built on the first call, before any timed loop reads them, and
// are shared by every benchmark. An argument of 0 selects Blocks and any other value selects
// TxHashes.
const Message& sample(int which) {
  static const Message blocks = blocks_message();
  static const Message hashes = tx_hashes_message();
  return which == 0 ? blocks : hashes;
}

std::string encoded(const Message& m) {
  std::string json;
  m.serialize(json);
  return json;
}

void label(benchmark::State& state) { state.SetLabel(state.range(0) == 0 ? "Blocks ~1MiB" : "TxHashes 15000"); }

void BM_Encode(benchmark::State& state) {
  const Message& m = sample(static_cast<int>(state.range(0)));
  size_t bytes = 0;
  for (auto _ : state) {
    // Only the frame's body is counted, so the byte rate lines up with the JSON length used by the
    // baselines.
    auto frame = encode_frame(m);
    bytes = frame.value().body().size();
    benchmark::DoNotOptimize(frame);
  }
  // The rate is iterations times the body size of the last pass.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes));
  label(state);
}
BENCHMARK(BM_Encode)->Arg(0)->Arg(1);

void BM_MemcpyBaseline(benchmark::State& state) {
  const std::string json = encoded(sample(static_cast<int>(state.range(0))));
  for (auto _ : state) {
    // The allocation and zero fill happen on every pass, as the encoder must also produce a fresh
    // buffer.
    std::string copy(json.size(), '\0');
    std::memcpy(copy.data(), json.data(), json.size());
    benchmark::DoNotOptimize(copy);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * json.size()));
  label(state);
}
BENCHMARK(BM_MemcpyBaseline)->Arg(0)->Arg(1);

void BM_Decode(benchmark::State& state) {
  const std::string json = encoded(sample(static_cast<int>(state.range(0))));
  for (auto _ : state) {
    // On a decode failure the run is marked with the error text.
    auto m = decode_body(core::as_bytes(json));
    if (!m) state.SkipWithError(m.error().text.c_str());
    benchmark::DoNotOptimize(m);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * json.size()));
  label(state);
}
BENCHMARK(BM_Decode)->Arg(0)->Arg(1);

void BM_SkipBaseline(benchmark::State& state) {
  const std::string json = encoded(sample(static_cast<int>(state.range(0))));
  for (auto _ : state) {
    // Scans and validates the JSON without building a Message. The result is kept so the scan
    // cannot be optimized away.
    core::JsonReader r(json);
    bool ok = r.skip_value() && r.finish();
    benchmark::DoNotOptimize(ok);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * json.size()));
  label(state);
}
BENCHMARK(BM_SkipBaseline)->Arg(0)->Arg(1);

// A connected pair on 127.0.0.1 whose far end runs `serve` on its own thread.
// The benchmark loop itself runs inside a coroutine on the near end.
void run_round_trips(benchmark::State& state, std::function<asio::awaitable<void>(tcp::socket&)> serve,
                     std::function<asio::awaitable<bool>(tcp::socket&)> round_trip) {
  // Each end has its own io_context: the server's runs on a separate thread and the client's runs
  // on the calling thread.
  asio::io_context server_ctx, client_ctx;
  // Port 0 lets the system pick a free port, which local_endpoint then reports.
  tcp::acceptor acceptor(server_ctx, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  tcp::socket client(client_ctx);
  // The blocking connect completes against the listen backlog, so the accept that follows returns
  // at once.
  client.connect(acceptor.local_endpoint());
  tcp::socket server = acceptor.accept();
  // Nagle's algorithm is disabled on both ends so each small message is sent immediately, not held
  // back for coalescing.
  client.set_option(tcp::no_delay(true));
  server.set_option(tcp::no_delay(true));
  asio::co_spawn(server_ctx, serve(server), asio::detached);
  std::thread server_thread([&] { server_ctx.run(); });
  asio::co_spawn(
      client_ctx,
      [&]() -> asio::awaitable<void> {
        for (auto _ : state) {
          if (!co_await round_trip(client)) {
            state.SkipWithError("round trip failed");
            break;
          }
        }
        // Half-closing the client gives the server end-of-file. Its read then fails, serve
        // returns, server_ctx runs out of work, and the join below can return.
        client.shutdown(tcp::socket::shutdown_send);
      },
      asio::detached);
  // This returns once the benchmark coroutine has finished.
  client_ctx.run();
  server_thread.join();
}

void BM_PingPong(benchmark::State& state) {
  run_round_trips(
      state,
      [](tcp::socket& s) -> asio::awaitable<void> {
        FrameReader reader;
        for (;;) {
          auto ping = co_await recv_message(s, reader);
          // A failed read, such as end-of-file after the client's shutdown, ends the server.
          if (!ping) co_return;
          auto nonce = std::get<Message::Ping>(ping.value().body).nonce;
          if (!co_await send_message(s, Message{Message::Pong{nonce}})) co_return;
        }
      },
      [reader = std::make_shared<FrameReader>(), nonce = uint64_t{0}](tcp::socket& s) mutable -> asio::awaitable<bool> {
        ++nonce;
        if (!co_await send_message(s, Message{Message::Ping{nonce}})) co_return false;
        auto pong = co_await recv_message(s, *reader);
        // The round trip succeeds only if the Pong echoes this call's nonce (1, 2, 3, ...).
        co_return pong.ok() && std::get<Message::Pong>(pong.value().body).nonce == nonce;
      });
}
// Wall time is used because the work is split across two threads and socket waits, which the
// calling thread's CPU time would miss.
BENCHMARK(BM_PingPong)->UseRealTime();

void BM_RawPingPong(benchmark::State& state) {
  auto transfer = [](tcp::socket& s, bool write_first) -> asio::awaitable<bool> {
    std::array<uint8_t, 4> word{};
    // Errors come back as the ec half of each structured result, not as exceptions.
    const auto token = as_result;
    // The client writes first and then reads. The server reads and then writes back the same four
    // bytes.
    if (write_first) {
      auto [ec, n] = co_await asio::async_write(s, asio::buffer(word), token);
      if (ec) co_return false;
    }
    auto [ec, n] = co_await asio::async_read(s, asio::buffer(word), token);
    if (ec) co_return false;
    if (!write_first) {
      auto [wec, wn] = co_await asio::async_write(s, asio::buffer(word), token);
      if (wec) co_return false;
    }
    co_return true;
  };
  run_round_trips(
      state,
      [transfer](tcp::socket& s) -> asio::awaitable<void> {
        // Echoes until a transfer fails, which happens once the client shuts down its sending
        // side.
        while (co_await transfer(s, false)) {
        }
      },
      [transfer](tcp::socket& s) { return transfer(s, true); });
}
BENCHMARK(BM_RawPingPong)->UseRealTime();

}  // namespace
}  // namespace olvek::node
