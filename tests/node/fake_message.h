// Distinct message handles for tests of the queue and the peer table, which
// only move messages and never look inside them.
#pragma once

#include <memory>

#include "node/peer_queue.h"

namespace olvek::node::testing {

// A non-owning handle that differs for each id below 64.
inline std::shared_ptr<const Message> fake_message(int id) {
  static char storage[64];
  return std::shared_ptr<const Message>(std::shared_ptr<void>(), reinterpret_cast<const Message*>(&storage[id]));
}

}  // namespace olvek::node::testing
