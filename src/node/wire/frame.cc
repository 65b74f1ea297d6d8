/*
 * Builds frames. make_frame refuses bodies over MAX_MESSAGE_SIZE, then writes the big-endian
 * length and the body into one shared allocation that also holds the queue counter. encode_frame
 * serializes a Message first.
 */
#include "node/wire/frame.h"

#include <cstring>
#include <string>

namespace olvek::node {

IoResult<Frame> make_frame(std::string_view body) {
  if (body.size() > MAX_MESSAGE_SIZE) return IoError::invalid_data("message too large");
  // A 10-byte body gives size 14, stored in 1 + 17/4 = 5 words: the counter word, then 16 bytes.
  size_t size = Frame::PREFIX_SIZE + body.size();
  // One allocation of the queue count and the frame: what a queue counts is
  // what it holds.
  std::shared_ptr<uint32_t[]> block = std::make_shared_for_overwrite<uint32_t[]>(1 + (size + 3) / 4);
  // make_shared_for_overwrite leaves the words uninitialised, so the counter must start at zero
  // here.
  block[0] = 0;
  uint8_t* bytes = reinterpret_cast<uint8_t*>(block.get() + 1);
  uint32_t length = static_cast<uint32_t>(body.size());
  bytes[0] = static_cast<uint8_t>(length >> 24);
  bytes[1] = static_cast<uint8_t>(length >> 16);
  bytes[2] = static_cast<uint8_t>(length >> 8);
  bytes[3] = static_cast<uint8_t>(length);
  if (!body.empty()) std::memcpy(bytes + Frame::PREFIX_SIZE, body.data(), body.size());
  Frame frame;
  frame.queues_ = block.get();
  // The aliasing constructor makes the byte pointer share ownership of the whole block, counter
  // included.
  frame.bytes_ = std::shared_ptr<const uint8_t[]>(std::move(block), bytes);
  frame.size_ = size;
  return frame;
}

IoResult<Frame> encode_frame(const Message& message) {
  std::string body;
  body.reserve(128);
  message.serialize(body);
  return make_frame(body);
}

}  // namespace olvek::node
