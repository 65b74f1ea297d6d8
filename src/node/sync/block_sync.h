// Blocks from peers, as the message loop hands them over: announcements
// (NewBlock), the chain download (ChainHeight, GetBlocks, Blocks) and the
// fork handling and resync that a downloaded list can lead to. Every change
// of the chain goes through the node's one chain update
// (node/sync/chain_change.h).
//
// The chain with the most work wins: a peer's branch takes the place of the
// local blocks above the point where it leaves them only when it carries
// more work than they do (core/chain_work.h); height alone never decides,
// since timestamps spaced apart lower a forged chain's difficulty. The work
// is compared by the branch's headers under the read locks, before anything
// local is reverted, so a lighter branch never takes the write locks and
// costs no walk back down the chain.
//
// NewBlock: while another peer holds a turn (node/download.h), only a block
// above the cached height counts, as a claim of the heights up to it;
// ahead of the cached height, the missing blocks are asked for. An
// announcement above the cached height claims heights only when its header
// hash is its own and meets the least difficulty its height can have.
// Below it, a block that the chain does not hold, with a header hash of its
// own meeting the least difficulty its height can have on any chain, leads
// to a fork request up to it while no turn is held: peers report only
// heights, so this is how a shorter chain with more work shows itself.
// Otherwise, through the one-permit gate: applied when it extends the tip
// (then relayed to every peer but its sender), a fork request when it does
// not chain at the next height, and at the tip's own height the lower hash
// wins: the competing block is checked whole against the chain without the
// tip, under the read locks, before the tip is swapped for it in one store
// batch while it still has the lower hash. A block applied lets the replies
// held above the old tip follow.
//
// The fork handling and the competing tip decide under the read locks and
// give their decision back as a value; the lines that say why are written
// once the locks are released.
//
// The download asks several peers at once for ranges above the tip and a
// turn's peer for what the fork handling needs (node/download.h says who is
// asked what, and what a late or short answer costs), and takes a Blocks
// list only as the answer to its sender's outstanding request. A list is
// prechecked as it arrives, then held until the chain reaches the height
// below it, and the lists are applied in height order, one at a time,
// whichever connection's task applies them; a list that follows on from
// the chain lets its peer be asked its next range at once. A list that does
// not extend the tip is
// settled by the fork handling: a branch that carries more work is checked
// whole on a copy and replaces the local blocks in one batch; a list that
// starts above the tip without joining it leads to a fork request below the
// tip; a branch that one list does not show whole, or a chain sharing no
// block of the list and far longer, is downloaded beside the local chain
// and takes its place once it is checked and heavier. Until then the local
// chain stays in service, and a peer that lies or goes silent costs only
// the download.
//
// A branch found lighter is dropped at once: its peer's claims up to its
// height start nothing more (node/download.h keeps it), its turn ends, and
// the peer is shown the local tip so that it can compare in turn. While
// a branch is downloaded beside the chain, it is dropped as soon as the
// most work the rest of what its peer claims could carry cannot give it
// the lead.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "core/block.h"
#include "core/chain_work.h"
#include "node/node.h"
#include "node/peers/peer_link.h"
#include "node/wire/asio_error.h"
#include "node/wire/socket_addr.h"

