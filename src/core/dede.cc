/*
 * Checks DeDE proofs by recomputing Vozada256 over a transaction's dede bytes with its own step
 * count, one at a time or as a batch, and caps the step count accepted from outside.
 */
#include "core/dede.h"

#include "core/hash.h"

namespace olvek::core {

namespace {

Result<void> proof_matches(const Transaction& tx, const Hash32& computed) {
  if (computed != tx.dede_proof) return OlvekError::invalid_dede();
  return {};
}

}  // namespace

Result<void> DedeVerifier::verify(const Transaction& tx) {
  return proof_matches(tx, Vozada256::hash(tx.to_bytes_for_dede(), tx.dede_steps));
}

std::vector<Result<void>> DedeVerifier::verify_batch(std::span<const Transaction* const> txs) {
  std::vector<Bytes> dede_bytes;
  std::vector<ByteView> inputs;
  std::vector<uint32_t> steps;
  dede_bytes.reserve(txs.size());
  for (const Transaction* tx : txs) {
    // The earlier reserve stops dede_bytes from reallocating, so each ByteView taken from an
    // emplaced element still points at live storage when hash_batch runs.
    inputs.push_back(dede_bytes.emplace_back(tx->to_bytes_for_dede()));
    steps.push_back(tx->dede_steps);
  }
  std::vector<Hash32> computed(txs.size());
  Vozada256::hash_batch(inputs, steps, computed);
  std::vector<Result<void>> results;
  results.reserve(txs.size());
  for (size_t k = 0; k < txs.size(); ++k) results.push_back(proof_matches(*txs[k], computed[k]));
  return results;
}

Result<void> DedeVerifier::check_admitted_steps(const Transaction& tx) {
  // Only the count is compared, before any hashing, so an oversized step count costs nothing to
  // refuse.
  if (tx.dede_steps > MAX_ADMITTED_DEDE_STEPS) return OlvekError::invalid_dede();
  return {};
}

}  // namespace olvek::core
