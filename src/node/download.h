// The download: the blocks above the local tip, on the local chain, asked of
// several peers at once, and the comparisons of peers' chains with ours
// that the fork handling needs, several side by side.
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
//  - the height the download waits for is asked of every free peer that
//    claims it, is not slow, and has not yet shown it serves, while no peer
//    that answered in full has it: first of a peer that answered in full,
//    before any range above it; past the bound that height alone, one
//    block per peer. So the honest peer among any number of stallers is
//    asked at once, and a staller costs no more than its own time-out,
//    after which it is slow and never gets that height while another peer
//    claims it;
//  - a request unanswered past its deadline gives its range back, and one
//    answered with far less than asked gives the rest back at once; either
//    halves the peer's range size (down to one block, so a slow link alone
//    still makes progress) and, while another peer claims those heights,
//    counts against it and makes it slow until it answers in full:
//    STRIKES_TO_DISCONNECT of them and the peer is disconnected.
//
// A comparison is one peer's own: a fork request, a look below the tip for
// the fork point, a light branch followed on, or the peer's chain
// downloaded beside ours from the fork point (held as a branch that
// replaces the local blocks in one step once it is checked and carries more
// work). Up to MAX_COMPARISONS run side by side, one per address: its
// request is the only one its peer has (it gets no range of the download
// proper meanwhile), and each has a deadline of its own, renewed by each
// request, so a comparison whose reply is never handled ends too. What
// each holds is bounded: one reply at a time, and a branch beside the chain
// of at most the node's max_beside_bytes, all of them together no more.
// Evidence of more work that finds every place taken waits, one per
// address (the newest), and takes the first place that frees: it is never
// dropped because other comparisons run. A comparison that times out
// counts against its peer (STRIKES_TO_DISCONNECT and it is banned as a
// slow peer), the part of its branch delivered so far is noted light, and
// its peer waits a whole time-out before it takes a place again. A peer
// that repeats one announcement loses its place at
// ANNOUNCEMENT_REPEATS_TO_DROP and is banned at ANNOUNCEMENT_REPEATS_TO_BAN.
//
// Beside them the state keeps the chains found lighter than ours
// (node/light_chains.h).
//
// The functions below are the decisions over the state, taken under the
// download lock (the whole state is one lock, so a decision sees every
// request, comparison and claim at once); what they decide to send is sent
// by the caller once the lock is let go.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <optional>
#include <vector>

#include "core/block.h"
#include "core/block_precheck.h"
#include "core/branch.h"
#include "core/hash.h"
#include "node/light_chains.h"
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
// lighter than the local blocks it would replace, and what all of them
// hold together: a hundred full replies, far more than any fork between
// honest nodes needs before it leads.
inline constexpr size_t MAX_BESIDE_BYTES = size_t{128} << 20;

// Comparisons that run at once: a few, so that peers holding places (one
// per address, each ended at its deadline) cannot keep an honest peer's
// evidence from one for longer than a time-out, and what they hold
// together (a reply each, the branches within MAX_BESIDE_BYTES) stays small.
inline constexpr size_t MAX_COMPARISONS = 4;
// Evidence of more work that waits for a place, one per address at most
// (its claim and the range to ask: a few dozen bytes each).
inline constexpr size_t MAX_WAITING_COMPARISONS = 64;
// Announcements of one block again by one peer within ANNOUNCEMENT_WINDOW
// (of any of the last ANNOUNCEMENTS_KEPT blocks it announced, each counted
// on its own): an honest node announces a block as often as the block
// becomes its tip again, a few times at most as tips race. At this many
// its comparison ends and its waiting evidence goes; at this many it is
// banned.
inline constexpr uint32_t ANNOUNCEMENT_REPEATS_TO_DROP = 8;
inline constexpr uint32_t ANNOUNCEMENT_REPEATS_TO_BAN = 16;
inline constexpr size_t ANNOUNCEMENTS_KEPT = 8;
inline constexpr std::chrono::seconds ANNOUNCEMENT_WINDOW{60};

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
  bool compares = false;  // a comparison's, not the download proper's

  bool operator==(const BlockRequest&) const = default;
};

// A peer's claim of the height its chain reaches.
struct HeightClaim {
  SocketAddr peer;
  uint64_t height = 0;

  bool operator==(const HeightClaim&) const = default;
};

// A range of heights.
struct Span {
  uint64_t from = 0;
  uint64_t to = 0;
  bool operator==(const Span&) const = default;
};
// The unanswered ranges kept per peer.
inline constexpr size_t SENT_KEPT = 32;

// A block a peer announced, and how often it announced it again since its
// peer's repeats_since.
struct AnnouncedBlock {
  core::Hash32 hash{};
  uint32_t repeats = 0;

  bool operator==(const AnnouncedBlock&) const = default;
};

