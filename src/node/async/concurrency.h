// How the node runs at once: its runtimes and threads, what sits behind
// which lock, the order in which locks are taken, and which side may block.
// The headers of the primitives say how each one works; this one says how
// they fit together. In debug, test and sanitizer builds the lock order is
// checked on every acquisition (below); the product runs without the check.
//
// Runtimes and threads
// --------------------
//  - The main runtime: one io_context run by one thread per core the
//    process may use (`node start`; usable_cores, cores.h). It runs every task of the node: the accept loop and the
//    seed dials (run/node_run.h), each connection's reader, writer and
//    message loop (run/peer_connection.h, wire/frame_io.h), the outbound
//    maintainer and the stale-peer reaper (run/peer_upkeep.h), the discovery
//    responder, `node start`'s status task and the chain changes of the
//    solo miner's found blocks. A task is a
//    coroutine started with co_spawn and report_task_end (task.h); it may
//    resume on any of the runtime's threads after any co_await. A
//    downloaded list's header hashes and signatures run on its threads as
//    pieces (parallel.h), no more at a time than the cores the process may
//    use, so that threads stay free for the coroutines waiting on them.
//  - The REST runtime (rpc/server.h): a thread of its own that binds and
//    accepts, and a second io_context run by two "rpc-worker" threads that
//    serve the connections. Its handlers take the node's locks like any task;
//    it may be stopped while handlers wait on them (parked.h).
//  - The proof verifier's threads (node/proof_verifier.h), one per core the
//    process may use: admission's signature and proof checks, off the
//    runtimes; they take no node lock, and admission waits for them
//    outside the mempool lock.
//  - The ledger saver's thread (node/ledger_saver.h): takes no node lock.
//    A chain change notes what it changed into the saver under the ledger
//    write lock; the thread brings its own copy up to that, then encodes,
//    writes and syncs "ledger.bin". Chain changes ask it for saves and never
//    wait for them.
//  - Plain threads: the solo miner's threads take the node's async locks with
//    lock_blocking() / lock_shared_blocking() for their templates, and hand
//    each found block to the main runtime, where it goes through the chain
//    change (sync/chain_change.h) while the thread waits for its end
//    (cli/solo_miner.h). The pool client's network and mining threads touch
//    no node state.
//
// What sits behind which lock
// ---------------------------
//   AsyncRwLock (async_lock.h): FIFO-fair, a waiting writer holds back later
//   readers; a coroutine waits without holding its thread.
//     chain             the block store, its height and difficulty, and the
//                       account and transaction index kept in it
//     ledger            the accounts
//     mempool           the pending transactions
//     finality tracker  pending and finished transactions' acknowledgements
//     seen sequences    the id first seen for each (sender, sequence)
//     known_peers       the addresses learned from peers
//   Guarded (guarded.h): a std::mutex held for one plain function, never
//   across a co_await.
//     tip hash          the tip's hash among the status figures (status_figures.h)
//     peer table        connected peers, bans, connection attempts
//     download          the download: requests outstanding with several
//                       peers, held replies, claims, a turn of one peer's
//                       own with its resync's branch, the light peers
//     relayed acks      the acknowledgements already relayed
//   The other status figures are atomics, read and written without a lock.
//   Leaf mutexes, inside one primitive and never held while calling out:
//   the peer queues' byte budget (taken before any queue's own), each peer
//   queue's own state, the ledger saver's queue, the REST rate limiter and
//   connection registry, the log line writer.
//
// Lock order
// ----------
// Whoever holds several takes them in the order of LockRank below: chain,
// ledger, mempool, finality tracker, seen sequences, known_peers, then the
// short locks tip hash, peer table, download, relayed acks.
// Every async lock comes before every short lock, so a short lock taken
// while async guards are held is always in order, and no async lock can be
// taken inside a short one. A lock is never taken again by its holder (a
// second read of a FIFO-fair lock waits behind a waiting writer, for ever).
// No lock is held across socket I/O, and no guard is held across a wait for
// a peer.
//
// Who may block
// -------------
// Runtime threads never block: they await locks, queues and timers. Sending
// to a peer never waits (peers/peer_queue.h). Plain threads block on the
// async locks and on the end of what they handed to a runtime (a solo
// miner's found block); they never run on a runtime, and no runtime thread
// ever waits for one of them.
// Short locks are held for a few steps without waiting, on any thread.
//
// The check
// ---------
// On in every test build (core/test_build.h), the Release suite's included,
// and wherever NDEBUG is not defined; the Release product defines NDEBUG and
// leaves it out (bench/node_bench.cc measures what that saves). Each acquisition of a
// ranked lock is checked against what its holder already holds, and an
// acquisition out of order stops the process with a line naming both locks.
// The holder of an async guard is the coroutine chain that took it (one
// co_spawned task and the coroutines it awaits), wherever it resumes; the
// holder of a blocking guard or a short lock is the thread. Unranked locks
// (those made without a rank, as tests and benchmarks do) are not checked.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstdint>

#include "core/test_build.h"

namespace olvek::node {

// Whether this build checks the lock order.
#ifdef NDEBUG
inline constexpr bool LOCK_ORDER_CHECKED = core::TEST_BUILD;
#else
inline constexpr bool LOCK_ORDER_CHECKED = true;
#endif

// A holder takes ranked locks in increasing rank.
enum class LockRank : uint8_t {
  Unranked,
  // AsyncRwLock
  Chain,
  Ledger,
  Mempool,
  FinalityTracker,
  SeenSequences,
  KnownPeers,
  // Guarded
  TipHash,
  PeerTable,
  Download,
  RelayedAcks,
};

// "chain", "ledger", ..., "relayed acks".
const char* to_string(LockRank rank);

// The check's records, called by the primitives where LOCK_ORDER_CHECKED.
namespace lock_order {

// Who holds a lock: a coroutine chain or a thread, by an address that stays
// its own while it lives.
using Holder = const void*;

Holder this_thread();
// The coroutine chain the awaiting coroutine belongs to.
boost::asio::awaitable<Holder> this_coroutine();

// Stops the process when `holder` already holds `lock` or a lock ranked
// after `rank`. Nothing for an unranked lock.
void check(Holder holder, LockRank rank, const void* lock);
// Records and forgets what a holder holds.
void held(Holder holder, LockRank rank, const void* lock);
void released(Holder holder, LockRank rank, const void* lock);

}  // namespace lock_order

}  // namespace olvek::node
