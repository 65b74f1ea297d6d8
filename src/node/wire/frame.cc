#include "node/wire/frame.h"

#include <cstring>
#include <string>

namespace olvek::node {

IoResult<Frame> make_frame(std::string_view body) {
  if (body.size() > MAX_MESSAGE_SIZE) return IoError::invalid_data("message too large");
  size_t size = Frame::PREFIX_SIZE + body.size();
  // One allocation of exactly the frame: what a queue counts is what it holds.
  std::shared_ptr<uint8_t[]> bytes = std::make_shared_for_overwrite<uint8_t[]>(size);
  uint32_t length = static_cast<uint32_t>(body.size());
  bytes[0] = static_cast<uint8_t>(length >> 24);
  bytes[1] = static_cast<uint8_t>(length >> 16);
  bytes[2] = static_cast<uint8_t>(length >> 8);
  bytes[3] = static_cast<uint8_t>(length);
  if (!body.empty()) std::memcpy(bytes.get() + Frame::PREFIX_SIZE, body.data(), body.size());
  Frame frame;
  frame.bytes_ = std::move(bytes);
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
