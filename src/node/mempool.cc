#include "node/mempool.h"

#include "core/dede.h"
#include "core/error.h"

namespace olvek::node {

std::vector<const core::Transaction*> Mempool::all_txs() const {
  std::vector<const core::Transaction*> out;
  out.reserve(txs.size());
  for (const auto& [hash, tx] : txs) out.push_back(&tx);
  return out;
}

std::vector<core::Transaction> Mempool::get_txs(const std::vector<std::string>& hashes) const {
  std::vector<core::Transaction> out;
  for (const auto& hash : hashes) {
    auto found = txs.find(hash);
    if (found != txs.end()) out.push_back(found->second);
  }
  return out;
}

std::vector<std::string> Mempool::tx_hashes() const {
  std::vector<std::string> out;
  out.reserve(txs.size());
  for (const auto& [hash, tx] : txs) out.push_back(hash);
  return out;
}

core::CheckResult verify_for_admission(const core::Transaction& tx) {
  if (auto capped = core::DedeVerifier::check_admitted_steps(tx); !capped)
    return "dede: " + core::to_string(capped.error());
  if (auto checked = tx.verify_signature(); !checked) return "signature: " + core::to_string(checked.error());
  if (auto checked = core::DedeVerifier::verify(tx); !checked) return "dede: " + core::to_string(checked.error());
  return {};
}

boost::asio::awaitable<Admission> insert(AsyncRwLock<Mempool>& mempool, core::Transaction tx, AdmissionRule rule) {
  std::string key = tx.hash_hex();
  if ((co_await mempool.lock_shared())->contains(key)) co_return Admission{Admission::Outcome::AlreadyPresent, {}, {}};
  if (core::CheckResult verified = verify_for_admission(tx); !verified)
    co_return Admission{Admission::Outcome::Refused, verified.error(), {}};
  auto guard = co_await mempool.lock();
  if (guard->contains(key)) co_return Admission{Admission::Outcome::AlreadyPresent, {}, {}};
  if (rule && !co_await rule()) co_return Admission{Admission::Outcome::Vetoed, {}, {}};
  guard->txs.emplace(std::move(key), std::move(tx));
  co_return Admission{Admission::Outcome::Stored, {}, std::move(guard)};
}

}  // namespace olvek::node
