/*
 * Tests length-prefixed framing, where each frame is a 4-byte big-endian body length followed by
 * the body. recv_frame fills a FrameReader from a ScriptedStream, which can hand over input in
 * fixed-size pieces, end, or fail with a given error. send_frame writes prefix and body. The cases
 * check frame boundaries, end of input at every point, the MAX_MESSAGE_SIZE limit on both sides,
 * how OS errors are reported, and how far the body buffer grows ahead of the bytes that arrive.
 * run_until_done drives each coroutine on an io_context.
 */
#include "node/framing.h"

#include <gtest/gtest.h>

#include <boost/asio/error.hpp>

#include <cerrno>
#include <string>
#include <vector>

#include "node/scripted_stream.h"

namespace olvek::node {
namespace {

using boost::asio::awaitable;
using testing::ScriptedStream;

// Big-endian; each cast keeps only the low 8 bits, so 10 becomes 00 00 00 0a.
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

// One reader serves every call, and reading stops at the first error, so when an error occurs it
// is the last entry.
awaitable<std::vector<Received>> receive(ScriptedStream& stream, size_t calls) {
  FrameReader reader;
  std::vector<Received> out;
  for (size_t i = 0; i < calls; ++i) {
    IoResult<core::ByteView> r = co_await recv_frame(stream, reader);
    if (!r) {
      out.push_back({false, {}, r.error()});
      break;
    }
    // The body is copied out so the result outlives reader.
    out.push_back({true, std::string(r.value().begin(), r.value().end()), {}});
  }
  co_return out;
}

struct ReceiveCase {
  const char* name;
  std::string input;
  size_t read_piece;
  std::vector<std::string> bodies;  // in order, then the error below unless empty
  IoError error;
  // With an over-large prefix the reader stops after the 4 prefix bytes, so "xyz" stays unread: 3.
  size_t left_unread = 0;  // bytes the reader must not have taken
};

TEST(FramingTest, ReceivesExactlyOneFramePerCall) {
  const std::string ping = R"({"Ping":{"nonce":7}})";
  const std::string big(MAX_MESSAGE_SIZE, 'x');
  const IoError eof = IoError::unexpected_eof();
  // Every case ends in unexpected_eof once input runs out, even at a frame boundary, except the
  // over-limit prefixes, which fail with their announced length in the text.
  const ReceiveCase cases[] = {
      {"trickled one byte at a time", frame_of(ping) + frame_of("\"GetPeers\""), 1, {ping, "\"GetPeers\""}, eof},
      {"back to back in one piece", frame_of(ping) + frame_of(ping), SIZE_MAX, {ping, ping}, eof},
      {"end after 2 prefix bytes", prefix_of(20).substr(0, 2), SIZE_MAX, {}, eof},
      {"end at a frame boundary", "", SIZE_MAX, {}, eof},
      {"end mid-body", frame_of(ping).substr(0, 10), SIZE_MAX, {}, eof},
      {"end between frames", frame_of(ping), 3, {ping}, eof},
      {"empty body", frame_of(""), SIZE_MAX, {""}, eof},
      {"largest body", frame_of(big), 100000, {big}, eof},
      {"one byte over", prefix_of(MAX_MESSAGE_SIZE + 1) + "xyz", SIZE_MAX, {},
       IoError::invalid_data("message too large: 1048577 bytes"), 3},
      {"largest prefix", "\xff\xff\xff\xff", SIZE_MAX, {}, IoError::invalid_data("message too large: 4294967295 bytes")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    boost::asio::io_context ctx;
    ScriptedStream stream(ctx.get_executor());
    stream.read_piece = c.read_piece;
    stream.feed(c.input);
    stream.close();
    // One more call than the expected frames, so the final call has to report the error.
    auto got = testing::run_until_done(ctx, receive(stream, c.bodies.size() + 1));
    ASSERT_EQ(got.size(), c.bodies.size() + 1);
    for (size_t i = 0; i < c.bodies.size(); ++i) {
      EXPECT_TRUE(got[i].ok);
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
  // The whole second frame must still be in the stream.
  EXPECT_EQ(stream.unread(), second.size());
}

TEST(FramingTest, ReadErrorIsReportedAsTheSocketGivesIt) {
  boost::asio::io_context ctx;
  ScriptedStream stream(ctx.get_executor());
  stream.feed(prefix_of(9) + "abc");
  stream.fail(boost::asio::error::connection_reset);
  auto got = testing::run_until_done(ctx, receive(stream, 1));
  ASSERT_EQ(got.size(), 1u);
  // A reset connection is kind Other but keeps the OS text and code.
  EXPECT_EQ(got[0].error.kind, IoError::Kind::Other);
  EXPECT_EQ(got[0].error.text, "Connection reset by peer (os error 104)");
  EXPECT_EQ(got[0].error.os_code, ECONNRESET);
}

// A frame announced at 1 MiB gets buffer space only as its bytes arrive.
TEST(FramingTest, BodyBufferGrowsWithTheBytesNotTheAnnouncedLength) {
  FrameReader reader;
  const std::string prefix = prefix_of(MAX_MESSAGE_SIZE);
  auto space = reader.space();
  ASSERT_EQ(space.size(), 4u);
  std::copy(prefix.begin(), prefix.end(), space.begin());
  // Four prefix bytes alone do not make the frame whole.
  ASSERT_FALSE(reader.commit(4).value());
  size_t offered = 0, largest = 0, pieces = 0;
  // Each pass takes all the space offered and commits it; commit returns true once the body is
  // complete.
  for (bool whole = false; !whole; ++pieces) {
    space = reader.space();
    if (pieces == 0) {
      // Right after a 1 MiB prefix the reader offers at most 4096 bytes.
      EXPECT_LE(space.size(), 4096u);
    }
    largest = std::max(largest, space.size());
    offered += space.size();
    whole = reader.commit(space.size()).value();
  }
  EXPECT_EQ(offered, MAX_MESSAGE_SIZE);
  // These bounds mean the buffer grows in steps and never jumps to the announced length.
  EXPECT_LE(largest, MAX_MESSAGE_SIZE / 2);
  EXPECT_LE(pieces, 12u);
  EXPECT_EQ(reader.body().size(), MAX_MESSAGE_SIZE);
  // The next frame starts with its prefix.
  EXPECT_EQ(reader.space().size(), 4u);
}

struct SendCase {
  const char* name;
  size_t write_piece;
  boost::system::error_code error;
  IoResult<void> expected;
  size_t write_calls;
};

TEST(FramingTest, SendsPrefixAndBodyInOneGatheredWrite) {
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
      // The length is given because the prefix holds NULs: 00 00 00 0a announces the 10 bytes of
      // "\"GetPeers\"".
      EXPECT_EQ(stream.written, std::string("\0\0\0\x0a\"GetPeers\"", 14));
    }
    EXPECT_EQ(stream.write_calls, c.write_calls);
  }
  // EPIPE maps to kind BrokenPipe, with the OS text and the code kept.
  EXPECT_EQ(IoError::from_os(EPIPE), (IoError{IoError::Kind::BrokenPipe, "Broken pipe (os error 32)", EPIPE}));
}

TEST(FramingTest, SendRefusesBodiesOverTheLimit) {
  auto largest = make_frame(std::string(MAX_MESSAGE_SIZE, 'x'));
  ASSERT_TRUE(largest);
  // At the limit the prefix is 0x00100000, so MAX_MESSAGE_SIZE is 1048576.
  EXPECT_EQ(largest.value().prefix, (std::array<uint8_t, 4>{0x00, 0x10, 0x00, 0x00}));
  auto over = make_frame(std::string(MAX_MESSAGE_SIZE + 1, 'x'));
  ASSERT_FALSE(over);
  // On sending, the error text does not carry the size, unlike on receiving.
  EXPECT_EQ(over.error(), IoError::invalid_data("message too large"));
}

}  // namespace
}  // namespace olvek::node
