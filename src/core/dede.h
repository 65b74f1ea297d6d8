// The DeDE proof check: a transaction's proof is the full Vozada256 of its
// dede bytes with its own step count.
#pragma once

#include "core/error.h"
#include "core/transaction.h"

namespace olvek::core {

struct DedeVerifier {
  // Recomputes Vozada256::hash(dede bytes, dede_steps); InvalidDede on mismatch.
  // The cost grows with dede_steps: callers facing outside input cap it first.
  static Result<void> verify(const Transaction& tx);
};

}  // namespace olvek::core
