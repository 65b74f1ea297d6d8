/*
 * The refresher stores each count in its atomic and rewrites the tip hash under its lock;
 * best_hash returns a copy, so no reader keeps that lock past the call.
 */
#include "node/status_figures.h"

#include "core/blockchain.h"
#include "core/ledger.h"

namespace olvek::node {

std::string best_hash(StatusFigures& figures) {
  return figures.best_hash_hex.with([](const std::string& hex) { return hex; });
}

void refresh_status_figures(StatusFigures& figures, const core::Blockchain& chain, const core::Ledger& ledger,
                            const core::Hash32& tip_hash) {
  figures.height.store(chain.height);
  figures.difficulty.store(chain.difficulty);
  figures.account_count.store(ledger.accounts.size());
  figures.total_supply.store(ledger.total_supply());
  figures.best_hash_hex.with([&](std::string& hex) { hex = core::to_hex(tip_hash); });
}

}  // namespace olvek::node
