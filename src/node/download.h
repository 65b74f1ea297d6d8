// The download: the blocks above the local tip, on the local chain, asked of
// several peers at once, and the turns of one peer's own that the fork
// handling needs.
//
// The download proper keeps up to MAX_REQUESTS_IN_FLIGHT requests
// outstanding, at most one per address, each of at most
// MAX_BLOCKS_PER_REQUEST heights within DOWNLOAD_WINDOW heights above the
// local tip, each with a peer whose claimed height reaches its first height.
// A reply is held from its arrival, as arriving while it is checked, so
// that its peer is asked its next range at once; one above the next height
// to apply is held until the blocks below it are in (bytes held: at most
// one frame per request, and no new request while requests and held
// replies together reach MAX_REQUESTS_IN_FLIGHT, but for the height the
// download waits for, the first that no held reply brings), and the replies
// are applied in height order. Progress decides who is asked, not claims:
//  - the heights no request or held reply covers go to the free peers whose
//    claim reaches them: peers that answered in full first, then peers not
//    yet tried, then slow ones, so a slow peer gets a range only while no
//    other peer that claims it is free to serve it;
//  - a peer whose claim reaches only covered heights asks for the height
//    the download waits for too while no peer that answered in full has
//    it, so a staller not yet proven holds the window for no longer than
//    another peer takes to answer (and a slow peer never gets that height
//    while another peer claims it);
//  - a request unanswered past its deadline gives its range back, and one
//    answered with far less than asked gives the rest back at once; either
//    halves the peer's range size (down to one block, so a slow link alone
//    still makes progress) and, while another peer claims those heights,
//    counts against it and makes it slow until it answers in full:
//    STRIKES_TO_DISCONNECT of them and the peer is disconnected.
//
// A turn is one peer's own: a fork comparison, a look below the tip for the
// fork point, a light branch followed on, or the peer's chain downloaded
// beside ours from the fork point (a resync, held as a branch that replaces
// the local blocks in one step once it is checked and carries more work).
// One peer holds a turn at a time; its request is the only one it has, it
// gets no range of the download proper meanwhile, and a turn whose request
// is overdue ends there, its resync dropped, so a peer that falls silent
// frees what its branch holds at its time-out.
//
// Beside them the state keeps the peers whose chain was found to carry less
// work than ours (node/sync/fork_handling.h): their claims up to the height of
// that chain start no download, so a light branch offered again costs
// nothing, and a higher claim continues from where that chain was last
// seen, so a light branch stretched costs only its new blocks.
//
// The functions below are the decisions over the state, taken under the
// download lock (the whole state is one lock, so a decision sees every
// request and claim at once); what they decide to send is sent by the
// caller once the lock is let go.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <optional>
#include <vector>

#include "core/block.h"
#include "core/block_precheck.h"
#include "core/branch.h"
#include "node/peers/peer_table.h"
#include "node/wire/socket_addr.h"

namespace olvek::node {

// A download request spans at most this many heights.
inline constexpr uint64_t MAX_BLOCKS_PER_REQUEST = 100;
// Requests of the download proper outstanding at once, held replies
// included.
inline constexpr size_t MAX_REQUESTS_IN_FLIGHT = 8;
// How far above the local tip the download proper asks.
inline constexpr uint64_t DOWNLOAD_WINDOW = 4 * MAX_BLOCKS_PER_REQUEST;
// Late or short answers, while another peer claims the same heights, after
// which a peer is disconnected.
inline constexpr uint32_t STRIKES_TO_DISCONNECT = 3;
// What a branch downloaded beside the chain holds at most while it is still
// lighter than the local blocks it would replace: a hundred full replies,
// far more than any fork between honest nodes needs before it leads.
inline constexpr size_t MAX_BESIDE_BYTES = size_t{128} << 20;

using DownloadClock = std::chrono::steady_clock;

// Where the download stands when it decides: the local chain's height, the
// time, and how long a request it makes may go unanswered.
struct DownloadNow {
  uint64_t height = 0;
  DownloadClock::time_point at{};
  std::chrono::milliseconds timeout{};
};

// A GetBlocks this node sent.
struct BlockRequest {
  SocketAddr peer;
  uint64_t from = 0;
  uint64_t to = 0;
  DownloadClock::time_point deadline{};
  // For a look below the local tip for the fork point: the highest block
  // the peer's earlier list showed, which the answer may not reach.
  uint64_t shown_tip = 0;
  // A range of the download proper, or of a branch followed on, any first
  // part of which is an answer too (a fork comparison needs its whole
  // range).
  bool divisible = false;

  bool operator==(const BlockRequest&) const = default;
};

// A peer's claim of the height its chain reaches.
struct HeightClaim {
  SocketAddr peer;
  uint64_t height = 0;

  bool operator==(const HeightClaim&) const = default;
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

// A peer that claimed heights above ours, as the download proper knows it.
struct DownloadPeer {
  SocketAddr peer;
  uint64_t claimed = 0;
  uint64_t batch = MAX_BLOCKS_PER_REQUEST;  // heights per request; each late or short answer halves it
  uint32_t strikes = 0;                     // late or short answers while another peer claimed those heights
  bool slow = false;                        // late or short since its last answer in full
  bool proven = false;                      // it answered a request in full
  // A range given back when the peer took a turn: its answer, when it
  // comes, is not the turn's.
  std::optional<BlockRequest> superseded;

