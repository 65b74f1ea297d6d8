// The DeDE proof check: a transaction's proof is the full Vozada256 of its
// dede bytes with its own step count.
#pragma once

#include <span>
#include <vector>

#include "core/error.h"
#include "core/transaction.h"

namespace olvek::core {

// The largest step count admission (mempool, REST, peers) will verify. A
// proof's cost is the expansion of its 4 MiB scratchpad (about 50 ms, the
// same for every proof) plus its walk, which grows with the steps an outside
// transaction chooses itself: 2^32 - 1 steps keep a core busy for minutes.
// Ten times the builder's DEDE_STEPS leaves room for a wallet that proves
// harder, while a walk at the cap (at most 0.2 µs a step) adds no more than
// about 4 ms: no admitted proof costs much more than an honest one.
inline constexpr uint32_t MAX_ADMITTED_DEDE_STEPS = 10 * DEDE_STEPS;

struct DedeVerifier {
  // Recomputes Vozada256::hash(dede bytes, dede_steps); InvalidDede on mismatch.
  // The cost grows with dede_steps: callers facing outside input cap it first.
  static Result<void> verify(const Transaction& tx);

  // verify of each transaction, result k for txs[k]; the proofs are computed
  // together on the multi-lane Keccak (Vozada256::hash_batch), several for
  // about the cost of one.
  static std::vector<Result<void>> verify_batch(std::span<const Transaction* const> txs);

  // The cheap check admission runs before any other work on an outside
  // transaction: InvalidDede when dede_steps exceeds MAX_ADMITTED_DEDE_STEPS,
  // so the refusal reads like that of a proof that does not verify.
  static Result<void> check_admitted_steps(const Transaction& tx);
};

}  // namespace olvek::core
