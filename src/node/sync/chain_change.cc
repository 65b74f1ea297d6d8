#include "node/sync/chain_change.h"

#include <unordered_set>
#include <utility>

#include "core/clock.h"
#include "core/console.h"
#include "node/async/log.h"
#include "node/mempool.h"
#include "node/peers/broadcast.h"
#include "node/status_figures.h"
#include "node/sync/relay.h"
#include "node/wire/protocol.h"

namespace olvek::node {

namespace {

core::Result<ChainChange> added_one(core::Result<void> applied, core::Block block) {
  if (!applied) return applied.error();
  ChainChange change;
  change.added.push_back(std::move(block));
  return change;
}

// Adds `next` to what earlier edits of the update did: a removed block that
// an earlier edit added cancels out.
void accumulate(ChainChange& total, ChainChange next) {
  for (core::Block& removed : next.removed) {
    if (!total.added.empty() && total.added.back().hash == removed.hash) {
      total.added.pop_back();
    } else {
      total.removed.push_back(std::move(removed));
    }
  }
  for (core::Block& added : next.added) total.added.push_back(std::move(added));
}

// The transactions of removed blocks that no added block carries, oldest
// first, that apply one after another to the ledger as it now stands.
std::vector<core::Transaction> still_applicable(const ChainChange& change, const core::Ledger& ledger) {
  std::unordered_set<std::string> carried;
  for (const core::Block& block : change.added) {
    for (const core::Transaction& tx : block.transactions) carried.insert(tx.hash_hex());
  }
  std::vector<const core::Transaction*> candidates;
  for (auto block = change.removed.rbegin(); block != change.removed.rend(); ++block) {
    for (const core::Transaction& tx : block->transactions) {
      if (!carried.contains(tx.hash_hex())) candidates.push_back(&tx);
    }
  }
  std::vector<core::Transaction> applicable;
  for (const core::Transaction* tx : ledger.applicable_in_order(candidates)) applicable.push_back(*tx);
  return applicable;
}

using ChainGuard = AsyncRwLock<core::Blockchain>::WriteGuard;
using LedgerGuard = AsyncRwLock<core::Ledger>::WriteGuard;

// The edit's outcome. A chain store that cannot be written ends the node,
// which cannot go on without it: every change before this one is stored
// whole (one batch each) and this one not at all, and both write locks are
// still held, so nothing else is written meanwhile.
core::Result<ChainChange> edited_or_ended(const ChainEdit& edit, core::Blockchain& chain, core::Ledger& ledger) {
  try {
    return edit(chain, ledger);
  } catch (const core::StoreWriteError& failed) {
    core::write_stderr(std::string("Error: ") + failed.what() + "\n");
    core::end_process(1);
  }
}

// Steps 2 and 3, with both write locks held by the caller.
core::Result<ChainChange> edit_locked(const OlvekNode& node, const ChainEdit& edit, const ChainGuard& chain,
                                      const LedgerGuard& ledger) {
  core::Result<ChainChange> change = edited_or_ended(edit, *chain, *ledger);
  // Even a refused edit may have touched accounts on its way back.
  if (node.ledger_saver) node.ledger_saver->note(*ledger);
  if (!change) return change;
  refresh_status_figures(*node.status_figures, *chain, *ledger, chain->tip().hash);
  return change;
}

}  // namespace

uint64_t live_rule_time(const OlvekNode& node) { return core::unix_ms(*node.options->clock).value_or(0); }

ChainEdit extend_live(const OlvekNode& node, core::Block block) {
  return [node, block = std::move(block)](core::Blockchain& chain, core::Ledger& ledger) {
    return added_one(chain.apply_block(block, ledger, live_rule_time(node)), block);
  };
}

ChainEdit extend_sync(core::Block block, std::optional<core::BlockPrecheck> precheck) {
  return [block = std::move(block), precheck = std::move(precheck)](core::Blockchain& chain, core::Ledger& ledger) {
    return added_one(chain.apply_block_ibd(block, ledger, precheck ? &*precheck : nullptr), block);
  };
}

boost::asio::awaitable<core::Result<ChainChange>> ChainUpdate::apply(ChainEdit edit) {
  auto chain = co_await node_.chain->lock();
  auto ledger = co_await node_.ledger->lock();
  core::Result<ChainChange> change = edit_locked(node_, edit, chain, ledger);
  if (change) accumulate(changed_, *change);
  co_return change;
}

boost::asio::awaitable<void> ChainUpdate::finish() {
  if (changed_.added.empty() && changed_.removed.empty()) co_return;
  ChainChange change = std::exchange(changed_, {});
  save_ledger(node_);

  std::vector<core::Transaction> returning;
  if (!change.removed.empty()) returning = still_applicable(change, *co_await node_.ledger->lock_shared());
  co_await put_back(*node_.ledger, *node_.mempool, *node_.proof_verifier, std::move(returning), change.added,
                    core::monotonic_ms(*node_.options->clock));

  for (const core::Block& block : change.added) {
    if (relay_.to == Relay::To::Everyone) {
      broadcast_block(*node_.peer_manager, block);
    } else if (relay_.to == Relay::To::AllBut) {
      broadcast_message(*node_.peer_manager, Message{Message::NewBlock{block}}, relay_.except);
    }
  }
  co_await offer_pending(node_);
}

void save_ledger(const OlvekNode& node) {
  if (node.ledger_saver) node.ledger_saver->ask();
}

boost::asio::awaitable<core::Result<ChainChange>> change_chain(const OlvekNode& node, ChainEdit edit, Relay relay,
                                                               std::function<void(const ChainChange&)> report) {
  ChainUpdate update(node, std::move(relay));
  core::Result<ChainChange> change = co_await update.apply(std::move(edit));
  if (!change) co_return change;
  if (report) report(*change);
  co_await update.finish();
  co_return change;
}

}  // namespace olvek::node
