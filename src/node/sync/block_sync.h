// Blocks from peers, as the message loop hands them over: announcements
// (NewBlock), the chain download (ChainHeight, GetBlocks, Blocks) and the
// fork handling and resync that a downloaded list can lead to. Every change
// of the chain goes through the node's one chain update
// (node/sync/chain_change.h).
//
// NewBlock: dropped while another peer holds the download slot, its sender
// then waiting in line for a turn when the block lies above the cached
// height; ahead of the cached height, the missing blocks are asked for;
// behind it, dropped. An announcement above the cached height asks or waits
// only when its header hash is its own and meets the least difficulty its
// height can have.
// Otherwise, through the one-permit gate: applied when it extends the tip
// (then relayed to every peer but its sender), a fork request when it does
// not chain at the next height, and at the tip's own height the lower hash
// wins: the competing block is checked whole against the chain without the
// tip before the tip is swapped for it in one store batch.
//
// The download keeps one request of at most MAX_BLOCKS_PER_REQUEST heights
// outstanding with the slot holder and takes a Blocks list only as its
// answer; the slot passes between peers in turns (node/download.h), so no
// peer keeps it by what it claims. A list that does not extend the tip is settled by the fork
// handling: a branch within the allowed depth is checked whole on a copy
// and replaces the local blocks in one batch; a list that starts above the
// tip without joining it leads to a fork request below the tip; a chain
// sharing no block of the list, far longer, is downloaded from height 1
// beside the local chain and takes its place once it is checked and longer.
// Until then the local chain stays in service, and a peer that lies or goes
// silent costs only the download.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <optional>
#include <vector>

#include "core/block.h"
#include "node/node.h"
#include "node/wire/asio_error.h"
#include "node/wire/socket_addr.h"

namespace olvek::node {

inline constexpr uint64_t FORK_LOOKBACK = 10;
inline constexpr uint64_t LONG_CHAIN_MARGIN = 5;
inline constexpr uint64_t SHALLOW_REORG_LIMIT = 10;
inline constexpr uint64_t RESYNC_MIN_LEAD = 10;
inline constexpr uint64_t RESYNC_LOW_HEIGHT = 200;
inline constexpr uint64_t RESYNC_PEER_LEAD = 300;

// What the fork handling makes of a downloaded list that does not extend
// the local chain at `height`: `incoming` and `lowest` are the list's
// highest and lowest index, `fork_point` where the list leaves the local
// chain (none when it shares no block with it), `peer_height` what the
// sending peer last reported.
enum class ForkPlan : uint8_t {
  NoReorg,     // the list reaches no higher than the local chain
  TooDeep,     // more local blocks would be undone than allowed
  Reorganise,  // the blocks above the fork point give way to the list's, once checked
  Resync,      // no common block, far behind: the peer's chain is fetched from height 1
  LookBack,    // the list starts above the local tip, where no fork point can show: ask lower
  NoAncestor,  // no common block, and not far enough behind for a resync
};
// Any fork depth while the list's tip is more than LONG_CHAIN_MARGIN above
// the local height, else at most SHALLOW_REORG_LIMIT. A resync needs a tip
// more than RESYNC_MIN_LEAD above, and from RESYNC_LOW_HEIGHT up a peer more
// than RESYNC_PEER_LEAD above (the list's tip standing in for an unknown
// peer height). A list that shares no block but starts above the local
// height (a download's next range, an announcement's missing blocks) has
// not yet shown where it leaves the chain: it is looked for in the
// FORK_LOOKBACK heights below the tip before anything is refused.
ForkPlan plan_fork(uint64_t height, uint64_t incoming, uint64_t lowest, std::optional<uint64_t> fork_point,
                   std::optional<uint64_t> peer_height);

// One connection's side of the block handling.
struct BlockPeer {
  OlvekNode node;
  SocketAddr addr;
  PeerSender reply;  // this peer's outbound queue
  // The height this peer last reported, or announced ahead of ours.
  std::optional<uint64_t> peer_height;
};

// Each gives false when a message to the peer could not be queued: its
// loop then ends with "peer channel closed".
boost::asio::awaitable<bool> handle_new_block(BlockPeer& peer, core::Block block);
boost::asio::awaitable<bool> handle_chain_height(BlockPeer& peer, uint64_t height);
boost::asio::awaitable<bool> handle_get_blocks(BlockPeer& peer, uint64_t from, uint64_t to);
// A list's header hashes and signatures are computed ahead on every thread
// of the runtime, lane group after lane group, at most
// precheck_pieces_in_flight() pieces at a time, and stop at its first
// forged block (one whose stated hash is not its header hash, or, where the
// list extends the local tip, misses the least difficulty its height can
// have there). The list is then taken as if it ended there (though it still
// shows the height its last block claims), that block is refused as the
// checks refuse it, and the sender's address is banned and its loop ends
// with invalid data "forged block #N", as for a transaction's failed proof.
// Otherwise the loop's error is "peer channel closed" when a message to the
// peer could not be queued.
boost::asio::awaitable<IoResult<void>> handle_blocks(BlockPeer& peer, std::vector<core::Block> blocks);

// How many pieces of a list's prechecks run at a time: one per core, the
// threads of the node's main runtime. A forged list costs at most this many
// pieces of hashing (each one lane group of headers) beyond the groups
// before its first forged block.
size_t precheck_pieces_in_flight();

// Frees the download slot if `addr` holds it, dropping its request and any
// resync, and takes `addr` out of the line for it (also when its connection
// ends). The first waiting peer above the local height takes its turn.
void release_download_slot(const OlvekNode& node, const SocketAddr& addr);

// Ends the download's request if it is overdue (node/download.h says what
// follows) and sends the request that follows.
void check_download_deadline(const OlvekNode& node);
// When the outstanding request falls due; nothing without one.
std::optional<DownloadClock::time_point> download_deadline(const OlvekNode& node);

// The least difficulty a block at `index` can meet on a chain that holds the
// local one up to `height`, where the next block needs `difficulty`: every
// retarget between them lowers it as far as the retarget rule can.
uint32_t least_difficulty_at(uint64_t index, uint64_t height, uint32_t difficulty);

// The stored blocks from..min(to, height) that fit in one frame's Blocks
// message, at least one when any is stored.
std::vector<core::Block> blocks_for_reply(const core::Blockchain& chain, uint64_t from, uint64_t to);

}  // namespace olvek::node
