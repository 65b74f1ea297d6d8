// Frames in tests: small ones for the queue and the peer table, which only
// move frames, and the message a queued frame carries.
#pragma once

#include <string>

#include "node/peers/peer_queue.h"
#include "node/wire/frame.h"
#include "node/wire/protocol.h"

namespace olvek::node::testing {

// A frame whose body is the id's decimal text.
inline Frame fake_frame(int id) { return make_frame(std::to_string(id)).value(); }

// A frame that counts exactly `cost` against a queue's cap; `cost` must
// exceed queued_cost of an empty body.
inline Frame frame_costing(size_t cost) {
  return make_frame(std::string(cost - QUEUED_FRAME_OVERHEAD - Frame::PREFIX_SIZE, 'x')).value();
}

// The body as text; "" for no frame.
inline std::string body_of(const Frame& frame) {
  if (!frame) return "";
  return {reinterpret_cast<const char*>(frame.body().data()), frame.body().size()};
}

// The message a frame carries; the frame must hold one.
inline Message message_of(const Frame& frame) { return Message::deserialize(frame.body()).value(); }

}  // namespace olvek::node::testing
