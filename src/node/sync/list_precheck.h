// The prechecks of a downloaded Blocks list: its header hashes and
// signatures computed ahead on the runtime's threads, lane group after lane
// group, at most precheck_pieces_in_flight() pieces at a time, stopping at
// its first forged block (one whose stated hash is not its header hash, or,
// where the list extends the local tip, misses the least difficulty its
// height can have there). Its blocks are then checked in order as ever,
// each with what was computed for it.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <memory>
#include <optional>
#include <vector>

#include "core/block.h"
#include "core/block_precheck.h"
#include "node/node.h"
#include "node/peers/peer_link.h"

namespace olvek::node {

// A Blocks list and its prechecks. Its prechecks may begin as its frame is
// read, while its connection's loop is still handling the message before it
// (applying the list before it, typically): so the hashing of one reply
// fills the cores while the one before it is applied. Begun only for a peer
// with a request outstanding, and without the least difficulties, which are
// known only once the chain holds the blocks below the list: its hashing
// stops only at a stated hash that is not the header hash, and the
// difficulties are judged when the list is handled. It holds the list while
// its pieces run, so that a connection that ends meanwhile frees nothing
// they read.
struct ListPrecheck {
  explicit ListPrecheck(std::vector<core::Block> list);
  ~ListPrecheck();

  std::vector<core::Block> blocks;
  std::optional<core::BlockPrechecks> work;  // over `blocks`, once begun
  struct Done;
  std::unique_ptr<Done> done;  // begun as read: told once its pieces have run
  std::exception_ptr failure;  // what a piece begun as read threw
};

// Takes `blocks` and begins their prechecks on `executor`'s runtime when
// the peer has a request outstanding; otherwise nothing, and `blocks` stays
// as it is.
std::shared_ptr<ListPrecheck> precheck_as_read(const PeerLink& peer, std::vector<core::Block>& blocks,
                                               const boost::asio::any_io_executor& executor);

// What the prechecks of a list found.
struct Prechecked {
  std::vector<core::BlockPrecheck> prechecks;
  std::optional<size_t> forged;  // the first forged block (core/block_precheck.h)
  uint64_t forged_index = 0;     // its index
  size_t hashed = 0;             // the header hashes computed
};

// The prechecks of `list`, begun now or awaited when begun as read; a list
// whose prechecks began as it was read has its least difficulties judged
// now, against the chain that holds the blocks below it. Takes the
// prechecks out of the list.
boost::asio::awaitable<Prechecked> precheck(const OlvekNode& node, ListPrecheck& list);

// How many pieces of a list's prechecks run at a time: one per core the
// process may use (its affinity; the main runtime may have more threads).
// Lists checked side by side share them (OlvekNode::precheck_slots), each
// with a piece of its own. A forged list costs at most this many pieces of
// hashing (each one lane group of headers) beyond the groups before its
// first forged block; one prechecked as read, whose least difficulties are
// not known yet, costs the groups up to its first stated hash that is not
// its own.
size_t precheck_pieces_in_flight();

}  // namespace olvek::node
