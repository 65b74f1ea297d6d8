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

#include "node/node.h"
#include "node/peers/peer_link.h"

namespace olvek::node {

// Takes the held replies that can be taken, one after the other, while
// this caller holds the right to apply (DownloadState::applying); the
// replies of `own`'s peer through its own link, the others' through one
// made for them. False when a message to `own`'s peer could not be queued.
boost::asio::awaitable<bool> take_held(const OlvekNode& node, PeerLink* own);

// Applies the held replies that follow on from the local tip, unless a
// reply is being applied already (which then takes them).
boost::asio::awaitable<void> apply_held_replies(const OlvekNode& node);

}  // namespace olvek::node