  bool operator==(const DownloadPeer&) const = default;
};

// A checked reply waiting for its turn to be applied: the download
// proper's above the next height to apply, or any while another reply is
// being applied. A reply of the download proper is held from the moment it
// arrives, its blocks still being checked (`arriving`): its heights count
// as brought, so that its peer is asked its next range at once and the
// answer comes while this one is checked; it cannot be taken until its
// checks are done and it is held in full.
struct HeldReply {
  BlockRequest request;   // what it answers
  bool turn = false;      // a turn's answer, taken as soon as it can be
  bool forged = false;    // it ends at a forged block (core/block_precheck.h)
  bool arriving = false;  // its blocks are being checked
  std::vector<core::Block> blocks;
  std::vector<core::BlockPrecheck> prechecks;
  uint64_t covers_to = 0;  // the last height it brings a usable block for
  // What the connection knew of its peer when the reply came.
  std::optional<uint64_t> peer_height;
  ConnectionId connection = 0;
};

struct DownloadState {
  // The turn: its peer, its outstanding request and a resync's branch.
  std::optional<SocketAddr> holder;
  std::optional<BlockRequest> request;
  // The peer's chain from the fork point (height 0 for a full resync),
  // checked so far, while it carries no more work than ours above that
  // point.
  std::optional<core::Branch> resync;
  // The download proper.
  std::vector<BlockRequest> requests;  // outstanding, one per address
  std::vector<DownloadPeer> peers;     // in the order they first claimed
  std::vector<HeldReply> held;
  bool applying = false;        // a reply is being applied: the one who applies takes the held ones too
  std::deque<LightPeer> light;  // newest last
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

// What a late or short answer left its peer.
enum class Standing : uint8_t {
  Kept,        // no other peer claims those heights: nothing counts against it
  Slow,        // it gets no range while another peer that claims it is free
  Disconnect,  // STRIKES_TO_DISCONNECT reached
};

// A request that went unanswered in time.
struct Expiry {
  BlockRequest late;
  bool turn = false;  // the end of a turn, and of its resync
  Standing standing = Standing::Kept;
};

struct Expired {
  std::vector<Expiry> late;
  std::vector<BlockRequest> next;  // what the download proper asks instead
};

// Ends the requests overdue at `now`: a turn ends, and a range of the
// download proper is given back and asked again of whom plan_requests
// chooses.
Expired expire_requests(DownloadState& state, const DownloadNow& now);

// The requests the download proper makes now above the local height,
// registered as outstanding (the header says how they are chosen).
std::vector<BlockRequest> plan_requests(DownloadState& state, const DownloadNow& now);

// Notes the claim (the latest a peer made) and plans.
std::vector<BlockRequest> claim_download(DownloadState& state, const HeightClaim& claim, const DownloadNow& now);

// A late answer, or one with far less than asked (the rest of its range is
// given back by taking its request): while another peer claims the first
// height of `request`, counts against the peer; a late one also halves the
// peer's range size.
Standing mark_slow(DownloadState& state, const BlockRequest& request, bool late);
// An answer in full: the peer counts as proven and is no longer slow.
void mark_delivered(DownloadState& state, const SocketAddr& peer);

// Takes the request `peer` has outstanding, the turn's or the download
// proper's, as answered.
std::optional<BlockRequest> take_request(DownloadState& state, const SocketAddr& peer);
// The request `peer` has outstanding, left in place.
std::optional<BlockRequest> outstanding(const DownloadState& state, const SocketAddr& peer);
// Whether a list from `peer` starting at `lowest` answers the range it
// gave back for a turn; that range is then forgotten.
bool answers_superseded(DownloadState& state, const SocketAddr& peer, uint64_t lowest);

// The held reply to take next with the local chain at `height` (a turn's
// first, then the lowest that starts at or below the next height, never an
// arriving one), taken out; nothing when none can be taken, and then
// `applying` is cleared in the same step.
std::optional<HeldReply> next_held(DownloadState& state, uint64_t height);
// Puts the checked `reply` in the place of its peer's arriving one (a peer
// has one at most: its connection takes one message at a time).
void hold_checked(DownloadState& state, HeldReply reply);

enum class ClaimResult : uint8_t {
  Granted,      // the request is registered with the claimant, to be sent
  Outstanding,  // the claimant holds the turn and waits for an answer: nothing to send
  Queued,       // another peer holds the turn: nothing to send
};

struct ClaimOutcome {
  ClaimResult result = ClaimResult::Queued;
  std::optional<BlockRequest> request;  // when granted
};

// A request the claimant wants to send: from..to, cut to its range size
// when divisible.
struct WantedRange {
  uint64_t from = 0;
  uint64_t to = 0;
  bool divisible = false;
  uint64_t shown_tip = 0;  // as in BlockRequest
};

// The claim of `claim.peer` to a turn for `range`; a range of the download
// proper it has outstanding is given back (DownloadPeer::superseded).
ClaimOutcome claim_turn(DownloadState& state, const HeightClaim& claim, const WantedRange& range,
                        const DownloadNow& now);

// Ends the turn when `peer` holds it, dropping its request and resync.
void end_turn(DownloadState& state, const SocketAddr& peer);
// Ends the turn of `peer` and forgets its claim (its answer showed it has
// nothing more for us), then plans.
std::vector<BlockRequest> drop_claim(DownloadState& state, const SocketAddr& peer, const DownloadNow& now);
// Forgets `peer` (its connection ended): its turn, its range (given back),
// a reply of its still arriving (its handling ended without holding it
// checked, by an exception) and its claim, then plans.
std::vector<BlockRequest> leave_download(DownloadState& state, const SocketAddr& peer, const DownloadNow& now);

// When the first outstanding request falls due; nothing without one.
std::optional<DownloadClock::time_point> first_deadline(const DownloadState& state);

}  // namespace olvek::node
