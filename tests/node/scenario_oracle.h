// The check a node scenario ends with, for every node in it: the ledger
// equals a replay of the chain, the chain's work (at its tip and at every
// height) equals the work summed forward over its blocks, whatever reverts,
// reorganisations and resyncs led to them, the status figures equal fresh
// reads of chain and ledger, and with a data directory "ledger.bin" holds that very
// ledger stamped with the chain's tip once the saves asked so far have ended,
// so a restart finds them in agreement.
//
// The replay starts where the node's ledger started: the premine for a data
// directory, an empty ledger for a temporary store, and is compared account
// by account, whole.
#pragma once

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "core/block.h"
#include "core/block_rules.h"
#include "core/bytes.h"
#include "core/chain_testing.h"
#include "core/chain_work.h"
#include "core/ledger.h"
#include "node/node.h"

namespace olvek::node::testing {

inline core::Ledger replay_of(const core::Blockchain& chain, bool premine) {
  core::Ledger ledger = premine ? core::Ledger::premine() : core::Ledger{};
  for (uint64_t h = 1; h <= chain.height; ++h) {
    core::LedgerUndo undo;
    std::optional<core::Block> block = chain.block_at(h);
    if (block) (void)ledger.apply_block_effects(*block, core::TxRule::Sync, undo);
  }
  return ledger;
}

// The ledger file's map and the tip of its trailer ("olvk.tip", height,
// block hash: the last 48 bytes).
inline ::testing::AssertionResult saved_ledger_is(const std::filesystem::path& path, const core::Ledger& ledger,
                                                  const core::Block& tip) {
  std::ifstream in(path, std::ios::binary);
  std::string bytes{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  core::ByteView view(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
  core::Result<core::AccountMap> map = core::decode_ledger_map(view);
  if (!map) return ::testing::AssertionFailure() << path << " does not decode";
  if (*map != ledger.accounts) return ::testing::AssertionFailure() << path << " holds another ledger";
  constexpr size_t kTrailer = 48;
  if (bytes.size() < kTrailer || bytes.compare(bytes.size() - kTrailer, 8, "olvk.tip") != 0) {
    return ::testing::AssertionFailure() << path << " has no tip trailer";
  }
  const uint8_t* trailer = view.data() + view.size() - kTrailer;
  core::Hash32 hash;
  std::copy(trailer + 16, trailer + 48, hash.begin());
  if (core::load_u64_le(trailer + 8) != tip.index || hash != tip.hash) {
    return ::testing::AssertionFailure() << path << " was saved at height " << core::load_u64_le(trailer + 8)
                                         << ", the chain is at " << tip.index;
  }
  return ::testing::AssertionSuccess();
}

// The work of blocks 1..h for every h of the chain, summed forward from the
// genesis block with the difficulty each block had to meet.
inline std::vector<core::ChainWork> forward_work(const core::Blockchain& chain) {
  std::vector<core::ChainWork> work{core::ChainWork{}};
  const core::EarlierBlock earlier = [&](uint64_t h) { return chain.block_at(h); };
  uint32_t difficulty = chain.params.initial_difficulty;
  for (uint64_t h = 1; h <= chain.height; ++h) {
    work.push_back(work.back() + core::ChainWork::of_block(difficulty));
    std::optional<core::Block> block = chain.block_at(h);
    if (block) difficulty = core::difficulty_after(*block, difficulty, earlier);
  }
  return work;
}

// The sum of every balance, walked: what the ledger's running supply must be.
inline uint64_t recounted_supply(const core::Ledger& ledger) {
  uint64_t total = 0;
  for (const auto& [key, state] : ledger.accounts) total += state.balance;
  return total;
}

inline ::testing::AssertionResult consistent(const OlvekNode& node) {
  if (node.ledger_saver) node.ledger_saver->wait();  // the saves asked so far, before any guard is held
  auto chain = node.chain->lock_shared_blocking();
  auto ledger = node.ledger->lock_shared_blocking();
  const core::Block tip = chain->tip();
  for (uint64_t h = 1; h <= chain->height; ++h) {
    std::optional<core::Block> block = chain->block_at(h), below = chain->block_at(h - 1);
    if (!block || !below || block->prev_hash != below->hash) {
      return ::testing::AssertionFailure() << "block " << h << " is missing or does not link";
    }
  }
  if (::testing::AssertionResult same =
          core::testing::same_accounts(*ledger, replay_of(*chain, node.config.data_dir.has_value()));
      !same) {
    return same << " (the ledger against a replay of the chain)";
  }
  const std::vector<core::ChainWork> work = forward_work(*chain);
  for (uint64_t h = 0; h <= chain->height; ++h) {
    if (chain->work_at(h) != work[h]) {
      return ::testing::AssertionFailure() << "the work at height " << h << " is " << core::to_string(chain->work_at(h))
                                           << ", forward " << core::to_string(work[h]);
    }
  }
  if (ledger->tip != core::LedgerTip{tip.index, tip.hash}) {
    return ::testing::AssertionFailure() << "the ledger is not stamped with the chain's tip";
  }
  struct Figure {
    const char* name;
    uint64_t cached, fresh;
  } figures[] = {
      {"height", node.status_figures->height.load(), chain->height},
      {"difficulty", node.status_figures->difficulty.load(), chain->difficulty},
      {"account count", node.status_figures->account_count.load(), ledger->accounts.size()},
      {"total supply", node.status_figures->total_supply.load(), recounted_supply(*ledger)},
      {"running supply", ledger->total_supply(), recounted_supply(*ledger)},
  };
  for (const Figure& f : figures) {
    if (f.cached != f.fresh) {
      return ::testing::AssertionFailure() << "cached " << f.name << " " << f.cached << ", fresh " << f.fresh;
    }
  }
  std::string best = best_hash(*node.status_figures);
  if (best != core::to_hex(tip.hash))
    return ::testing::AssertionFailure() << "best hash " << best << " is not the tip's";
  if (node.config.data_dir) return saved_ledger_is(*node.config.data_dir / "ledger.bin", *ledger, tip);
  return ::testing::AssertionSuccess();
}

}  // namespace olvek::node::testing