// A peer the download knows of: one that claimed heights above ours, or
// whose chain is compared with ours.
struct DownloadPeer {
  SocketAddr peer;
  uint64_t claimed = 0;
  uint64_t batch = MAX_BLOCKS_PER_REQUEST;  // heights per request; each late or short answer halves it
  uint32_t strikes = 0;                     // late or short answers while another peer claimed those heights
  bool slow = false;                        // late or short since its last answer in full
  bool proven = false;                      // it answered a request in full
  // The ranges it was sent and has not answered yet, oldest first (at most
  // SENT_KEPT): each reply is matched with one of them (check_reply), and
  // one that fits none is forged.
  std::deque<Span> sent;
  uint32_t comparisons_missed = 0;            // its comparisons that timed out
  DownloadClock::time_point benched_until{};  // it takes no place before then
  std::deque<AnnouncedBlock> announced;       // the last blocks it announced, newest last
  DownloadClock::time_point repeats_since{};  // the start of the window their repeats count in
  // The light branch it was asked about (fork_handling.h), once per branch.
  std::optional<core::Hash32> probed;
  // Our tip as it was last shown to it when its chain was found lighter.
  std::optional<core::Hash32> shown;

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
  bool compares = false;  // a comparison's answer, taken as soon as it can be
  bool forged = false;    // it ends at a forged block (core/block_precheck.h)
  bool arriving = false;  // its blocks are being checked
  std::vector<core::Block> blocks;
  std::vector<core::BlockPrecheck> prechecks;
  uint64_t covers_to = 0;  // the last height it brings a usable block for
  // What the connection knew of its peer when the reply came.
  std::optional<uint64_t> peer_height;
  ConnectionId connection = 0;
};

// A comparison of one peer's chain with ours.
struct Comparison {
  SocketAddr peer;
  std::optional<BlockRequest> request;  // outstanding
  // The peer's chain from the fork point (height 0 for a full resync),
  // checked so far, while it carries no more work than ours above that
  // point.
  std::optional<core::Branch> beside;
  DownloadClock::time_point deadline{};  // it ends then, answered or not
};

// A request the claimant wants to send: from..to, cut to its range size
// when divisible.
struct WantedRange {
  uint64_t from = 0;
  uint64_t to = 0;
  bool divisible = false;
  uint64_t shown_tip = 0;  // as in BlockRequest
};

// Evidence of more work waiting for a place.
struct WaitingComparison {
  HeightClaim claim;
  WantedRange range;
};

struct DownloadState {
  std::vector<Comparison> comparisons;     // at most MAX_COMPARISONS, one per address
  std::vector<WaitingComparison> waiting;  // oldest first, one per address
  // The download proper.
  std::vector<BlockRequest> requests;  // outstanding, one per address
  std::vector<DownloadPeer> peers;     // in the order they first showed up
  std::vector<HeldReply> held;
  bool applying = false;  // a reply is being applied: the one who applies takes the held ones too
  // The last height the reply being applied brings: counted as brought while
  // it is applied, so that a time-out meanwhile asks for none of its heights.
  uint64_t applying_to = 0;
  LightChains light;
};

// What a late or short answer, or a missed comparison, left its peer.
enum class Standing : uint8_t {
  Kept,        // no other peer claims those heights: nothing counts against it
  Slow,        // it gets no range while another peer that claims it is free
  Disconnect,  // STRIKES_TO_DISCONNECT reached
};

// A request, or a comparison, that went unanswered in time.
struct Expiry {
  BlockRequest late;
  bool compares = false;  // the end of a comparison, and of its branch
  Standing standing = Standing::Kept;
};

struct Expired {
  std::vector<Expiry> late;
  std::vector<BlockRequest> next;  // what is asked instead
};

// Ends the requests and comparisons overdue at `now`: a comparison ends
// (its branch noted light), and a range of the download proper is given
// back and asked again of whom plan_requests chooses.
Expired expire_requests(DownloadState& state, const DownloadNow& now);

// The requests made now, registered as outstanding: the waiting
// comparisons that can take a place, then the download proper's above the
// local height (the header says how they are chosen).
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

