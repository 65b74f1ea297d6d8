// The checks of admission (proof step cap, signature, DeDE proof), run on
// threads of the verifier's own and never on a runtime's: a flood of costly
// proofs then leaves every connection's loop, timer and REST handler running.
//
// Waiting checks are taken together, up to PROOF_BATCH at a time: a
// transaction that arrives while a thread is free is checked at once, alone;
// those that arrive while every thread is busy wait and then share a batch,
// whose proofs are computed together. Every transaction of a batch gets its
// own answer, as if it had been checked alone.
//
// The node holds one verifier, which REST submissions, peers' transactions
// and the chain change's returning transactions all go through.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "core/expected.h"
#include "core/transaction.h"

namespace olvek::node {

// At most this many transactions are checked together: the lanes of the
// widest batch hash.
inline constexpr size_t PROOF_BATCH = 8;

// The checks of each transaction of a batch, in order.
using BatchCheck = std::function<std::vector<core::CheckResult>(const std::vector<const core::Transaction*>&)>;

// Admission's checks for each transaction, in this order: the step count
// against MAX_ADMITTED_DEDE_STEPS (before any work), the signature, the
// proof. Each passes or refuses with "signature: {error}" or "dede:
// {error}"; the proofs of all that get that far are computed together.
std::vector<core::CheckResult> check_for_admission(const std::vector<const core::Transaction*>& txs);

class ProofVerifier {
 public:
  // `threads` threads named "proof-check", one per core the process may use
  // (usable_cores, node/async/cores.h): a check is pure computation, and each
  // thread keeps its own lane scratchpads (32 MiB), so threads beyond the
  // cores only cost memory and, sliced on fewer cores, check alone the
  // proofs that would have waited to share a batch. `check` does a batch's
  // work (tests give their own to hold a batch).
  explicit ProofVerifier(size_t threads, BatchCheck check = check_for_admission);
  // Finishes what waits, then joins the threads.
  ~ProofVerifier();
  ProofVerifier(const ProofVerifier&) = delete;
  ProofVerifier& operator=(const ProofVerifier&) = delete;

  // tx's checks, run on the verifier's threads; the caller resumes on its
  // own executor.
  boost::asio::awaitable<core::CheckResult> check(core::Transaction tx);

  // How many checks wait for a thread.
  size_t waiting() const;
  // How many threads check.
  size_t threads() const { return threads_.size(); }

  struct Pending;  // one check, from its caller to its answer

 private:
  void serve();
  std::vector<std::shared_ptr<Pending>> next_batch();

  BatchCheck check_;
  mutable std::mutex mutex_;
  std::condition_variable arrived_;
  std::deque<std::shared_ptr<Pending>> queue_;
  bool stopping_ = false;
  std::vector<std::thread> threads_;
};

}  // namespace olvek::node
