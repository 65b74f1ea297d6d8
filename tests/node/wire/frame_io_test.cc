/*
 * Tests length-prefixed framing over streams. Each frame is a four-byte big-endian length followed
 * by a body of at most MAX_MESSAGE_SIZE bytes. recv_frame fills a reused FrameReader from a
 * ScriptedStream whose read size, write size and errors are set per case. The tests check that
 * recv_frame never reads beyond the current frame, that send_frame writes the prefix and body
 * together and maps socket errors to IoError, and that messages round-trip at the size limit.
 * Later tests layer send_message, recv_message and read_messages on top, including a ticker
 * interrupting a half-read frame and an echo over real TCP.
 */
#include "node/wire/frame_io.h"

#include <gtest/gtest.h>

#include <boost/asio/detached.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/experimental/channel.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>

#include <cerrno>
#include <string>
#include <vector>

#include "node/sample_messages.h"
#include "node/scripted_stream.h"

namespace olvek::node {
namespace {

using boost::asio::awaitable;
using testing::ScriptedStream;

// The most significant byte comes first; for example, length 10 becomes the bytes 0, 0, 0, 10.
// Only the low 32 bits of the length are kept.
std::string prefix_of(size_t length) {
  return {static_cast<char>(length >> 24), static_cast<char>(length >> 16), static_cast<char>(length >> 8),
          static_cast<char>(length)};
}

std::string frame_of(const std::string& body) { return prefix_of(body.size()) + body; }

// What one recv_frame call gave: the body, or the error's kind and text.
struct Received {
  bool ok = false;
  std::string body;
  IoError error;
};

// Makes up to `calls` recv_frame calls on one FrameReader and stops at the first error, so that
// error is always the last entry. Each body is copied out because the reader is reused by the next
// call.
awaitable<std::vector<Received>> receive(ScriptedStream& stream, size_t calls) {
  FrameReader reader;
  std::vector<Received> out;
  for (size_t i = 0; i < calls; ++i) {
    IoResult<core::ByteView> r = co_await recv_frame(stream, reader);
    if (!r) {
      out.push_back({false, {}, r.error()});
      break;
    }
    out.push_back({true, std::string(r.value().begin(), r.value().end()), {}});
  }
  co_return out;
}

// read_piece caps how many bytes one read may return; SIZE_MAX means no cap.
struct ReceiveCase {
  const char* name;
  std::string input;
  size_t read_piece;
  std::vector<std::string> bodies;  // in order, then the error below unless empty
  IoError error;
  size_t left_unread = 0;  // bytes the reader must not have taken
};

TEST(FramingTest, ReceivesExactlyOneFramePerCall) {
  const std::string ping = R"({"Ping":{"nonce":7}})";
  const std::string big(MAX_MESSAGE_SIZE, 'x');
  const IoError eof = IoError::unexpected_eof();
  // In "one byte over", the prefix announces 1048577 bytes. The reader rejects it from the prefix
  // alone and leaves the 3 following bytes in the stream. "end at a frame boundary" still ends in
  // an unexpected-EOF error, because every case reads one call past its bodies.
  const ReceiveCase cases[] = {
      {"trickled one byte at a time", frame_of(ping) + frame_of("\"GetPeers\""), 1, {ping, "\"GetPeers\""}, eof},
      {"back to back in one piece", frame_of(ping) + frame_of(ping), SIZE_MAX, {ping, ping}, eof},
      {"end after 2 prefix bytes", prefix_of(20).substr(0, 2), SIZE_MAX, {}, eof},
      {"end at a frame boundary", "", SIZE_MAX, {}, eof},
      {"end mid-body", frame_of(ping).substr(0, 10), SIZE_MAX, {}, eof},
      {"end between frames", frame_of(ping), 3, {ping}, eof},
      {"empty body", frame_of(""), SIZE_MAX, {""}, eof},
      {"largest body", frame_of(big), 100000, {big}, eof},
      {"one byte over",
       prefix_of(MAX_MESSAGE_SIZE + 1) + "xyz",
       SIZE_MAX,
       {},
       IoError::invalid_data("message too large: 1048577 bytes"),
       3},
      {"largest prefix",
       "\xff\xff\xff\xff",
       SIZE_MAX,
       {},
       IoError::invalid_data("message too large: 4294967295 bytes")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    boost::asio::io_context ctx;
    ScriptedStream stream(ctx.get_executor());
    stream.read_piece = c.read_piece;
    stream.feed(c.input);
    stream.close();
    // One call more than the expected bodies, so the final call shows how the input ends.
    auto got = testing::run_until_done(ctx, receive(stream, c.bodies.size() + 1));
    ASSERT_EQ(got.size(), c.bodies.size() + 1);
    for (size_t i = 0; i < c.bodies.size(); ++i) {
      EXPECT_TRUE(got[i].ok);
      // Sizes are compared first and contents through ==, so a mismatch on the megabyte body
      // reports sizes rather than printing both strings.
      EXPECT_EQ(got[i].body.size(), c.bodies[i].size());
      EXPECT_TRUE(got[i].body == c.bodies[i]) << "frame " << i;
    }
    EXPECT_FALSE(got.back().ok);
    EXPECT_EQ(got.back().error, c.error);
    EXPECT_EQ(stream.unread(), c.left_unread);
  }
}

// The reader never takes a byte of the next frame: after each frame, the
// stream still holds every byte after it.
TEST(FramingTest, NeverReadsAheadOfTheFrame) {
  boost::asio::io_context ctx;
  ScriptedStream stream(ctx.get_executor());
  const std::string first = frame_of("\"GetPeers\""), second = frame_of("\"GetTxHashes\"");
  stream.feed(first + second);
  FrameReader reader;
  auto body = testing::run_until_done(ctx, recv_frame(stream, reader));
  ASSERT_TRUE(body);
  // Exactly the whole second frame is still unread, so the reader took no byte beyond the first
  // frame.
  EXPECT_EQ(stream.unread(), second.size());
}

TEST(FramingTest, ReadErrorIsReportedAsTheSocketGivesIt) {
  boost::asio::io_context ctx;
  ScriptedStream stream(ctx.get_executor());
  stream.feed(prefix_of(9) + "abc");
  stream.fail(boost::asio::error::connection_reset);
  auto got = testing::run_until_done(ctx, receive(stream, 1));
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].error.kind, IoError::Kind::Other);
  EXPECT_EQ(got[0].error.text, "Connection reset by peer (os error 104)");
  EXPECT_EQ(got[0].error.os_code, ECONNRESET);
}

// A frame announced at 1 MiB gets buffer space only as its bytes arrive.
TEST(FramingTest, BodyBufferGrowsWithTheBytesNotTheAnnouncedLength) {
  FrameReader reader;
  const std::string prefix = prefix_of(MAX_MESSAGE_SIZE);
  // A fresh reader offers exactly the four prefix bytes as its first writable space.
  auto space = reader.space();
  ASSERT_EQ(space.size(), 4u);
  std::copy(prefix.begin(), prefix.end(), space.begin());
  // commit returns whether a whole frame is now complete; after only the prefix it is not.
  ASSERT_FALSE(reader.commit(4).value());
  size_t offered = 0, largest = 0, pieces = 0;
  // Each round fills whatever space the reader offers, until commit reports the frame complete.
  for (bool whole = false; !whole; ++pieces) {
    space = reader.space();
    if (pieces == 0) {
      EXPECT_LE(space.size(), 4096u);
    }
    largest = std::max(largest, space.size());
    offered += space.size();
    whole = reader.commit(space.size()).value();
  }
  EXPECT_EQ(offered, MAX_MESSAGE_SIZE);
  // These bounds limit both the largest single buffer offer and the number of rounds needed to
  // reach 1 MiB.
  EXPECT_LE(largest, MAX_MESSAGE_SIZE / 2);
  EXPECT_LE(pieces, 12u);
  EXPECT_EQ(reader.body().size(), MAX_MESSAGE_SIZE);
  // The next frame starts with its prefix.
  EXPECT_EQ(reader.space().size(), 4u);
}

// write_piece caps how many bytes one write accepts; 0 accepts nothing. write_calls is the number
// of writes the stream must have seen.
struct SendCase {
  const char* name;
  size_t write_piece;
  boost::system::error_code error;
  IoResult<void> expected;
  size_t write_calls;
};

TEST(FramingTest, SendsPrefixAndBodyInOneWrite) {
  // The frame is 14 bytes, a 4-byte prefix plus the 10-byte body. With 3 bytes per write that
  // takes 3 + 3 + 3 + 3 + 2, so 5 calls.
  const SendCase cases[] = {
      {"whole frame at once", SIZE_MAX, {}, {}, 1},
      {"partial writes continue", 3, {}, {}, 5},
      {"a write that accepts nothing", 0, {}, IoError::write_zero(), 0},
      {"socket error", SIZE_MAX, boost::asio::error::broken_pipe, IoError::from_os(EPIPE), 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    boost::asio::io_context ctx;
    ScriptedStream stream(ctx.get_executor());
    stream.write_piece = c.write_piece;
    stream.write_error = c.error;
    auto frame = make_frame("\"GetPeers\"");
    ASSERT_TRUE(frame);
    auto sent = testing::run_until_done(ctx, send_frame(stream, frame.value()));
    EXPECT_EQ(sent.ok(), c.expected.ok());
    if (!sent.ok()) {
      EXPECT_EQ(sent.error(), c.expected.error());
    } else {
      EXPECT_EQ(stream.written, std::string("\0\0\0\x0a\"GetPeers\"", 14));
    }
    EXPECT_EQ(stream.write_calls, c.write_calls);
  }
  // from_os fills in the kind, the text and the OS code for EPIPE.
  EXPECT_EQ(IoError::from_os(EPIPE), (IoError{IoError::Kind::BrokenPipe, "Broken pipe (os error 32)", EPIPE}));
}

TEST(FramingTest, SendRefusesBodiesOverTheLimit) {
  auto largest = make_frame(std::string(MAX_MESSAGE_SIZE, 'x'));
  ASSERT_TRUE(largest);
  std::span<const uint8_t> bytes = largest.value().bytes();
  // The largest body still makes a frame, 4 prefix bytes longer than the body.
  EXPECT_EQ(bytes.size(), 4 + MAX_MESSAGE_SIZE);
  EXPECT_EQ(std::vector<uint8_t>(bytes.begin(), bytes.begin() + 4), (std::vector<uint8_t>{0x00, 0x10, 0x00, 0x00}));
  auto over = make_frame(std::string(MAX_MESSAGE_SIZE + 1, 'x'));
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error(), IoError::invalid_data("message too large"));
}

// ---- Messages over frames ----

// A TxHashes message whose compact JSON is exactly `size` bytes.
Message message_of_size(size_t size) {
  // Serializes the message once with an empty hash to measure its fixed overhead, then pads the
  // hash with 'a' so the compact JSON totals exactly `size` bytes. `size` must be at least that
  // overhead.
  Message m{Message::TxHashes{{""}}};
  std::string json;
  m.serialize(json);
  std::get<Message::TxHashes>(m.body).hashes[0].assign(size - json.size(), 'a');
  return m;
}

TEST(FramingTest, MessagesAtTheSizeLimit) {
  boost::asio::io_context ctx;
  ScriptedStream out(ctx.get_executor());
  const Message largest = message_of_size(MAX_MESSAGE_SIZE);
  auto sent = testing::run_until_done(ctx, send_message(out, largest));
  ASSERT_TRUE(sent.ok()) << sent.error().text;
  EXPECT_EQ(out.written.size(), 4 + MAX_MESSAGE_SIZE);
  EXPECT_EQ(out.written.substr(0, 4), prefix_of(MAX_MESSAGE_SIZE));

  ScriptedStream in(ctx.get_executor());
  in.feed(out.written);
  FrameReader reader;
  auto received = testing::run_until_done(ctx, recv_message(in, reader));
  ASSERT_TRUE(received) << received.error().text;
  EXPECT_TRUE(received.value() == largest);

  ScriptedStream refused(ctx.get_executor());
  // An oversized message is refused before anything is written: no write call is made and nothing
  // reaches the stream.
  auto over = testing::run_until_done(ctx, send_message(refused, message_of_size(MAX_MESSAGE_SIZE + 1)));
  ASSERT_FALSE(over.ok());
  EXPECT_EQ(over.error(), IoError::invalid_data("message too large"));
  EXPECT_EQ(refused.write_calls, 0u);
  EXPECT_TRUE(refused.written.empty());
}

struct BodyCase {
  std::string body;
  IoResult<Message> expected;
};

TEST(FramingTest, BodyMustBeExactlyOneMessage) {
  // Whitespace around a single value is accepted. Any further character, including a second value,
  // is reported at column 11, just past the 10-character value.
  const BodyCase cases[] = {
      {"\"GetPeers\"\n", Message{Message::GetPeers{}}},
      {" \"GetPeers\"\r\t", Message{Message::GetPeers{}}},
      {"\"GetPeers\"x", IoError::invalid_data("trailing characters at line 1 column 11")},
      {"", IoError::invalid_data("EOF while parsing a value at line 1 column 0")},
      {"\"GetPeers\"\"GetPeers\"", IoError::invalid_data("trailing characters at line 1 column 11")},
  };
  for (const auto& c : cases) {
    boost::asio::io_context ctx;
    ScriptedStream stream(ctx.get_executor());
    stream.feed(frame_of(c.body) + frame_of("\"GetTxHashes\""));
    FrameReader reader;
    auto got = testing::run_until_done(ctx, recv_message(stream, reader));
    ASSERT_EQ(got.ok(), c.expected.ok()) << c.body;
    if (got.ok()) {
      EXPECT_EQ(got.value(), c.expected.value());
    } else {
      EXPECT_EQ(got.error(), c.expected.error()) << c.body;
    }
    // The frame is consumed whole, good or bad, and nothing after it.
    EXPECT_EQ(stream.unread(), 4 + std::string("\"GetTxHashes\"").size()) << c.body;
  }
}

// The message loop's wait: a reader coroutine and a ticker feed one channel,
// so a tick taken while a frame is half-read costs none of its bytes.
struct Tick {};
using InboxEvent = std::variant<Tick, IoResult<Message>>;
using Inbox = boost::asio::experimental::channel<void(boost::system::error_code, InboxEvent)>;

// Polls every millisecond until the reader is waiting for bytes and has taken every byte fed so
// far, which means it is part-way into the Ping frame. Only then does it send the tick.
awaitable<void> tick_when_mid_frame(ScriptedStream& stream, Inbox& inbox) {
  boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor);
  do {
    timer.expires_after(std::chrono::milliseconds(1));
    co_await timer.async_wait(boost::asio::use_awaitable);
  } while (!stream.read_waiting() || stream.unread() > 0);
  co_await inbox.async_send({}, InboxEvent{Tick{}}, boost::asio::use_awaitable);
}

