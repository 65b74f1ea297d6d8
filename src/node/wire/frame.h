// Frame: one encoded frame of the peer protocol, the 4-byte big-endian body
// length and the body in one immutable buffer. Copies share the buffer, so a
// message broadcast to every peer is encoded once and held once, and what a
// queue counts for a frame is what keeping it really costs.
//
// No Asio here: the peer table and the outbound queues hold frames;
// node/wire/frame_io.h writes them to sockets.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string_view>

#include "node/wire/asio_error.h"
#include "node/wire/protocol.h"

namespace olvek::node {

class Frame {
 public:
  Frame() = default;  // no frame

  explicit operator bool() const { return bytes_ != nullptr; }
  // The prefix, then the body: what goes on the wire.
  std::span<const uint8_t> bytes() const { return {bytes_.get(), size_}; }
  std::span<const uint8_t> body() const { return bytes().subspan(PREFIX_SIZE); }

  static constexpr size_t PREFIX_SIZE = 4;

  // How many outbound queues hold the buffer, kept beside it, so that the
  // queues' common bound (node/peers/peer_queue.h) counts a buffer once
  // however many queues share it. Each answers the count after the change.
  uint32_t enter_queue() const { return std::atomic_ref<uint32_t>(*queues_).fetch_add(1) + 1; }
  uint32_t leave_queue() const { return std::atomic_ref<uint32_t>(*queues_).fetch_sub(1) - 1; }

 private:
  friend IoResult<Frame> make_frame(std::string_view body);
  std::shared_ptr<const uint8_t[]> bytes_;
  uint32_t* queues_ = nullptr;  // in the buffer's allocation, before the bytes
  size_t size_ = 0;
};

// The body framed; invalid data "message too large" when it is longer than
// MAX_MESSAGE_SIZE.
IoResult<Frame> make_frame(std::string_view body);

// The message's compact JSON framed; invalid data "message too large" when
// the body is longer than MAX_MESSAGE_SIZE.
IoResult<Frame> encode_frame(const Message& message);

}  // namespace olvek::node
