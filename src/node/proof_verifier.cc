#include "node/proof_verifier.h"

#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/async_result.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <exception>

#include "core/dede.h"
#include "core/error.h"
#include "core/keccak.h"
#include "node/async/parked.h"
#include "node/async/task.h"

namespace olvek::node {

namespace asio = boost::asio;

std::vector<core::CheckResult> check_for_admission(const std::vector<const core::Transaction*>& txs) {
  std::vector<core::CheckResult> results(txs.size());
  std::vector<size_t> proving;
  for (size_t i = 0; i < txs.size(); ++i) {
    if (auto capped = core::DedeVerifier::check_admitted_steps(*txs[i]); !capped) {
      results[i] = "dede: " + core::to_string(capped.error());
    } else if (auto signed_ = txs[i]->verify_signature(); !signed_) {
      results[i] = "signature: " + core::to_string(signed_.error());
    } else {
      proving.push_back(i);
    }
  }
  std::vector<const core::Transaction*> proofs;
  for (size_t i : proving) proofs.push_back(txs[i]);
  // A batch expands every lane's scratchpad whatever it holds. On eight
  // lanes that costs less than one proof's scalar expansion (measured: a lone
  // proof 35 ms on the lanes, 47 ms alone), so even a lone proof goes there;
  // on four lanes it costs more (64 ms), and a lone proof is checked alone.
  const bool alone = proofs.size() == 1 && core::widest_keccak_lanes() != core::KeccakLanes::kEight;
  std::vector<core::Result<void>> proved = alone
                                               ? std::vector<core::Result<void>>{core::DedeVerifier::verify(*proofs[0])}
                                               : core::DedeVerifier::verify_batch(proofs);
  for (size_t k = 0; k < proving.size(); ++k) {
    if (!proved[k]) results[proving[k]] = "dede: " + core::to_string(proved[k].error());
  }
  return results;
}

// Parked until a verifier thread has its answer. A caller whose context goes
// first is marked abandoned, and its check is skipped.
struct ProofVerifier::Pending final : Parked {
  explicit Pending(core::Transaction t) : tx(std::move(t)) {}
  void abandoned() override { dropped.store(true); }

  const core::Transaction tx;
  core::CheckResult result;  // written by the verifier thread before the wake-up
  std::atomic<bool> dropped{false};
};

ProofVerifier::ProofVerifier(size_t threads, BatchCheck check) : check_(std::move(check)) {
  for (size_t i = 0; i < std::max<size_t>(threads, 1); ++i) {
    std::thread& thread = threads_.emplace_back([this] { serve(); });
    pthread_setname_np(thread.native_handle(), "proof-check");
  }
}

ProofVerifier::~ProofVerifier() {
  {
    std::lock_guard<std::mutex> hold(mutex_);
    stopping_ = true;
  }
  arrived_.notify_all();
  for (std::thread& thread : threads_) thread.join();
}

asio::awaitable<core::CheckResult> ProofVerifier::check(core::Transaction tx) {
  auto pending = std::make_shared<Pending>(std::move(tx));
  // The answer is read however the caller resumes: a caller refused its
  // wake-up because its context had stopped finds it there all the same.
  co_await asio::async_initiate<const asio::use_awaitable_t<>&, void(bool)>(
      [this, &pending](auto handler) {
        std::lock_guard<std::mutex> hold(mutex_);
        if (!pending->attach(std::move(handler))) return;  // the context is going
        queue_.push_back(pending);
        arrived_.notify_one();
      },
      asio::use_awaitable);
  co_return std::move(pending->result);
}

size_t ProofVerifier::waiting() const {
  std::lock_guard<std::mutex> hold(mutex_);
  return queue_.size();
}

// Up to PROOF_BATCH of the waiting checks, oldest first, once there are any;
// none once stopping with nothing left.
std::vector<std::shared_ptr<ProofVerifier::Pending>> ProofVerifier::next_batch() {
  std::unique_lock<std::mutex> hold(mutex_);
  std::vector<std::shared_ptr<Pending>> batch;
  while (batch.empty()) {
    arrived_.wait(hold, [this] { return stopping_ || !queue_.empty(); });
    if (queue_.empty()) return batch;
    while (!queue_.empty() && batch.size() < PROOF_BATCH) {
      if (!queue_.front()->dropped.load()) batch.push_back(std::move(queue_.front()));
      queue_.pop_front();
    }
  }
  return batch;
}

void ProofVerifier::serve() {
  try {
    for (;;) {
      std::vector<std::shared_ptr<Pending>> batch = next_batch();
      if (batch.empty()) return;
      std::vector<const core::Transaction*> txs;
      for (const auto& pending : batch) txs.push_back(&pending->tx);
      std::vector<core::CheckResult> results = check_(txs);
      for (size_t i = 0; i < batch.size(); ++i) {
        batch[i]->result = std::move(results[i]);
        batch[i]->wake();
      }
    }
  } catch (...) {
    report_task_end(std::current_exception());
  }
}

}  // namespace olvek::node
