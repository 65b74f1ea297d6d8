// Frames of the peer protocol over Asio streams: a 4-byte big-endian body
// length, then the body, at most MAX_MESSAGE_SIZE bytes, nothing between
// frames.
//
// Reading takes from the stream exactly the bytes of one frame, never a byte
// of the next, and keeps its progress in a FrameReader, so a frame may arrive
// in any number of pieces. A connection runs one reader coroutine
// (read_messages) that is never cancelled and hands every message to its
// message loop through a channel; the loop waits on that channel for messages
// and ticks alike, so a tick never costs a byte of a half-read frame. Racing
// a socket read against a timer would lose the bytes the cancelled read had
// taken.
//
// This header pulls in Asio's coroutine support: include it only where
// connections are run.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/write.hpp>

#include "core/bytes.h"
#include "node/async/as_result.h"
#include "node/wire/asio_error.h"
#include "node/wire/frame.h"
#include "node/wire/protocol.h"

namespace olvek::node {

// One message from a frame's body; invalid data with the JSON reader's text
// when the body is not exactly one message.
IoResult<Message> decode_body(core::ByteView body);

// The receiving side's progress through the frames of one stream. Its body
// buffer grows as bytes arrive, never ahead of them to the announced length,
// and is reused from frame to frame (released when a frame made it large).
class FrameReader {
 public:
  // Where the next read may put bytes: never more than the frame in progress
  // still lacks. Starts a new frame when the last one was whole.
  std::span<uint8_t> space();

  // Counts n bytes read into space(). True once the frame is whole; its body
  // is body() until the next space(). Invalid data "message too large: {}
  // bytes" when the prefix announces more than MAX_MESSAGE_SIZE.
  IoResult<bool> commit(size_t n);

  core::ByteView body() const { return {body_.data(), length_}; }

 private:
  void start_frame();

  std::array<uint8_t, 4> prefix_{};
  size_t prefix_have_ = 0;
  size_t length_ = 0;  // announced body length, once the prefix is whole
  size_t body_have_ = 0;
  bool whole_ = false;
  std::vector<uint8_t> body_;
};

// Writes one frame, prefix and body, in one write of its one buffer. A write
// that accepts zero bytes is write zero; a socket error is returned as the
// socket reports it.
template <class AsyncWriteStream>
boost::asio::awaitable<IoResult<void>> send_frame(AsyncWriteStream& stream, const Frame& frame) {
  std::span<const uint8_t> bytes = frame.bytes();
  auto [ec, written] =
      co_await boost::asio::async_write(stream, boost::asio::buffer(bytes.data(), bytes.size()), as_result);
  if (ec) co_return io_error_from(ec);
  if (written < bytes.size()) co_return IoError::write_zero();
  co_return IoResult<void>{};
}

// What a reader tells of each read that took bytes: nothing by default.
struct IgnoreBytes {
  void operator()(size_t) const {}
};

// Reads the rest of one frame, telling `on_bytes` the size of every read
// that took bytes. The body stays valid until the reader's next use. A
// stream that ends anywhere before the frame is whole, at a frame boundary
// too, is unexpected end of file "early eof".
template <class AsyncReadStream, class OnBytes = IgnoreBytes>
boost::asio::awaitable<IoResult<core::ByteView>> recv_frame(AsyncReadStream& stream, FrameReader& reader,
                                                            OnBytes on_bytes = {}) {
  for (;;) {
    std::span<uint8_t> space = reader.space();
    auto [ec, n] = co_await stream.async_read_some(boost::asio::buffer(space.data(), space.size()), as_result);
    if (n > 0) {
      on_bytes(n);
      IoResult<bool> whole = reader.commit(n);
      if (!whole) co_return whole.error();
      if (whole.value()) co_return reader.body();
    }
    if (ec) co_return io_error_from(ec);
    if (n == 0) co_return IoError::unexpected_eof();
  }
}

// send_frame of encode_frame: nothing is written when encoding fails.
template <class AsyncWriteStream>
boost::asio::awaitable<IoResult<void>> send_message(AsyncWriteStream& stream, const Message& message) {
  IoResult<Frame> frame = encode_frame(message);
  if (!frame) co_return frame.error();
  co_return co_await send_frame(stream, frame.value());
}

// recv_frame, then decode_body.
template <class AsyncReadStream, class OnBytes = IgnoreBytes>
boost::asio::awaitable<IoResult<Message>> recv_message(AsyncReadStream& stream, FrameReader& reader,
                                                       OnBytes on_bytes = {}) {
  IoResult<core::ByteView> body = co_await recv_frame(stream, reader, on_bytes);
  if (!body) co_return body.error();
  co_return decode_body(body.value());
}

// A connection's reader task: receives messages until the first error and
// hands every result, that error included, to deliver(IoResult<Message>),
// which returns an awaitable<bool>: whether to go on reading; `on_bytes` is
// told of every read that took bytes, also in the middle of a frame. Run it
// as its own coroutine and let it end on its own; cancelling it mid-frame
// would lose the frame.
template <class AsyncReadStream, class Deliver, class OnBytes = IgnoreBytes>
boost::asio::awaitable<void> read_messages(AsyncReadStream& stream, Deliver deliver, OnBytes on_bytes = {}) {
  FrameReader reader;
  for (;;) {
    IoResult<Message> received = co_await recv_message(stream, reader, on_bytes);
    bool failed = !received.ok();
    if (!co_await deliver(std::move(received)) || failed) co_return;
  }
}

}  // namespace olvek::node