namespace olvek::node {

inline constexpr uint64_t FORK_LOOKBACK = 10;
// A branch that would undo more than SHALLOW_REORG_LIMIT local blocks must
// lead them by more than the work of LONG_CHAIN_MARGIN blocks at the local
// chain's current difficulty.
inline constexpr uint64_t LONG_CHAIN_MARGIN = 5;
inline constexpr uint64_t SHALLOW_REORG_LIMIT = 10;
// When a list shares no block with the local chain: how far ahead the peer
// must be for its chain to be fetched from height 1 rather than looked for
// further below the tip. This chooses what to download, never which chain
// wins.
inline constexpr uint64_t RESYNC_MIN_LEAD = 10;
inline constexpr uint64_t RESYNC_LOW_HEIGHT = 200;
inline constexpr uint64_t RESYNC_PEER_LEAD = 300;

// How a branch compares with the `depth` local blocks above its fork
// point, which carry `ours`; `difficulty` is the local chain's current one.
enum class BranchVerdict : uint8_t {
  Heavier,  // it takes their place
  Lighter,  // it carries no more work than they do (equal work keeps ours)
  TooDeep,  // more work, but not the lead a reorganisation that deep needs
};
BranchVerdict judge_branch(const core::ChainWork& ours, const core::ChainWork& theirs, uint64_t depth,
                           uint32_t difficulty);

// The most work the blocks from..to of a branch could carry when block
// `from` must meet `difficulty`: every retarget on the way raising it as
// far as the retarget rule can. Nothing when from > to.
core::ChainWork most_work(uint64_t from, uint64_t to, uint32_t difficulty);

// What the fork handling knows of a peer's list that does not extend the
// local chain, or of a branch downloaded beside it.
struct ForkView {
  uint64_t height = 0;      // the local chain's
  uint32_t difficulty = 0;  // the local chain's current one
  uint64_t incoming = 0;    // the highest block the peer has shown
  uint64_t lowest = 0;      // where the list starts (or was asked to)
  // Where the peer's blocks leave the local chain; none when they share no
  // block with it.
  std::optional<uint64_t> fork_point;
  std::optional<uint64_t> peer_height;  // what the peer last reported
  // With a fork point: the work above it of the local blocks and of the
  // peer's blocks up to `reached`, whose headers passed, and what the block
  // after `reached` must meet.
  core::ChainWork ours, theirs;
  uint64_t reached = 0;
  uint32_t next_difficulty = 0;
};

enum class ForkPlan : uint8_t {
  Lighter,     // the branch, with all its peer claims beyond, cannot carry more work than ours
  TooDeep,     // more work, but not the lead a reorganisation that deep needs, nor more to come
  Reorganise,  // the blocks above the fork point give way to the branch's, once checked whole
  Beside,      // not yet enough, but the rest its peer claims could be: fetch it beside our chain
  Resync,      // no common block, far behind: the peer's chain is fetched from height 1
  LookBack,    // no fork point among the list's blocks: ask lower, down to height 1
  NoAncestor,  // no common block even from height 1, and not far enough behind for a resync
};
// With a fork point, judge_branch decides; a branch that is not heavier is
// fetched on while the most work of the heights its peer claims (the
// higher of `incoming` and `peer_height`) could make it so. Without one, a
// resync needs a tip more than RESYNC_MIN_LEAD above, and from
// RESYNC_LOW_HEIGHT up a peer more than RESYNC_PEER_LEAD above (the list's
// tip standing in for an unknown peer height); otherwise the fork point is
// looked for below the list (FORK_LOOKBACK heights below the tip for a
// list that starts above it) before anything is refused.
ForkPlan plan_fork(const ForkView& view);

// Each gives the loop's error "peer channel closed" when a message to the
// peer could not be queued.
boost::asio::awaitable<IoResult<void>> handle_new_block(PeerLink& peer, core::Block block);
boost::asio::awaitable<IoResult<void>> handle_chain_height(PeerLink& peer, uint64_t height);
boost::asio::awaitable<IoResult<void>> handle_get_blocks(PeerLink& peer, uint64_t from, uint64_t to);
// A list of the download proper answers its sender's request as it comes:
// the sender is asked its next range at once, while this list is checked
// (node/download.h). A list's header hashes and signatures are computed
// ahead on the runtime's threads, lane group after lane group, at most
// precheck_pieces_in_flight() pieces at a time, and stop at its first
// forged block (one whose stated hash is not its header hash, or, where the
// list extends the local tip, misses the least difficulty its height can
// have there). The list is then taken as if it ended there (though it still
// shows the height its last block claims), that block is refused as the
// checks refuse it when its turn to be applied comes, the range its sender
// was asked meanwhile goes to other peers, and the sender's address is
// banned and its loop ends with invalid data "forged block #N", as for a
// transaction's failed proof. The lists are applied off the connection's
// strand, which meanwhile reads on; the handling ends once they are.
// Otherwise the loop's error is "peer channel closed" when a message to the
// peer could not be queued.
boost::asio::awaitable<IoResult<void>> handle_blocks(PeerLink& peer, std::vector<core::Block> blocks);

// A Blocks list whose prechecks began as its frame was read, while its
// connection's loop was still handling the message before it (applying the
// list before it, typically): so the hashing of one reply fills the cores
// while the one before it is applied. Begun only for a peer with a request
// outstanding, and without the least difficulties, which are known only
// once the chain holds the blocks below the list: its hashing stops only at
// a stated hash that is not the header hash, and the difficulties are
// judged when the list is handled. It holds the list while its pieces run,
// so that a connection that ends meanwhile frees nothing they read.
struct ListPrecheck;
// Takes `blocks` and begins their prechecks on `executor`'s runtime when
// the peer has a request outstanding; otherwise nothing, and `blocks` stays
// as it is.
std::shared_ptr<ListPrecheck> precheck_as_read(const PeerLink& peer, std::vector<core::Block>& blocks,
                                               const boost::asio::any_io_executor& executor);
// handle_blocks of the list that precheck_as_read took.
boost::asio::awaitable<IoResult<void>> handle_blocks(PeerLink& peer, std::shared_ptr<ListPrecheck> list);

// How many pieces of a list's prechecks run at a time: one per core the
// process may use (its affinity; the main runtime may have more threads).
// Lists checked side by side share them (OlvekNode::precheck_slots), each
// with a piece of its own. A forged list costs at most this many pieces of
// hashing (each one lane group of headers) beyond the groups before its
// first forged block; one prechecked as read, whose least difficulties are
// not known yet, costs the groups up to its first stated hash that is not
// its own.
size_t precheck_pieces_in_flight();

// Forgets the peer at `addr` when its connection ends: its turn and resync
// end, its range is asked of other peers, its claim is dropped.
void release_download_slot(const OlvekNode& node, const SocketAddr& addr);

// Ends the download's requests that are overdue (node/download.h says what
// follows) and sends the requests that follow; a peer late too often is
// banned as for abuse ("[P2P] Slow download peer ...") and disconnected.
void check_download_deadline(const OlvekNode& node);
// When the first outstanding request falls due; nothing without one.
std::optional<DownloadClock::time_point> download_deadline(const OlvekNode& node);
// Applies the held replies that follow on from the local tip, unless a
// reply is being applied already (which then takes them).
boost::asio::awaitable<void> apply_held_replies(const OlvekNode& node);

// The least difficulty a block at `index` can meet on a chain that holds the
// local one up to `height`, where the next block needs `difficulty`: every
// retarget between them lowers it as far as the retarget rule can.
uint32_t least_difficulty_at(uint64_t index, uint64_t height, uint32_t difficulty);

// The stored blocks from..min(to, height) that fit in one frame's Blocks
// message, at least one when any is stored.
std::vector<core::Block> blocks_for_reply(const core::Blockchain& chain, uint64_t from, uint64_t to);

}  // namespace olvek::node
