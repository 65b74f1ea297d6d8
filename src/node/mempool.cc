#include "node/mempool.h"

namespace olvek::node {

namespace {

constexpr size_t kIdTextBytes = 64;

}  // namespace

size_t entry_bytes(const core::Transaction& tx) { return sizeof(core::Transaction) + tx.data.size() + kIdTextBytes; }

void Mempool::add(std::string key, core::Transaction tx) {
  size_t size = entry_bytes(tx);
  if (txs.emplace(std::move(key), std::move(tx)).second) bytes += size;
}

void Mempool::remove(const std::string& hash) {
  auto found = txs.find(hash);
  if (found == txs.end()) return;
  bytes -= entry_bytes(found->second);
  txs.erase(found);
}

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

bool Mempool::has_room_for(const core::Transaction& tx) const {
  return txs.size() < limits.max_txs && bytes + entry_bytes(tx) <= limits.max_bytes;
}

std::string Mempool::full_text() const {
  return "mempool full (" + std::to_string(txs.size()) + " of " + std::to_string(limits.max_txs) + " transactions, " +
         std::to_string(bytes) + " of " + std::to_string(limits.max_bytes) + " bytes)";
}

void remove_settled(Mempool& mempool, const core::Ledger& ledger, const std::vector<core::Block>& added) {
  for (const core::Block& block : added) {
    for (const core::Transaction& tx : block.transactions) mempool.remove(tx.hash_hex());
  }
  std::erase_if(mempool.txs, [&](const auto& entry) {
    const core::Transaction& tx = entry.second;
    std::optional<core::AccountState> sender = ledger.get_account(tx.sender);
    if (!sender || tx.sequence > sender->sequence) return false;
    mempool.bytes -= entry_bytes(tx);
    return true;
  });
}

boost::asio::awaitable<Admission> insert(AsyncRwLock<Mempool>& mempool, ProofVerifier& verifier, core::Transaction tx,
                                         AdmissionRule rule) {
  std::string key = tx.hash_hex();
  {
    auto pool = co_await mempool.lock_shared();
    if (pool->contains(key)) co_return Admission{Admission::Outcome::AlreadyPresent, {}, {}};
    if (!pool->has_room_for(tx)) co_return Admission{Admission::Outcome::Full, pool->full_text(), {}};
  }
  if (core::CheckResult checked = co_await verifier.check(tx); !checked)
    co_return Admission{Admission::Outcome::Refused, checked.error(), {}};
  auto guard = co_await mempool.lock();
  if (guard->contains(key)) co_return Admission{Admission::Outcome::AlreadyPresent, {}, {}};
  if (!guard->has_room_for(tx)) co_return Admission{Admission::Outcome::Full, guard->full_text(), {}};
  if (rule && !co_await rule()) co_return Admission{Admission::Outcome::Vetoed, {}, {}};
  guard->add(std::move(key), std::move(tx));
  co_return Admission{Admission::Outcome::Stored, {}, std::move(guard)};
}

}  // namespace olvek::node