// Takes the request `peer` has outstanding, its comparison's or the
// download proper's, as answered.
std::optional<BlockRequest> take_request(DownloadState& state, const SocketAddr& peer);
// The request `peer` has outstanding, left in place.
std::optional<BlockRequest> outstanding(const DownloadState& state, const SocketAddr& peer);
// What a Blocks list from a peer is, by its heights alone, against the
// ranges it was sent and has not answered (DownloadPeer::sent).
enum class ReplyFit : uint8_t {
  Answer,   // it answers the request the peer has outstanding
  Earlier,  // it answers an earlier one, which timed out or was given back
  Unasked,  // the peer was sent nothing it has not answered
  Forged,   // fits none of those ranges, or is not contiguous from its first height
};
struct ReplyCheck {
  ReplyFit fit = ReplyFit::Unasked;
  uint64_t index = 0;  // for Forged: the first index that does not fit
};
// Checks the heights of `blocks`, a list from `peer`, before anything else
// is read from them, and takes the range it answers off the peer's sent
// ones. A list fits a range when it is empty or runs contiguously from the
// range's first height within it. A peer answers each request once, but
// two requests planned at once may reach it in either order, so the list
// answers the range it fills to its end, or else the oldest it fits, and
// the others stay to be answered; a late answer to an earlier range that
// also fits the outstanding request (from its first height, up to the
// higher of the two ends) answers that one. For Forged, the index reported
// is the first that leaves the oldest range unanswered.
ReplyCheck check_reply(DownloadState& state, const SocketAddr& peer, const std::vector<core::Block>& blocks);

// The held reply to take next with the local chain at `height` (a
// comparison's first, then the lowest that starts at or below the next
// height, never an arriving one), taken out; nothing when none can be
// taken, and then `applying` is cleared in the same step.
std::optional<HeldReply> next_held(DownloadState& state, uint64_t height);
// Puts the checked `reply` in the place of its peer's arriving one (a peer
// has one at most: its connection takes one message at a time).
void hold_checked(DownloadState& state, HeldReply reply);

enum class ClaimResult : uint8_t {
  Granted,      // the request is registered with the claimant, to be sent
  Outstanding,  // the claimant's comparison waits for an answer: nothing to send
  Waiting,      // no place is free for it now: kept, and asked when one frees
};

struct ClaimOutcome {
  ClaimResult result = ClaimResult::Waiting;
  std::optional<BlockRequest> request;  // when granted
};

// The claim of `claim.peer` to compare its chain for `range`: its
// comparison goes on, or takes a free place (a range of the download proper
// it has outstanding is given back to the others), or waits.
ClaimOutcome claim_comparison(DownloadState& state, const HeightClaim& claim, const WantedRange& range,
                              const DownloadNow& now);
// The comparison of `peer`, if its chain is being compared.
Comparison* comparison_of(DownloadState& state, const SocketAddr& peer);
// Whether the chain of a peer at `ip` is being compared.
bool comparing(const DownloadState& state, const IpAddr& ip);

// Ends the comparison of `peer`, if any, dropping its request; what its
// branch beside the chain holds is noted light (it never took our blocks'
// place), up to the height its peer claims.
void end_comparison(DownloadState& state, const SocketAddr& peer);
// Ends the comparison of `peer` and forgets its claim (its answer showed it
// has nothing more for us), then plans.
std::vector<BlockRequest> drop_claim(DownloadState& state, const SocketAddr& peer, const DownloadNow& now);
// Forgets `peer` (its connection ended): its comparison and waiting
// evidence, its range (given back), a reply of its still arriving (its
// handling ended without holding it checked, by an exception) and its
// claim, then plans.
std::vector<BlockRequest> leave_download(DownloadState& state, const SocketAddr& peer, const DownloadNow& now);

// What an announcement of `hash` by `peer` shows of it.
enum class Announced : uint8_t {
  New,       // none of the blocks it announced last
  Repeated,  // one of them again
  Drop,      // ANNOUNCEMENT_REPEATS_TO_DROP repeats of one: its comparison and evidence went
  Ban,       // ANNOUNCEMENT_REPEATS_TO_BAN repeats of one
};
Announced note_announcement(DownloadState& state, const SocketAddr& peer, const core::Hash32& hash,
                            DownloadClock::time_point now);

// Whether `peer` is yet to be shown `tip` as our tip, which it now is: each
// tip is shown to a peer once, as an honest node announces a block once, so
// that showing it again to a peer whose chain keeps being found lighter
// never counts as a repeated announcement there.
bool first_showing(DownloadState& state, const SocketAddr& peer, const core::Hash32& tip);

// When the branches beside the chain would together hold more than `limit`
// bytes with the one of `growing` at `bytes`: the peer whose branch holds
// the most (`growing` itself, perhaps), to let go of it.
std::optional<SocketAddr> largest_beside_over(const DownloadState& state, const SocketAddr& growing, size_t bytes,
                                              size_t limit);

// When the first outstanding request or comparison falls due, or a waiting
// comparison's peer may take a place; nothing without any.
std::optional<DownloadClock::time_point> first_deadline(const DownloadState& state);

// The highest height a peer whose chain is not known light claims.
uint64_t highest_claim(const DownloadState& state);
// Whether a peer is being waited on for what the download needs next: a
// comparison is open, or a request covers the height above `height` that
// no held reply brings.
bool waiting_on_peer(const DownloadState& state, uint64_t height);

}  // namespace olvek::node
