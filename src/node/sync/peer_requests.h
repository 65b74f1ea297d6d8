// The requests the node sends its peers for blocks: what the download
// (node/download.h) decides under its lock, sent once the lock is let go,
// each with its log line; what follows a request that falls due; and the
// end of a peer's part in the download when it gave what it had or its
// connection ended.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <vector>

#include "node/download.h"
#include "node/node.h"
#include "node/peers/peer_link.h"
#include "node/wire/socket_addr.h"

namespace olvek::node {

// Where the download stands now: at `height` (the status figures' height
// when not given), on the node's clock, with its reply time-out.
DownloadNow download_now(const OlvekNode& node);
DownloadNow download_now(const OlvekNode& node, uint64_t height);

// Logs a request as it is sent.
using RequestLine = std::function<void(const BlockRequest&)>;
// "[SYNC] Downloading blocks F..T from ADDR", and the "Continuing IBD" form.
void log_downloading(const BlockRequest& request);
void log_continuing(const BlockRequest& request);

// The queue of the peer at `addr`, through its entry in the peer table; a
// closed one when it is gone.
PeerSender sender_of(const OlvekNode& node, const SocketAddr& addr);

// Sends what the download proper planned: the request for this
// connection's own peer (`own`, when given) through its queue, its line
// said by `said`; every other with its "Downloading" line. False when the
// own peer's request could not be queued.
bool send_planned(const OlvekNode& node, const std::vector<BlockRequest>& planned, const PeerLink* own,
                  const RequestLine& said);

// A peer late or short too often while others served: banned, as abuse is,
// and its connections ended.
void disconnect_slow(const OlvekNode& node, const IpAddr& ip);

// What ask did: the claim's result, and false in `queued` when its request
// could not be put on the peer's queue.
struct AskResult {
  ClaimResult result = ClaimResult::Queued;
  bool queued = true;
};
// Claims a turn for the peer's next request (node/download.h): when
// granted, `said` logs the request, which is then sent. Nothing is sent
// while another peer holds the turn or while this peer's last request is
// unanswered. `claimed` is the height the peer claims.
AskResult ask(PeerLink& peer, const WantedRange& range, uint64_t claimed, const RequestLine& said);

// Whether a claim of `height` by `peer` is of a chain found lighter than ours.
bool claims_light_chain(const PeerLink& peer, uint64_t height);
// The first height of a request that goes on from `tip`: the block itself,
// which shows that the peer's chain still holds it, and the ones before it
// that the retargets of the next blocks read, down to the fork point.
uint64_t first_from(const LightTip& tip);
// The heights up to `claimed` that `peer` claims above the local `height`:
// the download proper plans them, unless its chain was found lighter and
// the request goes on from where that chain was last seen, as a turn.
// `said` logs this peer's own request. False when it could not be queued.
bool want_heights(PeerLink& peer, uint64_t claimed, uint64_t height, const RequestLine& said);

// The first height of a fork request below the local height.
uint64_t look_back_from(uint64_t height);

// The peer gave what it had for now: its turn ends and its claim is
// forgotten, and the download proper plans without it.
void let_go(const OlvekNode& node, const SocketAddr& addr);
// Asks the turn's peer for its blocks from `from` on, up to `target`.
bool continue_from(PeerLink& peer, uint64_t from, uint64_t target);
// After a reply taken at the local `height`: a turn ends, the download
// proper asks for its next ranges, and the download is complete once the
// peer's height is reached.
bool continue_or_complete(PeerLink& peer, uint64_t height, bool turn);
// "[SYNC] Sync ready — mining can start", once in the node's life.
void mark_sync_ready(const OlvekNode& node);

// Forgets the peer at `addr` when its connection ends: its turn and resync
// end, its range is asked of other peers, its claim is dropped.
void forget_download_peer(const OlvekNode& node, const SocketAddr& addr);

// Ends the download's requests that are overdue (node/download.h says what
// follows) and sends the requests that follow; a peer late too often is
// banned as for abuse ("[P2P] Slow download peer ...") and disconnected.
void check_download_deadline(const OlvekNode& node);
// When the first outstanding request falls due; nothing without one.
std::optional<DownloadClock::time_point> download_deadline(const OlvekNode& node);

}  // namespace olvek::node
