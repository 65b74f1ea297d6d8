// The one way the node changes its chain. Block announcements, competing
// tips, the download with its reorganisations and resyncs, the REST block
// submission and the solo miner (whose threads hand their found blocks to
// the main runtime) all go through a ChainUpdate, so each takes the same
// steps in the same order:
//
//  1. the chain write lock, then the ledger write lock;
//  2. the caller's edit of the chain and ledger (a core operation that
//     changes both or neither; the chain's account and transaction index
//     changes with its blocks, core/chain_index.h); a store write that
//     fails ends the process there, with "Error: " and the store's error on
//     standard error and exit status 1, since the node cannot go on without
//     its store;
//  3. while both locks are held, the ledger saver told what the edit
//     changed (node/ledger_saver.h), and the status figures and the tip hash
//     read afresh from the new tip, so two writers can never leave an older
//     tip's figures behind; then both locks are released;
//  4. the caller's own log lines;
//  5. a save of "ledger.bin" asked (with a data directory), which the
//     ledger saver makes on its own thread from its own copy, with this
//     change or a later one in it; the update goes on without waiting for
//     the disk;
//  6. the mempool brought to the new chain (put_back, node/mempool.h): the
//     transactions of removed blocks that no added block carries and that
//     still apply on the ledger put back, the added blocks' transactions
//     taken out, and each sender's pending chain cut where it no longer
//     applies on its account;
//  7. the added blocks relayed as the caller chose;
//  8. the pending transactions offered to every peer again
//     (node/sync/relay.h: offer_pending), so that a peer that refused one
//     while it was behind gets it once it has caught up.
//
// Steps 1 to 3 run once per edit; 5 to 8 once for all the edits of an
// update, so a downloaded list releases the locks between its blocks and
// still saves the ledger once.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <functional>
#include <optional>
#include <vector>

#include "core/block.h"
#include "core/block_precheck.h"
#include "core/blockchain.h"
#include "core/branch.h"
#include "core/error.h"
#include "core/ledger.h"
#include "node/node.h"
#include "node/wire/socket_addr.h"

namespace olvek::node {

// What edits did to the chain: every block removed and added.
struct ChainChange {
  std::vector<core::Block> removed;  // newest first
  std::vector<core::Block> added;    // ascending
};

// A change made under both write locks. It runs to its end without waiting
// and changes chain and ledger together or not at all; a refusal is given
// back as it is.
using ChainEdit = std::function<core::Result<ChainChange>(core::Blockchain&, core::Ledger&)>;

// The time the live rules judge a block at: the node's wall clock in Unix
// milliseconds, 0 while it reads before the epoch.
uint64_t live_rule_time(const OlvekNode& node);
// Puts `block` on the tip under the live rules, judged at live_rule_time
// read under the write locks.
ChainEdit extend_live(const OlvekNode& node, core::Block block);
// Puts `block` on the tip under the sync rules; a given precheck (the
// block's, computed ahead) stands in for its header hash and signatures.
ChainEdit extend_sync(core::Block block, std::optional<core::BlockPrecheck> precheck = std::nullopt);

// Who hears of the blocks an update added.
struct Relay {
  enum class To : uint8_t { Nobody, AllBut, Everyone };
  To to = To::Nobody;
  std::optional<SocketAddr> except;  // for AllBut: the peer the blocks came from

  static Relay nobody() { return {}; }
  // NewBlock to every peer but the sender, without a line.
  static Relay all_but(const SocketAddr& sender) { return {To::AllBut, sender}; }
  // broadcast_block (node/peers/broadcast.h): every peer, with its "[BROADCAST]" line.
  static Relay everyone() { return {To::Everyone, std::nullopt}; }
};

class ChainUpdate {
 public:
  ChainUpdate(OlvekNode node, Relay relay) : node_(std::move(node)), relay_(std::move(relay)) {}

  // Steps 1 to 3 for one edit; both locks are released when it returns.
  boost::asio::awaitable<core::Result<ChainChange>> apply(ChainEdit edit);
  // Steps 5 to 8 for everything applied so far, once; nothing when nothing
  // changed. The save is asked, not waited for. Every update that applied an
  // edit must be finished.
  boost::asio::awaitable<void> finish();

  const ChainChange& changed() const { return changed_; }

 private:
  OlvekNode node_;
  Relay relay_;
  ChainChange changed_;
};

// Step 5: asks the node's ledger saver for a save of "ledger.bin" and
// returns at once; nothing without a data directory. The save reads the
// ledger when it starts, so every change made before the ask is in it. A
// failed write is logged (ERROR, the save's message) and stops nothing: the
// next change saves again.
void save_ledger(const OlvekNode& node);

// One edit with its steps: `report` (the caller's lines) runs after the
// figures moved and before the ledger is saved.
boost::asio::awaitable<core::Result<ChainChange>> change_chain(const OlvekNode& node, ChainEdit edit, Relay relay,
                                                               std::function<void(const ChainChange&)> report = {});

}  // namespace olvek::node