// On a tick, it feeds the rest of the input and closes the stream. It records each message kind
// and returns at the first error.
awaitable<std::vector<std::string>> message_loop(ScriptedStream& stream, Inbox& inbox, std::string rest) {
  std::vector<std::string> seen;
  for (;;) {
    InboxEvent event = co_await inbox.async_receive(boost::asio::use_awaitable);
    if (std::holds_alternative<Tick>(event)) {
      seen.push_back("tick");
      stream.feed(rest);
      stream.close();
      continue;
    }
    auto& received = std::get<IoResult<Message>>(event);
    if (!received) {
      seen.push_back("error: " + received.error().text);
      co_return seen;
    }
    seen.emplace_back(kind_name(received->kind()));
  }
}

TEST(FramingTest, TickMidFrameLosesNoBytes) {
  boost::asio::io_context ctx;
  ScriptedStream stream(ctx.get_executor());
  const std::string ping = frame_of(R"({"Ping":{"nonce":7}})");
  stream.feed(frame_of("\"GetPeers\"") + ping.substr(0, 9));
  // A capacity of 1 lets the reader and the ticker each post one event without waiting for the
  // loop.
  Inbox inbox(ctx, 1);
  boost::asio::co_spawn(ctx,
                        read_messages(stream,
                                      [&](IoResult<Message> received) -> awaitable<bool> {
                                        co_await inbox.async_send({}, InboxEvent{std::move(received)},
                                                                  boost::asio::use_awaitable);
                                        co_return true;
                                      }),
                        boost::asio::detached);
  boost::asio::co_spawn(ctx, tick_when_mid_frame(stream, inbox), boost::asio::detached);
  // Trace: GetPeers arrives whole, then the reader stalls with 9 bytes of Ping. The tick feeds the
  // remaining Ping bytes plus a Pong frame and closes the stream. Ping is then completed from both
  // parts, and the close yields "early eof".
  auto seen = testing::run_until_done(ctx, message_loop(stream, inbox, ping.substr(9) + frame_of(R"({"Pong":[8]})")));
  EXPECT_EQ(seen, (std::vector<std::string>{"GetPeers", "tick", "Ping", "Pong", "error: early eof"}));
}

