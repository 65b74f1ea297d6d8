// StatusFigures: copies of the chain's and ledger's figures that the status
// line, "node-state.json", the REST status, the miners and the download read
// without waiting for the chain or ledger lock. Every path that applies or
// reverts blocks refreshes them (node/sync/chain_change.h); they may lag the
// chain, and no order between them is relied on.
//
// One record, shared by every copy of the node's handle (node/node.h);
// node/status.h reads it, with the peer counts and the mempool's size, as the
// node's status.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>

#include "core/bytes.h"
#include "node/async/guarded.h"

namespace olvek::core {
class Blockchain;
struct Ledger;
}  // namespace olvek::core

namespace olvek::node {

struct StatusFigures {
  std::atomic<uint64_t> height{0};
  std::atomic<uint64_t> difficulty{0};  // a u32 difficulty in the low 32 bits
  std::atomic<uint64_t> account_count{0};
  std::atomic<uint64_t> total_supply{0};
  // The tip's hash, 64 lower-case hex digits: the one figure that is not an
  // atomic, so it sits behind the short "tip hash" lock.
  Guarded<std::string> best_hash_hex{std::string(), LockRank::TipHash};
};

// A copy of the tip's hash.
std::string best_hash(StatusFigures& figures);

// Copies the chain's height and difficulty, the ledger's account count and
// total supply, and the tip's hash into the figures. Every path that applies
// or reverts blocks calls it while it still holds both locks, so two
// appliers can never leave an older tip's hash behind.
void refresh_status_figures(StatusFigures& figures, const core::Blockchain& chain, const core::Ledger& ledger,
                            const core::Hash32& tip_hash);

}  // namespace olvek::node
