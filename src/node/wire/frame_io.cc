/*
 * Implements FrameReader as a small state machine. space offers the rest of the 4-byte prefix,
 * then room in a body buffer that doubles up to the announced length. commit counts the bytes read
 * and reports when the frame is whole. A finished frame is reset only by the next space call,
 * which keeps body() valid until then.
 */
#include "node/wire/frame_io.h"

#include <algorithm>

namespace olvek::node {
namespace {

// The first piece of a body buffer; it doubles as bytes fill it.
constexpr size_t kFirstBodyChunk = 4096;
// A buffer that grew beyond this for one frame is released after it.
constexpr size_t kKeptBodyCapacity = 64 * 1024;

}  // namespace

IoResult<Message> decode_body(core::ByteView body) {
  core::Result<Message> message = Message::deserialize(body);
  if (!message) return IoError::invalid_data(message.error().text);
  return std::move(message).value();
}

void FrameReader::start_frame() {
  prefix_have_ = 0;
  length_ = 0;
  body_have_ = 0;
  whole_ = false;
  if (body_.capacity() > kKeptBodyCapacity) {
    std::vector<uint8_t>().swap(body_);
  } else {
    body_.clear();
  }
}

std::span<uint8_t> FrameReader::space() {
  if (whole_) start_frame();
  if (prefix_have_ < prefix_.size()) return std::span(prefix_).subspan(prefix_have_);
  if (body_have_ == body_.size()) {
    // Example: a length of 10000 grows the buffer to 4096, then 8192, then 10000, each time only
    // after the previous room was filled.
    body_.resize(std::min(length_, std::max(kFirstBodyChunk, 2 * body_.size())));
  }
  return std::span(body_).subspan(body_have_);
}

IoResult<bool> FrameReader::commit(size_t n) {
  if (prefix_have_ < prefix_.size()) {
    prefix_have_ += n;
    if (prefix_have_ < prefix_.size()) return false;
    length_ = static_cast<size_t>(prefix_[0]) << 24 | static_cast<size_t>(prefix_[1]) << 16 |
              static_cast<size_t>(prefix_[2]) << 8 | prefix_[3];
    if (length_ > MAX_MESSAGE_SIZE) {
      return IoError::invalid_data("message too large: " + std::to_string(length_) + " bytes");
    }
  } else {
    body_have_ += n;
  }
  // A zero-length body is whole as soon as its prefix is.
  whole_ = body_have_ == length_;
  return whole_;
}

}  // namespace olvek::node
