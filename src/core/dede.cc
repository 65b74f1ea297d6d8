#include "core/dede.h"

#include "core/hash.h"

namespace olvek::core {

Result<void> DedeVerifier::verify(const Transaction& tx) {
  if (Vozada256::hash(tx.to_bytes_for_dede(), tx.dede_steps) != tx.dede_proof) return OlvekError::invalid_dede();
  return {};
}

Result<void> DedeVerifier::check_admitted_steps(const Transaction& tx) {
  if (tx.dede_steps > MAX_ADMITTED_DEDE_STEPS) return OlvekError::invalid_dede();
  return {};
}

}  // namespace olvek::core
