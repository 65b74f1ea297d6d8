// The download slot: at most one peer at a time serves the node's chain
// download (the holder), and its replies are taken only as answers to the
// one request this node has outstanding with it. A resync from the genesis
// block downloads the peer's chain beside the local one, as a branch that
// replaces the local chain in one step once it is checked and carries more
// work.
//
// The slot is shared in turns, so that no peer can keep it from the others
// by what it claims:
//  - a peer that wants the download while another holds the slot takes its
//    place in line (once; a later claim only updates its height);
//  - the holder's own claims never touch its request or its deadline;
//  - a request unanswered past its deadline ends the holder's turn when
//    others wait: the first of them whose claim is above the local height
//    takes the slot, and the late holder goes to the back of the line. With
//    nobody waiting, the holder is asked again for half the range (down to
//    one block), and its later requests keep that size, so a slow link
//    still makes progress;
//  - a holder that lets go (its download ended, its connection closed)
//    passes the slot to the first in line.
//
// Beside the turns the state keeps the peers whose chain was found to
// carry less work than ours (node/sync/block_sync.h): their claims up to
// the height of that chain start no download, so a light branch offered
// again costs nothing, and a higher claim continues from where that chain
// was last seen, so a light branch stretched costs only its new blocks.
//
// The functions below are the slot's decisions over its state, taken under
// the download lock (the whole slot is one lock, so a decision sees the
// holder and its request together); what they decide to send is sent by the
// caller once the lock is let go.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <optional>

#include "core/branch.h"
#include "node/wire/socket_addr.h"

namespace olvek::node {

// A download request spans at most this many heights.
inline constexpr uint64_t MAX_BLOCKS_PER_REQUEST = 100;
// What a branch downloaded beside the chain holds at most while it is still
// lighter than the local blocks it would replace: a hundred full replies,
// far more than any fork between honest nodes needs before it leads.
inline constexpr size_t MAX_BESIDE_BYTES = size_t{128} << 20;

using DownloadClock = std::chrono::steady_clock;

// A GetBlocks this node sent to the slot holder.
struct BlockRequest {
  SocketAddr peer;
  uint64_t from = 0;
  uint64_t to = 0;
  DownloadClock::time_point deadline{};
  // For a look below the local tip for the fork point: the highest block
  // the peer's earlier list showed, which the answer may not reach.
  uint64_t shown_tip = 0;
  // A range of the download proper, any first part of which is an answer
  // too (a fork comparison needs its whole range).
  bool divisible = false;

  bool operator==(const BlockRequest&) const = default;
};

// A peer that wants the download, and the height it claimed.
struct SlotClaim {
  SocketAddr peer;
  uint64_t height = 0;

  bool operator==(const SlotClaim&) const = default;
};

// Where a peer's chain found lighter was last seen: its last block checked
// and, by the headers up to there, the work of its blocks above the point
// where it leaves ours, and what its next block must meet.
struct LightTip {
  uint64_t fork_height = 0;
  core::Hash32 fork_hash{};  // the local block it leaves from
  uint64_t height = 0;
  core::Hash32 hash{};
  core::ChainWork work;
  uint32_t next_difficulty = 0;

  bool operator==(const LightTip&) const = default;
};

// A peer whose chain, up to `height`, was found lighter than ours; kept by
// address, so that a new connection from it is known too.
struct LightPeer {
  IpAddr ip;
  uint64_t height = 0;
  std::optional<LightTip> tip;

  bool operator==(const LightPeer&) const = default;
};

// The light peers kept: the newest this many.
inline constexpr size_t LIGHT_PEERS_KEPT = 64;

struct DownloadState {
  std::optional<SocketAddr> holder;  // the peer serving the download
  std::optional<BlockRequest> request;
  // The peer's chain from the fork point (height 0 for a full resync),
  // checked so far, while it carries no more work than ours above that
  // point.
  std::optional<core::Branch> resync;
  // Heights per divisible request in this turn; each time-out halves it.
  uint64_t batch = MAX_BLOCKS_PER_REQUEST;
  uint64_t claimed = 0;           // the holder's last claimed height
  std::deque<SlotClaim> waiting;  // peers that want a turn, in order
  std::deque<LightPeer> light;    // outlives the turns, newest last
};

// Notes that the chain of the peer at `ip` up to `height` is lighter than
// ours, last seen at `tip`.
void note_light(DownloadState& state, const IpAddr& ip, uint64_t height, std::optional<LightTip> tip);
// Forgets the peer at `ip`: its chain may now carry more work than ours.
void forget_light(DownloadState& state, const IpAddr& ip);
// Where the chain of the peer at `ip`, found lighter, was last seen.
std::optional<LightTip> light_tip(const DownloadState& state, const IpAddr& ip);
// Whether a claim of `height` by the peer at `ip` is of a chain found lighter.
bool known_light(const DownloadState& state, const IpAddr& ip, uint64_t height);

// A request that went unanswered in time, and the request that follows it:
// the same peer asked for less, or the first waiting peer's turn.
struct Expiry {
  SocketAddr late;
  BlockRequest next;
};

// Ends an overdue request as the header says; nothing when the holder's
// request is not overdue at `now`. `height` is the local chain's.
std::optional<Expiry> expire_request(DownloadState& state, uint64_t height, DownloadClock::time_point now,
                                     std::chrono::milliseconds timeout);

enum class ClaimResult : uint8_t {
  Granted,      // the request is registered with the claimant, to be sent
  Outstanding,  // the claimant holds the slot and waits for an answer: nothing to send
  Queued,       // another peer holds the slot: the claimant waits in line
};

struct ClaimOutcome {
  ClaimResult result = ClaimResult::Queued;
  std::optional<BlockRequest> request;  // when granted
  std::optional<Expiry> expiry;         // an overdue request this claim found
};

// A request the claimant wants to send: from..to, cut to the turn's batch
// when divisible.
struct WantedRange {
  uint64_t from = 0;
  uint64_t to = 0;
  bool divisible = false;
  uint64_t shown_tip = 0;  // as in BlockRequest
};

// The claim of `claim.peer` to send `range`: overdue requests are ended
// first (with the claimant in line when another holds the slot).
ClaimOutcome claim_slot(DownloadState& state, const SlotClaim& claim, const WantedRange& range, uint64_t height,
                        DownloadClock::time_point now, std::chrono::milliseconds timeout);

// Lets go of the slot when `peer` holds it, and of its place in line: the
// next turn's request, when a waiting peer is above `height`.
std::optional<BlockRequest> leave_slot(DownloadState& state, const SocketAddr& peer, uint64_t height,
                                       DownloadClock::time_point now, std::chrono::milliseconds timeout);

}  // namespace olvek::node
