/*
 * Keeps, for each holder, the ranked locks it holds, and aborts the process when a holder takes a
 * lock it already holds or one ranked below something it holds. As a lock is taken the primitives
 * call check and then held, and they call released when it is let go. All three run under one
 * registry mutex and return at once for unranked locks. A holder is an address: a thread's
 * thread_local byte or a coroutine chain's Asio flag.
 */
#include "node/async/concurrency.h"

#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

namespace olvek::node {

const char* to_string(LockRank rank) {
  switch (rank) {
    case LockRank::Unranked:
      return "unranked";
    case LockRank::Chain:
      return "chain";
    case LockRank::Ledger:
      return "ledger";
    case LockRank::Mempool:
      return "mempool";
    case LockRank::FinalityTracker:
      return "finality tracker";
    case LockRank::SeenSequences:
      return "seen sequences";
    case LockRank::KnownPeers:
      return "known_peers";
    case LockRank::TipHash:
      return "tip hash";
    case LockRank::PeerTable:
      return "peer table";
    case LockRank::Download:
      return "download";
    case LockRank::RelayedAcks:
      return "relayed acks";
  }
  return "unknown";
}

namespace lock_order {

namespace {

struct Held {
  LockRank rank;
  const void* lock;
};

// Every holder's ranked locks. A holder's entry goes when it holds nothing,
// so an address reused by a later holder starts empty.
struct Registry {
  std::mutex mutex;
  std::unordered_map<Holder, std::vector<Held>> held_by;
};

Registry& registry() {
  static Registry* instance = new Registry();  // never destroyed: threads may outlive static destructors
  return *instance;
}

// Builds one line, such as "lock order: ledger taken while holding mempool" for Ledger taken under
// Mempool, then flushes stderr before aborting so the line is out before the process ends.
[[noreturn]] void out_of_order(LockRank taking, const Held& holding) {
  std::string line = std::string("lock order: ") + to_string(taking) +
                     (holding.rank == taking ? " taken again by its holder\n" : " taken while holding ") +
                     (holding.rank == taking ? "" : std::string(to_string(holding.rank)) + "\n");
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(stderr);
  std::abort();
}

}  // namespace

Holder this_thread() {
  thread_local const char marker = 0;
  return &marker;
}

boost::asio::awaitable<Holder> this_coroutine() {
  // Asio keeps this flag once per co_spawned chain, at the chain's entry
  // point: its address names the chain on whichever thread it resumes.
  bool& per_chain = co_await boost::asio::detail::awaitable_thread_has_context_switched{};
  co_return &per_chain;
}

void check(Holder holder, LockRank rank, const void* lock) {
  if (rank == LockRank::Unranked) return;
  Registry& r = registry();
  std::lock_guard<std::mutex> hold(r.mutex);
  auto found = r.held_by.find(holder);
  // A holder with no entry holds nothing, so any rank is in order.
  if (found == r.held_by.end()) return;
  for (const Held& h : found->second) {
    // The repeat is reported with the lock's own rank, which makes out_of_order print the "taken
    // again" form.
    if (h.lock == lock) out_of_order(rank, Held{rank, lock});
    // Only a strictly higher held rank fails, so two distinct locks of one rank pass in either
    // order.
    if (h.rank > rank) out_of_order(rank, h);
  }
}

void held(Holder holder, LockRank rank, const void* lock) {
  if (rank == LockRank::Unranked) return;
  Registry& r = registry();
  std::lock_guard<std::mutex> hold(r.mutex);
  r.held_by[holder].push_back(Held{rank, lock});
}

void released(Holder holder, LockRank rank, const void* lock) {
  if (rank == LockRank::Unranked) return;
  Registry& r = registry();
  std::lock_guard<std::mutex> hold(r.mutex);
  auto found = r.held_by.find(holder);
  if (found == r.held_by.end()) return;
  std::vector<Held>& locks = found->second;
  // Matches by address alone and removes only the first matching record.
  for (auto h = locks.begin(); h != locks.end(); ++h) {
    if (h->lock == lock) {
      locks.erase(h);
      break;
    }
  }
  if (locks.empty()) r.held_by.erase(found);
}

}  // namespace lock_order

}  // namespace olvek::node
