// The fork handling: what the node does with a peer's blocks that do not
// extend its tip, by the fork choice (core/fork_choice.h).
//
// The work is compared by the branch's headers under the read locks,
// before anything local is reverted, so a lighter branch never takes the
// write locks and costs no walk back down the chain. A branch that carries
// more work is checked whole on a copy of the ledger and replaces the local
// blocks in one batch; a list that starts above the tip without joining it
// leads to a request below the tip; a branch that one list does not show
// whole, or a chain sharing no block of the list and far longer, is
// downloaded beside the local chain (a resync) and takes its place once it
// is checked and heavier. Until then the local chain stays in service.
//
// A branch found lighter is dropped at once: its peer's claims up to its
// height start nothing more (node/download.h keeps it, and by its tip
// whoever offers it again), its comparison ends, and the peer is shown the
// local tip (each tip once) so that it can compare in its turn. While a branch is
// downloaded beside the chain, it is dropped as soon as the most work the
// rest of what its peer claims could carry cannot give it the lead. The
// fork choice weighs work alone: a heavier branch replaces the local blocks
// above its fork point however many they are.
//
// The handling decides under the read locks and gives its decision back as
// a value; the lines that say why are written once the locks are released.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "core/block.h"
#include "core/block_precheck.h"
#include "core/blockchain.h"
#include "core/branch.h"
#include "core/error.h"
#include "node/async/log.h"
#include "node/download.h"
#include "node/peers/peer_link.h"
#include "node/sync/chain_change.h"

namespace olvek::node {

// A line written once the locks it was decided under are released.
struct Said {
  LogLevel level;
  std::string text;
};
void say(const std::vector<Said>& lines);

// What the fork handling decided under the read locks about blocks that do
// not extend the local tip, and the lines that say why.
struct ForkOutcome {
  // Checked whole on a copy of the ledger: it takes the place of the local
  // blocks above its fork point (a heavier branch, or a competing tip with
  // the lower hash).
  std::optional<core::Branch> heavier;
  std::optional<core::Branch> resync;     // the peer's chain is downloaded beside ours from here
  std::optional<BlockRequest> look_back;  // the range that can show the fork point
  std::optional<uint64_t> light;          // the height of the peer's chain, found lighter
  std::optional<LightTip> light_tip;      // where it was last seen
  std::vector<Said> said;                 // written once the locks are released
};

// take_branch's refusal when the chain changed since the branch was checked
// and it should no longer take the local blocks' place.
core::OlvekError superseded();

// Puts `branch`, checked whole under the read locks, in place of the local
// blocks above its fork point when, with the write locks held, `still` says
// it should: the chain may have changed since it was checked. Otherwise
// refused as superseded(); a refusal of the adoption itself is given back
// as it is. The branch must outlive the edit.
ChainEdit take_branch(const core::Branch& branch, std::function<bool(const core::Blockchain&)> still);
// take_branch while `branch` still carries more work than the local blocks
// above its fork point (core::judge_branch): the chain may have grown since
// the branch was checked.
ChainEdit take_heavier(const core::Branch& branch);
// Why the chain did not take a heavier branch.
void log_not_taken(const core::Branch& branch, const core::OlvekError& refusal);

// Settles a list, the answer to `asked`, whose block `failed` did not extend
// the tip, under the read locks: the peer's blocks from where they leave
// the local chain are measured by their headers and compared by work with
// the local blocks above that point (core::plan_fork). Only a branch that
// carries more, or may once the rest its peer claims comes, is checked
// whole on a copy of the ledger. Without a fork point: a request further
// below the tip, or a download of the peer's chain from height 1 beside
// ours. A list counts as starting where it was asked to, so a peer that
// keeps answering above the tip gets one request below it, not one per
// answer. Its lines are written before it returns, the locks released.
boost::asio::awaitable<ForkOutcome> settle_fork(const PeerLink& peer, const std::vector<core::Block>& blocks,
                                                const std::vector<core::BlockPrecheck>& prechecks,
                                                const BlockRequest& asked, const core::Block& failed);

// A list for a download beside our chain: it extends the peer's branch,
// which replaces our blocks above its fork point in one step once it
// carries more work than they do. Until then it is fetched on while the
// rest its peer claims could give it the lead, and dropped at once when it
// cannot. Blocks the node mines meanwhile only raise the work it must beat.
// False when a message to the peer could not be queued.
boost::asio::awaitable<bool> continue_resync(PeerLink& peer, core::Branch branch,
                                             const std::vector<core::Block>& blocks,
                                             const std::vector<core::BlockPrecheck>& prechecks);

// The peer's chain, up to `height`, carries no more work than ours: its
// claims up to there start nothing more (node/download.h), its comparison
// ends, and the peer is shown our tip, unless it was shown that tip before,
// from which it can compare our chain with its own (peers report only
// heights).
boost::asio::awaitable<bool> refuse_light(PeerLink& peer, uint64_t height, std::optional<LightTip> seen);

}  // namespace olvek::node
