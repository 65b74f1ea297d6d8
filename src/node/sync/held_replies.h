// The replies the download holds, applied: each checked list waits until
// the chain reaches the height below it, and the lists are applied in
// height order, one at a time, whichever connection's task applies them
// (DownloadState::applying names who does). A list that extends the tip is
// applied block by block; one that does not goes to the fork handling
// (node/sync/fork_handling.h), and what it decides is acted on here: a
// heavier branch put in place, a lighter one refused, a request below the
// tip or a download beside the chain asked for. After each list its peer
// is asked what follows, or the download is complete.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <utility>

#include "node/node.h"
#include "node/peers/peer_link.h"

namespace olvek::node {

// The right to apply the held replies (DownloadState::applying), owned from
// the moment it is taken: given back when its owner ends, however it ends
// (an exception, or a task never run), unless next_held gave it back in the
// same step as it found nothing more to take.
class ApplyingRight {
 public:
  // The right this caller took under the download lock (it set `applying`).
  explicit ApplyingRight(const OlvekNode& node) : node_(&node) {}
  ApplyingRight(ApplyingRight&& other) noexcept : node_(std::exchange(other.node_, nullptr)) {}
  ApplyingRight& operator=(ApplyingRight&&) = delete;
  ~ApplyingRight();
  // next_held gave the right back in the step that found nothing to take.
  void given_back() { node_ = nullptr; }

 private:
  const OlvekNode* node_;
};

// Takes the held replies that can be taken, one after the other, with the
// right to apply; the replies of `own`'s peer through its own link, the
// others' through one made for them. False when a message to `own`'s peer
// could not be queued.
boost::asio::awaitable<bool> take_held(const OlvekNode& node, PeerLink* own, ApplyingRight right);

// Applies the held replies that follow on from the local tip, unless a
// reply is being applied already (which then takes them).
boost::asio::awaitable<void> apply_held_replies(const OlvekNode& node);

}  // namespace olvek::node
