/*
 * Holds pending transactions by hex id in txs and, for each sender, a chain of links in sequence
 * order, with admission times and byte totals; add and remove keep the two in step. insert checks
 * the size first, then placement under shared locks. It verifies the proof with no lock held, then
 * repeats expiry and placement under the exclusive mempool lock before it evicts and stores; the
 * returned Admission keeps that lock. chain_end replays a sender's chain on a one-account ledger
 * to find which links still apply. eviction_plan picks links to drop when the limits are exceeded,
 * and remove_settled and put_back bring the pool back in line after blocks are added.
 */
#include "node/mempool.h"

#include <algorithm>
#include <queue>
#include <tuple>
#include <unordered_set>
#include <utility>

#include "node/wire/block_size.h"

namespace olvek::node {

namespace {

// The transaction's id as hex text: 64 characters for a 32-byte hash.
constexpr size_t kIdTextBytes = 64;

Admission answer(Admission::Outcome outcome, std::string refusal = {}) {
  Admission a;
  a.outcome = outcome;
  a.refusal = std::move(refusal);
  return a;
}

// Where tx stands against the pending state, under whichever mempool lock:
// an outcome other than Stored ends the admission.
Admission placement(const Mempool& pool, const core::Ledger& ledger, const core::Transaction& tx,
                    const std::string& key) {
  if (pool.contains(key)) return answer(Admission::Outcome::AlreadyPresent);
  std::optional<core::AccountState> account = ledger.get_account(tx.sender);
  // A sequence at or below the account's is never reported as Taken; check_tx decides it below.
  if (account && tx.sequence > account->sequence) {
    if (const std::string* holder = pool.holder(tx.sender, tx.sequence)) {
      Admission taken = answer(Admission::Outcome::Taken);
      taken.holder = *holder;
      return taken;
    }
  }
  // check_tx runs against the ledger as it stands after the sender's pending chain, so tx must
  // extend that chain.
  if (core::Result<void> next = chain_end(pool, ledger, tx.sender).check_tx(tx); !next) {
    Admission misplaced = answer(Admission::Outcome::Misplaced);
    misplaced.misplaced = next.error();
    return misplaced;
  }
  // Full means no eviction plan exists for tx, not merely that the pool is at its limits.
  if (!eviction_plan(pool, &tx)) return answer(Admission::Outcome::Full, pool.full_text());
  return answer(Admission::Outcome::Stored);
}

void evict(Mempool& pool, const std::vector<std::string>& ids) {
  for (const std::string& id : ids) pool.remove(id);
}

// Takes out the sender's links from `sequence` on.
void cut_chain(Mempool& pool, const core::Hash32& sender, uint64_t sequence) {
  auto chain = pool.senders.find(sender);
  if (chain == pool.senders.end()) return;
  std::vector<std::string> ids;
  // lower_bound includes `sequence` itself, so the cut starts at that link.
  for (auto link = chain->second.links.lower_bound(sequence); link != chain->second.links.end(); ++link)
    ids.push_back(link->second.id);
  evict(pool, ids);
}

}  // namespace

size_t entry_bytes(const core::Transaction& tx) { return sizeof(core::Transaction) + tx.data.size() + kIdTextBytes; }

bool Mempool::add(std::string key, core::Transaction tx, uint64_t admitted_ms) {
  // A duplicate id or an occupied (sender, sequence) slot is refused, so each slot holds at most
  // one link.
  if (txs.contains(key) || holder(tx.sender, tx.sequence)) return false;
  size_t size = entry_bytes(tx);
  SenderChain& chain = senders[tx.sender];
  chain.links.emplace(tx.sequence, SenderChain::Link{key, admitted_ms});
  chain.bytes += size;
  bytes += size;
  ++changes;
  txs.emplace(std::move(key), std::move(tx));
  return true;
}

void Mempool::remove(const std::string& hash) {
  auto found = txs.find(hash);
  if (found == txs.end()) return;
  const core::Transaction& tx = found->second;
  size_t size = entry_bytes(tx);
  auto chain = senders.find(tx.sender);
  chain->second.links.erase(tx.sequence);
  chain->second.bytes -= size;
  // Empty chains are erased, so every chain in senders has a first link; eviction_plan relies on
  // this.
  if (chain->second.links.empty()) senders.erase(chain);
  bytes -= size;
  ++changes;
  txs.erase(found);
}

void Mempool::clear() {
  // changes grows by one for each removed transaction, as remove does.
  changes += txs.size();
  txs.clear();
  senders.clear();
  bytes = 0;
}

const std::string* Mempool::holder(const core::Hash32& sender, uint64_t sequence) const {
  auto chain = senders.find(sender);
  if (chain == senders.end()) return nullptr;
  auto link = chain->second.links.find(sequence);
  return link == chain->second.links.end() ? nullptr : &link->second.id;
}

std::vector<const core::Transaction*> Mempool::all_txs() const {
  std::vector<const core::Transaction*> out;
  out.reserve(txs.size());
  for (const auto& [hash, tx] : txs) out.push_back(&tx);
  return out;
}

std::vector<std::string> Mempool::tx_hashes() const {
  std::vector<std::string> out;
  out.reserve(txs.size());
  for (const auto& [sender, chain] : senders) {
    for (const auto& [sequence, link] : chain.links) out.push_back(link.id);
  }
  return out;
}

std::vector<std::string> Mempool::longest_pending(size_t count) const {
  struct Pending {
    uint64_t admitted_ms;
    const core::Hash32* sender;
    uint64_t sequence;
    const std::string* id;
  };
  std::vector<Pending> all;
  all.reserve(txs.size());
  for (const auto& [sender, chain] : senders) {
    for (const auto& [sequence, link] : chain.links) all.push_back({link.admitted_ms, &sender, sequence, &link.id});
  }
  // nth_element keeps the `count` earliest admitted, with ties in no set order; they are then
  // sorted by sender and sequence. With count 2 and admission times 5, 1 and 3, the entries at 1
  // and 3 are kept.
  if (all.size() > count) {
    std::nth_element(all.begin(), all.begin() + static_cast<std::ptrdiff_t>(count), all.end(),
                     [](const Pending& a, const Pending& b) { return a.admitted_ms < b.admitted_ms; });
    all.resize(count);
  }
  std::sort(all.begin(), all.end(), [](const Pending& a, const Pending& b) {
    return std::tie(*a.sender, a.sequence) < std::tie(*b.sender, b.sequence);
  });
  std::vector<std::string> out;
  out.reserve(all.size());
  for (const Pending& p : all) out.push_back(*p.id);
  return out;
}

std::string Mempool::full_text() const {
  return "mempool full (" + std::to_string(txs.size()) + " of " + std::to_string(limits.max_txs) + " transactions, " +
         std::to_string(bytes) + " of " + std::to_string(limits.max_bytes) + " bytes)";
}

core::Ledger chain_end(const Mempool& mempool, const core::Ledger& ledger, const core::Hash32& sender,
                       std::vector<std::string>* applied) {
  core::Ledger end;
  std::optional<core::AccountState> account = ledger.get_account(sender);
  // A sender without an account gets an empty ledger.
  if (!account) return end;
  end.accounts.set(sender, *account);
  auto chain = mempool.senders.find(sender);
  if (chain == mempool.senders.end()) return end;
  const auto& links = chain->second.links;
  // Only links above the account's sequence are replayed. With the account at sequence 4 and links
  // 5, 6 and 8, links 5 and 6 apply and the replay stops at 8.
  for (auto link = links.upper_bound(account->sequence); link != links.end(); ++link) {
    if (!end.apply_tx(mempool.txs.at(link->second.id))) break;  // a gap or a balance it exceeds
    if (applied) applied->push_back(link->second.id);
  }
  return end;
}

std::optional<std::vector<std::string>> eviction_plan(const Mempool& mempool, const core::Transaction* incoming) {
  size_t count = mempool.txs.size() + (incoming ? 1 : 0);
  size_t bytes = mempool.bytes + (incoming ? entry_bytes(*incoming) : 0);
  auto fits = [&] { return count <= mempool.limits.max_txs && bytes <= mempool.limits.max_bytes; };
  std::vector<std::string> plan;
  if (fits()) return plan;
  // What the incoming sender holds once it is in.
  size_t own = 0;
  if (incoming) {
    auto chain = mempool.senders.find(incoming->sender);
    own = entry_bytes(*incoming) + (chain == mempool.senders.end() ? 0 : chain->second.bytes);
  }
  // Every other sender, by what it holds, the earliest admitted first among
  // equals; each keeps its next link to give up, newest first.
  struct Holding {
    size_t bytes;
    uint64_t first_admitted_ms;
    const SenderChain* chain;
    std::map<uint64_t, SenderChain::Link>::const_reverse_iterator next;
  };
  // The top of the queue is the largest holder; among equal holders it is the one whose lowest
  // link was admitted earliest.
  auto gives_up_first = [](const Holding& a, const Holding& b) {
    if (a.bytes != b.bytes) return a.bytes < b.bytes;
    return a.first_admitted_ms > b.first_admitted_ms;
  };
  std::priority_queue<Holding, std::vector<Holding>, decltype(gives_up_first)> holdings(gives_up_first);
  for (const auto& [sender, chain] : mempool.senders) {
    if (incoming && sender == incoming->sender) continue;
    holdings.push(Holding{chain.bytes, chain.links.begin()->second.admitted_ms, &chain, chain.links.rbegin()});
  }
  while (!fits()) {
    if (holdings.empty()) return std::nullopt;
    Holding largest = holdings.top();
    holdings.pop();
    // Eviction never brings the largest other holder below the incoming sender. With own at 900
    // and the largest at 800, the result is nullopt; with no incoming transaction, own is 0, so
    // this check never fires.
    if (own > largest.bytes) return std::nullopt;
    const std::string& id = largest.next->second.id;
    size_t size = entry_bytes(mempool.txs.at(id));
    plan.push_back(id);
    --count;
    bytes -= size;
    largest.bytes -= size;
    // The newest link goes first, so what a holder keeps stays gapless from its lowest sequence.
    // The holder is queued again with its reduced bytes until its chain is used up.
    if (++largest.next != largest.chain->links.rend()) holdings.push(largest);
  }
  return plan;
}

void expire(Mempool& mempool, uint64_t now_ms) {
  const auto max_age = static_cast<uint64_t>(mempool.limits.max_age.count());
  std::vector<std::pair<core::Hash32, uint64_t>> cuts;
  for (const auto& [sender, chain] : mempool.senders) {
    for (const auto& [sequence, link] : chain.links) {
      // std::min keeps an admission time later than now_ms from wrapping around. For example, with
      // max_age 60000, now 100000 and admitted 30000, the age is 70000 and the link expires. The
      // first expired link cuts the rest of its chain, because later links build on it.
      if (now_ms - std::min(now_ms, link.admitted_ms) >= max_age) {
        cuts.emplace_back(sender, sequence);
        break;
      }
    }
  }
  // The cuts are collected first, because cut_chain erases from senders.
  for (const auto& [sender, sequence] : cuts) cut_chain(mempool, sender, sequence);
}

void remove_settled(Mempool& mempool, const core::Ledger& ledger, const std::vector<core::Block>& added,
                    uint64_t now_ms) {
  for (const core::Block& block : added) {
    for (const core::Transaction& tx : block.transactions) mempool.remove(tx.hash_hex());
  }
  expire(mempool, now_ms);
  std::vector<std::string> leaving;
  // Links that the new ledger no longer lets apply, such as spent sequences or balances now short,
  // are gathered and evicted after the loop.
  for (const auto& [sender, chain] : mempool.senders) {
    std::vector<std::string> applied;
    (void)chain_end(mempool, ledger, sender, &applied);
    std::unordered_set<std::string_view> kept(applied.begin(), applied.end());
    for (const auto& [sequence, link] : chain.links) {
      if (!kept.contains(link.id)) leaving.push_back(link.id);
    }
  }
  evict(mempool, leaving);
  // With no incoming transaction, a plan that cannot fit evicts nothing.
  evict(mempool, eviction_plan(mempool, nullptr).value_or(std::vector<std::string>{}));
}

boost::asio::awaitable<Admission> insert(AsyncRwLock<core::Ledger>& ledger, AsyncRwLock<Mempool>& mempool,
                                         ProofVerifier& verifier, core::Transaction tx, uint64_t now_ms,
                                         AdmissionRule rule) {
  // Size is checked before any lock is taken.
  if (size_t size = encoded_size(tx); size > block_room_for_one_tx()) {
    co_return answer(Admission::Outcome::TooLarge, "too large for a block (" + std::to_string(size) +
                                                       " bytes encoded, at most " +
                                                       std::to_string(block_room_for_one_tx()) + ")");
  }
  std::string key = tx.hash_hex();
  {
    // The ledger is locked before the mempool, here and in every other lock pair below.
    auto accounts = co_await ledger.lock_shared();
    auto pool = co_await mempool.lock_shared();
    if (Admission placed = placement(*pool, *accounts, tx, key); placed.outcome != Admission::Outcome::Stored)
      co_return placed;
  }
  // Proof checking runs with no lock held. The pool may change meanwhile, so placement is repeated
  // under the exclusive lock.
  if (core::CheckResult checked = co_await verifier.check(tx); !checked)
    co_return answer(Admission::Outcome::Refused, checked.error());
  Admission placed;
  {
    auto accounts = co_await ledger.lock_shared();
    // held keeps the exclusive mempool lock inside the returned Admission. The Vetoed answer does
    // not carry it, so the lock is released on that path.
    placed.held.emplace(co_await mempool.lock());
    expire(**placed.held, now_ms);
    Admission again = placement(**placed.held, *accounts, tx, key);
    placed.outcome = again.outcome;
    if (placed.outcome != Admission::Outcome::Stored) co_return again;
  }
  Mempool& pool = **placed.held;
  if (rule && !co_await rule()) co_return answer(Admission::Outcome::Vetoed);
  // placement returned Stored under this same lock, which required eviction_plan to succeed, so
  // value() holds.
  evict(pool, eviction_plan(pool, &tx).value());
  pool.add(std::move(key), std::move(tx), now_ms);
  co_return placed;
}

boost::asio::awaitable<void> put_back(AsyncRwLock<core::Ledger>& ledger, AsyncRwLock<Mempool>& mempool,
                                      ProofVerifier& verifier, std::vector<core::Transaction> returning,
                                      const std::vector<core::Block>& added, uint64_t now_ms) {
  std::vector<core::Transaction> verified;
  for (core::Transaction& tx : returning) {
    // Transactions are verified before any lock is taken; failures are dropped.
    if (co_await verifier.check(tx)) verified.push_back(std::move(tx));
  }
  auto accounts = co_await ledger.lock_shared();
  auto pool = co_await mempool.lock();
  for (core::Transaction& tx : verified) {
    std::string key = tx.hash_hex();
    // add's result is ignored, so ids or slots already held stay as they are.
    pool->add(std::move(key), std::move(tx), now_ms);
  }
  // Returned transactions that were mined in `added`, have expired, or no longer apply are removed
  // here.
  remove_settled(*pool, *accounts, added, now_ms);
}

}  // namespace olvek::node
