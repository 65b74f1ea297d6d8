// Node services: the reader-writer lock, the lock-order check, broadcast to
// the peer queues, the memory a peer queue holds, mempool admission, and the
// relay of transactions from peers.
// Each group has a baseline in the same run; quote the ratios.
#include <benchmark/benchmark.h>

#include <malloc.h>
#include <stdlib.h>

#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <filesystem>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/chain_params.h"
#include "core/scratch_dir.h"
#include "core/transaction.h"
#include "core/wallet.h"
#include "node/async/async_lock.h"
#include "node/async/guarded.h"
#include "node/async/log.h"
#include "node/mempool.h"
#include "node/node.h"
#include "node/peers/peer_queue.h"
#include "node/peers/peer_table.h"
#include "node/sync/relay.h"
#include "node/wire/frame.h"
#include "node/wire/protocol.h"

namespace olvek::node {
namespace {

namespace asio = boost::asio;

// An io_context run by `threads` threads for the life of the object.
struct Pool {
  explicit Pool(int threads) {
    for (int i = 0; i < threads; ++i) workers.emplace_back([this] { ctx.run(); });
  }
  ~Pool() {
    work.reset();
    for (auto& t : workers) t.join();
  }
  asio::io_context ctx;
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work{ctx.get_executor()};
  std::vector<std::thread> workers;
};

// ---- Uncontended lock ----

void BM_StdMutexUncontended(benchmark::State& state) {
  std::mutex mutex;
  uint64_t value = 0;
  for (auto _ : state) {
    std::lock_guard<std::mutex> hold(mutex);
    benchmark::DoNotOptimize(++value);
  }
}
BENCHMARK(BM_StdMutexUncontended);

void BM_RwLockBlockingUncontended(benchmark::State& state) {
  AsyncRwLock<uint64_t> lock(0);
  for (auto _ : state) benchmark::DoNotOptimize(++*lock.lock_blocking());
}
BENCHMARK(BM_RwLockBlockingUncontended);

void BM_RwLockAwaitUncontended(benchmark::State& state) {
  AsyncRwLock<uint64_t> lock(0);
  asio::io_context ctx;
  asio::co_spawn(
      ctx,
      [&]() -> asio::awaitable<void> {
        for (auto _ : state) benchmark::DoNotOptimize(++*co_await lock.lock());
      },
      asio::detached);
  ctx.run();
}
BENCHMARK(BM_RwLockAwaitUncontended);

// ---- Contended: 4 coroutines per thread, each taking the lock 256 times ----

constexpr int kTasksPerThread = 4;
constexpr int kOpsPerTask = 256;

template <class Critical>
void run_contended(benchmark::State& state, Critical critical) {
  const int threads = static_cast<int>(state.range(0));
  Pool pool(threads);
  const int tasks = threads * kTasksPerThread;
  for (auto _ : state) {
    std::atomic<int> left{tasks};
    std::promise<void> done;
    for (int t = 0; t < tasks; ++t) {
      asio::co_spawn(
          pool.ctx,
          [&]() -> asio::awaitable<void> {
            for (int i = 0; i < kOpsPerTask; ++i) {
              co_await critical();
              if (i % 16 == 0) co_await asio::post(asio::use_awaitable);  // let the other tasks in
            }
            if (left.fetch_sub(1) == 1) done.set_value();
          },
          asio::detached);
    }
    done.get_future().wait();
  }
  state.SetItemsProcessed(state.iterations() * tasks * kOpsPerTask);
}

void BM_StdMutexInTasksContended(benchmark::State& state) {
  std::mutex mutex;
  uint64_t value = 0;
  run_contended(state, [&]() -> asio::awaitable<void> {
    std::lock_guard<std::mutex> hold(mutex);
    benchmark::DoNotOptimize(++value);
    co_return;
  });
}
BENCHMARK(BM_StdMutexInTasksContended)->Arg(1)->Arg(2)->Arg(4)->UseRealTime();

void BM_RwLockAwaitContended(benchmark::State& state) {
  AsyncRwLock<uint64_t> lock(0);
  run_contended(state, [&]() -> asio::awaitable<void> { benchmark::DoNotOptimize(++*co_await lock.lock()); });
}
BENCHMARK(BM_RwLockAwaitContended)->Arg(1)->Arg(2)->Arg(4)->UseRealTime();

void BM_RwLockAwaitSharedContended(benchmark::State& state) {
  AsyncRwLock<uint64_t> lock(0);
  run_contended(state, [&]() -> asio::awaitable<void> { benchmark::DoNotOptimize(*co_await lock.lock_shared()); });
}
BENCHMARK(BM_RwLockAwaitSharedContended)->Arg(1)->Arg(2)->Arg(4)->UseRealTime();

// ---- The lock-order check: what the product saves ----

// The locks a transaction's admission takes, in the node's order: the chain
// and the ledger to read, the mempool to write, then a short lock. Ranked as
// the node ranks them, or unranked, which the check passes over.
struct AdmissionLocks {
  explicit AdmissionLocks(bool ranked)
      : chain(0, ranked ? LockRank::Chain : LockRank::Unranked),
        ledger(0, ranked ? LockRank::Ledger : LockRank::Unranked),
        mempool(0, ranked ? LockRank::Mempool : LockRank::Unranked),
        tip_hash(0, ranked ? LockRank::TipHash : LockRank::Unranked) {}
  AsyncRwLock<uint64_t> chain;
  AsyncRwLock<uint64_t> ledger;
  AsyncRwLock<uint64_t> mempool;
  Guarded<uint64_t> tip_hash;
};

// Takes the admission's locks in order, `times` times, on a runtime of its
// own.
void take_admission_locks(AdmissionLocks& locks, int times) {
  asio::io_context ctx;
  asio::co_spawn(
      ctx,
      [&]() -> asio::awaitable<void> {
        for (int i = 0; i < times; ++i) {
          auto chain = co_await locks.chain.lock_shared();
          auto ledger = co_await locks.ledger.lock_shared();
          auto mempool = co_await locks.mempool.lock();
          ++*mempool;
          locks.tip_hash.with([&](uint64_t& tip) { benchmark::DoNotOptimize(tip += *chain + *ledger); });
        }
      },
      asio::detached);
  ctx.run();
}

// Each of `threads` threads takes a set of locks of its own, so that they
// meet nowhere but in the check's one registry. In a build that checks the
// lock order (every test build, the tree's own build/ among them) the
// ranked run pays the check on each acquisition and the unranked one does
// not: ranked:1 against ranked:0 at the same thread count is what the
// product, which checks nothing, saves on this path. In the product build
// the two runs are one path. The label names the build.
void BM_AdmissionLocks(benchmark::State& state) {
  constexpr int kTimes = 4096;
  const int threads = static_cast<int>(state.range(0));
  std::vector<std::unique_ptr<AdmissionLocks>> sets;
  for (int t = 0; t < threads; ++t) sets.push_back(std::make_unique<AdmissionLocks>(state.range(1) != 0));
  state.SetLabel(LOCK_ORDER_CHECKED ? "lock order checked" : "lock order not checked");
  for (auto _ : state) {
    std::vector<std::thread> workers;
    for (auto& set : sets) workers.emplace_back([&set] { take_admission_locks(*set, kTimes); });
    for (auto& worker : workers) worker.join();
  }
  state.SetItemsProcessed(state.iterations() * threads * kTimes);
}
BENCHMARK(BM_AdmissionLocks)
    ->ArgNames({"threads", "ranked"})
    ->Args({1, 0})
    ->Args({1, 1})
    ->Args({2, 0})
    ->Args({2, 1})
    ->Args({4, 0})
    ->Args({4, 1})
    ->UseRealTime();

// ---- Broadcast of one block-sized message to 1,000 peers ----

constexpr size_t kBlockBytes = 1'000'000;
constexpr int kPeers = 1000;

// Baseline: one copy of a block-sized body, what each peer would cost if the
// message were copied per queue.
void BM_CopyBlockSizedBody(benchmark::State& state) {
  std::string body(kBlockBytes, 'x');
  for (auto _ : state) {
    std::string copy = body;
    benchmark::DoNotOptimize(copy.data());
  }
}
BENCHMARK(BM_CopyBlockSizedBody);

void BM_BroadcastBlockTo1000Peers(benchmark::State& state) {
  PeerManager table;
  std::vector<PeerReceiver> receivers;
  auto attach_queues = [&] {
    receivers.clear();
    for (auto& [addr, record] : table.peers) {
      auto channel = PeerChannel::create();
      table.set_broadcast_tx(addr, record.connection_id, channel.sender);
      receivers.push_back(std::move(channel.receiver));
    }
  };
  for (int i = 0; i < kPeers; ++i) {
    SocketAddr addr{IpAddr::v4({10, 0, static_cast<uint8_t>(i >> 8), static_cast<uint8_t>(i)}), 8333};
    table.add_peer(addr, PeerDirection::Inbound);
  }
  attach_queues();
  // Any body stands for the block: broadcast never looks inside the frame.
  Frame frame = make_frame(std::string(kBlockBytes, 'x')).value();
  int since_fresh = 0;
  for (auto _ : state) {
    table.broadcast(frame);
    if (++since_fresh == 16) {  // stay below every queue's byte cap
      state.PauseTiming();
      attach_queues();
      since_fresh = 0;
      state.ResumeTiming();
    }
  }
}
BENCHMARK(BM_BroadcastBlockTo1000Peers);

// ---- Memory a queue of small frames holds, against what it counts ----

size_t heap_in_use() {
  struct mallinfo2 info = ::mallinfo2();
  return info.uordblks + info.hblkhd;
}

// 100,000 Pong replies queued for a peer that reads nothing. "held" is what
// the heap grew by, "counted" what the queue counts against its cap; the
// ratio is how far the cap is from the memory it guards.
void BM_QueueOf100kPongsHeldAgainstCounted(benchmark::State& state) {
  constexpr int kFrames = 100'000;
  double held = 0;
  double counted = 0;
  for (auto _ : state) {
    size_t before = heap_in_use();
    auto channel = PeerChannel::create(SIZE_MAX);
    for (int i = 0; i < kFrames; ++i) {
      channel.sender.send(encode_frame(Message{Message::Pong{1'700'000'000'000'000'000ull + i}}).value());
    }
    held = static_cast<double>(heap_in_use() - before);
    counted = static_cast<double>(channel.receiver.queued_bytes());
  }
  state.counters["held_bytes"] = held;
  state.counters["counted_bytes"] = counted;
  state.counters["held_per_counted"] = held / counted;
}
BENCHMARK(BM_QueueOf100kPongsHeldAgainstCounted)->Iterations(3)->Unit(benchmark::kMillisecond);

// ---- Mempool admission of fresh transactions ----

constexpr int kAdmissionBatch = 64;

// Each from a sender of its own with sequence 1, so every one of them also
// passes the relay's trial against a ledger that funds the senders.
const std::vector<core::Transaction>& fresh_transactions() {
  static const std::vector<core::Transaction> built = [] {
    std::vector<core::Transaction> out(kAdmissionBatch);
    std::vector<std::thread> builders;
    for (int t = 0; t < 8; ++t) {
      builders.emplace_back([&out, t] {
        for (int i = t; i < kAdmissionBatch; i += 8) {
          core::Wallet wallet = core::Wallet::generate();
          core::TxBuilder builder;
          builder.signer = &wallet.signing_key;
          builder.amount = 1;
          builder.sequence = 1;
          out[static_cast<size_t>(i)] = core::TxBuilder::build_and_prove(std::move(builder)).value();
        }
      });
    }
    for (std::thread& b : builders) b.join();
    return out;
  }();
  return built;
}

// One iteration admits the whole batch into an empty mempool, spread over
// `callers` concurrent tasks on as many threads; the proofs are checked on
// the verifier's threads, one per core.
void BM_MempoolAdmission(benchmark::State& state) {
  const int callers = static_cast<int>(state.range(0));
  const auto& batch = fresh_transactions();
  static ProofVerifier verifier(usable_cores());
  core::Ledger funded;
  for (const core::Transaction& tx : batch) funded.accounts.set(tx.sender, core::AccountState{1'000'000, 0, {}});
  AsyncRwLock<core::Ledger> ledger(std::move(funded));
  Pool pool(callers);
  for (auto _ : state) {
    AsyncRwLock<Mempool> mempool;
    std::atomic<int> next{0}, left{callers};
    std::promise<void> done;
    for (int c = 0; c < callers; ++c) {
      asio::co_spawn(
          pool.ctx,
          [&]() -> asio::awaitable<void> {
            for (int i; (i = next.fetch_add(1)) < kAdmissionBatch;) {
              Admission a = co_await insert(ledger, mempool, verifier, batch[static_cast<size_t>(i)], 0);
              if (a.outcome != Admission::Outcome::Stored) std::abort();
            }
            if (left.fetch_sub(1) == 1) done.set_value();
          },
          asio::detached);
    }
    done.get_future().wait();
  }
  state.SetItemsProcessed(state.iterations() * kAdmissionBatch);
}
BENCHMARK(BM_MempoolAdmission)->Arg(1)->Arg(2)->Arg(4)->Arg(8)->UseRealTime()->Unit(benchmark::kMillisecond);

// ---- Relay of transactions from peers ----

// A node at the test difficulty on a scratch store whose ledger funds every
// sender of the batch, with `senders` peers that send it transactions and
// two that only receive the relay.
struct RelayNode {
  core::testing::ScratchDir dir;
  OlvekNode node;
  std::vector<SocketAddr> senders;
  std::vector<PeerSender> replies;
  std::vector<PeerReceiver> queues;  // every peer's, drained between runs