// Every kind, then a frame of the largest size, from a client to a server on
// 127.0.0.1 and echoed back.
TEST(FramingTest, MessagesCrossRealTcpBothWays) {
  namespace ip = boost::asio::ip;
  std::vector<Message> messages;
  for (auto& c : testing::every_kind()) messages.push_back(c.message);
  messages.push_back(message_of_size(MAX_MESSAGE_SIZE));

  boost::asio::io_context ctx;
  // Port 0 lets the OS pick a free port, which local_endpoint then reports.
  ip::tcp::acceptor acceptor(ctx, ip::tcp::endpoint(ip::make_address("127.0.0.1"), 0));
  const auto server_endpoint = acceptor.local_endpoint();

  // Echoes each message back straight after reading it, and keeps what it received for comparison.
  auto echo = [&]() -> awaitable<std::vector<Message>> {
    ip::tcp::socket socket = co_await acceptor.async_accept(boost::asio::use_awaitable);
    FrameReader reader;
    std::vector<Message> received;
    for (size_t i = 0; i < messages.size(); ++i) {
      auto m = co_await recv_message(socket, reader);
      if (!m) throw std::runtime_error("server: " + m.error().text);
      auto sent = co_await send_message(socket, m.value());
      if (!sent) throw std::runtime_error("server: " + sent.error().text);
      received.push_back(std::move(m).value());
    }
    co_return received;
  };
  // Sends every message before reading any echo, then shuts down its sending side.
  auto client = [&]() -> awaitable<std::vector<Message>> {
    ip::tcp::socket socket(ctx);
    co_await socket.async_connect(server_endpoint, boost::asio::use_awaitable);
    for (const auto& m : messages) {
      auto sent = co_await send_message(socket, m);
      if (!sent) throw std::runtime_error("client: " + sent.error().text);
    }
    FrameReader reader;
    std::vector<Message> echoed;
    for (size_t i = 0; i < messages.size(); ++i) {
      auto m = co_await recv_message(socket, reader);
      if (!m) throw std::runtime_error("client: " + m.error().text);
      echoed.push_back(std::move(m).value());
    }
    socket.shutdown(ip::tcp::socket::shutdown_send);
    co_return echoed;
  };
  auto server_side = testing::spawn(ctx, echo());
  auto echoed = testing::run_until_done(ctx, client());
  // The client finishes only after reading the final echo, and the test expects the server
  // coroutine to have completed by then.
  ASSERT_TRUE(server_side->done());
  if (server_side->failure) std::rethrow_exception(server_side->failure);
  EXPECT_TRUE(server_side->value.value() == messages);
  EXPECT_TRUE(echoed == messages);
}

}  // namespace
}  // namespace olvek::node