  explicit RelayNode(int sender_count) {
    NodeOptions options;
    options.chain_params = core::ChainParams::testing();
    options.temp_dir = dir.path;
    node = OlvekNode::create(NodeConfig{}, options);
    {
      auto ledger = node.ledger->lock_blocking();
      for (const core::Transaction& tx : fresh_transactions()) ledger->accounts.set(tx.sender, {1'000'000, 0, {}});
    }
    for (int p = 0; p < sender_count + 2; ++p) {
      SocketAddr addr = *parse_socket_addr("127.0.1." + std::to_string(p + 1) + ":8333");
      PeerChannel channel = PeerChannel::create();
      node.peer_manager->with([&](PeerManager& peers) {
        ConnectionId id = *peers.add_peer(addr, PeerDirection::Inbound);
        peers.set_broadcast_tx(addr, id, channel.sender);
      });
      if (p < sender_count) {
        senders.push_back(addr);
        replies.push_back(channel.sender);
      }
      queues.push_back(std::move(channel.receiver));
    }
  }
  void reset() {
    node.mempool->lock_blocking()->clear();
    asio::io_context ctx;
    for (PeerReceiver& queue : queues) {
      asio::co_spawn(
          ctx,
          [&]() -> asio::awaitable<void> {
            while (queue.queued_bytes() > 0) (void)co_await queue.receive();
          },
          asio::detached);
    }
    ctx.run();
  }
};

// One iteration relays the whole batch through one node: each sending peer
// hands its share over one transaction after another, as its message loop
// would, the peers' loops running at once on as many threads. The baseline
// is BM_MempoolAdmission with as many callers.
void BM_RelayTransactions(benchmark::State& state) {
  set_log_level(LogLevel::Warn);
  const int peers = static_cast<int>(state.range(0));
  const auto& batch = fresh_transactions();
  RelayNode relay(peers);
  Pool pool(peers);
  for (auto _ : state) {
    state.PauseTiming();
    relay.reset();
    state.ResumeTiming();
    std::atomic<int> left{peers};
    std::promise<void> done;
    for (int p = 0; p < peers; ++p) {
      asio::co_spawn(
          pool.ctx,
          [&, p]() -> asio::awaitable<void> {
            for (int i = p; i < kAdmissionBatch; i += peers) {
              const core::Transaction& tx = batch[static_cast<size_t>(i)];
              if (!co_await handle_tx(relay.node, relay.senders[static_cast<size_t>(p)],
                                      relay.replies[static_cast<size_t>(p)], tx)) {
                std::abort();
              }
            }
            if (left.fetch_sub(1) == 1) done.set_value();
          },
          asio::detached);
    }
    done.get_future().wait();
    if (relay.node.mempool->lock_shared_blocking()->txs.size() != kAdmissionBatch) {
      state.SkipWithError("a transaction was not admitted");
    }
  }
  state.SetItemsProcessed(state.iterations() * kAdmissionBatch);
}
BENCHMARK(BM_RelayTransactions)->Arg(1)->Arg(8)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace olvek::node
