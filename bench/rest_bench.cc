// The REST API: the account and transaction queries on long chains against
// reading the chain once (and one account's transactions at 10,000 and
// 100,000 entries), and transaction submission against the proof check that
// bounds it (run under taskset to give the node 1 or 2 cores: its proof
// checks are sized by them). Each group has its baseline in the same run;
// quote the ratios. Requests per second on the status route and on an account are
// measured with wrk by bench/rest_wrk.sh.
#include <benchmark/benchmark.h>

#include <unistd.h>
#include <algorithm>
#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "core/bytes.h"
#include "core/chain_params.h"
#include "core/ledger.h"
#include "core/scratch_dir.h"
#include "core/transaction.h"
#include "core/wallet.h"
#include "node/async/cores.h"
#include "node/async/log.h"
#include "node/mempool.h"
#include "node/node.h"
#include "node/proof_verifier.h"
#include "node/rpc/account_queries.h"
#include "node/rpc/chain_queries.h"
#include "node/rpc/server.h"
#include "payment_chain.h"

namespace olvek::node::rpc {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using core::Block;
using core::Hash32;
using core::Transaction;

// A scratch directory under one root removed at exit.
std::filesystem::path scratch_dir(const std::string& name) {
  static const core::testing::ScratchDir root;
  return root.path / name;
}

NodeOptions bench_options(const std::filesystem::path& temp) {
  set_log_level(LogLevel::Warn);  // no line per admitted transaction
  NodeOptions options;
  options.chain_params = core::ChainParams::testing();
  options.temp_dir = temp;
  return options;
}

// Runs one handler to its end.
Response answer(Handler handler, const OlvekNode& node, const RequestView& request) {
  asio::io_context context;
  Response out;
  asio::co_spawn(context, handler(node, request), [&](std::exception_ptr e, Response r) {
    if (e) std::rethrow_exception(e);
    out = std::move(r);
  });
  context.run();
  return out;
}

// ---- A long chain ----

Hash32 account_key(int n) { return bench::payment_account(n); }

// A node opened on a payment chain (bench/payment_chain.h), its busiest
// account and the id of a transaction in the first block.
struct LongChain {
  OlvekNode node;
  std::string busy_address;
  bench::PaymentChain made;
};

// With `all_to_busiest`, every payment goes to the busiest account.
const LongChain& long_chain(uint64_t count, bool all_to_busiest = false) {
  // Never destroyed: the stores stay open until the process ends.
  static auto* made = new std::map<std::pair<uint64_t, bool>, std::unique_ptr<LongChain>>;
  static std::mutex guard;
  std::lock_guard hold(guard);
  auto& slot = (*made)[{count, all_to_busiest}];
  if (slot) return *slot;
  std::filesystem::path dir = scratch_dir("chain-" + std::to_string(count) + (all_to_busiest ? "-busy" : ""));
  std::filesystem::create_directories(dir);
  bench::PaymentChain chain = bench::write_payment_chain(dir / "chain.db", count, all_to_busiest);
  NodeConfig config;
  config.data_dir = dir;
  OlvekNode node = OlvekNode::create(config, bench_options(dir));
  slot = std::make_unique<LongChain>(LongChain{node, core::address_from_pubkey(account_key(0)), chain});
  return *slot;
}

// Baseline: every block read and decoded once from a snapshot.
void BM_ReadChainOnce(benchmark::State& state) {
  const LongChain& chain = long_chain(static_cast<uint64_t>(state.range(0)));
  for (auto _ : state) {
    core::ChainSnapshot snapshot = chain.node.chain->lock_shared_blocking()->snapshot();
    uint64_t txs = 0;
    for (uint64_t h = 0; h <= snapshot.tip_height(); ++h) txs += snapshot.block_at(h)->transactions.size();
    benchmark::DoNotOptimize(txs);
  }
}

void run_route(benchmark::State& state, Handler handler, const RequestView& request) {
  const LongChain& chain = long_chain(static_cast<uint64_t>(state.range(0)));
  for (auto _ : state) benchmark::DoNotOptimize(answer(handler, chain.node, request).body.size());
}

void BM_Accounts(benchmark::State& state) { run_route(state, get_accounts, {}); }

void BM_AccountByAddress(benchmark::State& state) {
  RequestView request;
  request.path_param = long_chain(static_cast<uint64_t>(state.range(0))).busy_address;
  run_route(state, get_account_by_address, request);
}

void BM_AccountTxs(benchmark::State& state) {
  RequestView request;
  request.path_param = long_chain(static_cast<uint64_t>(state.range(0))).busy_address;
  run_route(state, get_account_txs, request);
}

// The first page of an account with state.range(0) entries, every payment
// of the chain its: the time a page takes, which must not grow with them.
void BM_AccountTxsOfOneAccount(benchmark::State& state) {
  const LongChain& chain = long_chain(static_cast<uint64_t>(state.range(0)) / 2 + 1, true);
  RequestView request;
  request.path_param = chain.busy_address;
  for (auto _ : state) benchmark::DoNotOptimize(answer(get_account_txs, chain.node, request).body.size());
}

// The busiest account is also a miner: its first page of blocks.
void BM_AccountBlocks(benchmark::State& state) {
  RequestView request;
  request.path_param = long_chain(static_cast<uint64_t>(state.range(0))).busy_address;
  run_route(state, get_account_blocks, request);
}

// An id in the first block: the worst case of a lookup from the tip down.
void BM_TxLookupOldest(benchmark::State& state) {
  RequestView request;
  request.path_param = long_chain(static_cast<uint64_t>(state.range(0))).made.first_tx_id;
  run_route(state, get_tx_by_hash, request);
}

// An id held nowhere: the whole chain, then the mempool.
void BM_TxLookupUnknown(benchmark::State& state) {
  RequestView request;
  request.path_param = std::string(64, 'e');
  run_route(state, get_tx_by_hash, request);
}

BENCHMARK(BM_ReadChainOnce)->Arg(1000)->Arg(10000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Accounts)->Arg(1000)->Arg(10000)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_AccountByAddress)->Arg(1000)->Arg(10000)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_AccountTxs)->Arg(1000)->Arg(10000)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_AccountTxsOfOneAccount)->ArgName("entries")->Arg(10000)->Arg(100000)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_AccountBlocks)->Arg(1000)->Arg(10000)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_TxLookupOldest)->Arg(1000)->Arg(10000)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_TxLookupUnknown)->Arg(1000)->Arg(10000)->Unit(benchmark::kMicrosecond);

// ---- Transaction submission ----

// The clients of a submission run: one alone, then PROOF_BATCH for each of
// the cores the run is given (taskset) and two and four times that. A batch
// is only as full as the checks that wait together, so admission reaches the
// bound of N cores only with more than N full batches' worth of clients: 8
// clients on two cores share their proofs out as two half batches, each
// costing a full one, and admit what one core would.
const std::vector<int>& submission_clients() {
  static const std::vector<int> counts = [] {
    const int batches = static_cast<int>(PROOF_BATCH * usable_cores());
    return std::vector<int>{1, batches, 2 * batches, 4 * batches};
  }();
  return counts;
}

constexpr int kSubmissionsPerClient = 16;

int submission_count() {
  int clients = 0;
  for (int count : submission_clients()) clients += count;
  return kSubmissionsPerClient * clients;
}

// One submitter for each submission: the mempool takes one pending
// transaction for each sender and sequence.
const std::vector<core::Wallet>& submitters() {
  static const std::vector<core::Wallet> wallets = [] {
    std::vector<core::Wallet> out;
    for (int i = 0; i < submission_count(); ++i) out.push_back(core::Wallet::generate());
    return out;
  }();
  return wallets;
}

// Distinct transactions, each of amount and fee 0 at sequence 1 from its own
// submitter: with their accounts funded, every one passes the ledger's rule
// and is admitted.
const std::vector<std::string>& submission_bodies() {
  static const std::vector<std::string> bodies = [] {
    std::vector<std::string> out(submitters().size());
    std::vector<std::thread> builders;
    const size_t threads = usable_cores();
    for (size_t t = 0; t < threads; ++t) {
      builders.emplace_back([&, t] {
        for (size_t i = t; i < out.size(); i += threads) {
          core::TxBuilder builder;
          builder.signer = &submitters()[i].signing_key;
          builder.recipient = account_key(static_cast<int>(i));
          builder.sequence = 1;
          core::TxBuilder::build_and_prove(std::move(builder)).value().serialize(out[i]);
        }
      });
    }
    for (auto& t : builders) t.join();
    return out;
  }();
  return bodies;
}

// Baseline: what admission verifies for one transaction, on one thread.
void BM_AdmissionChecks(benchmark::State& state) {
  const auto& bodies = submission_bodies();
  size_t i = 0;
  for (auto _ : state) {
    Transaction tx = Transaction::deserialize(bodies[i++ % bodies.size()]).value();
    if (!check_for_admission({&tx}).front()) std::abort();
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_AdmissionChecks)->Unit(benchmark::kMillisecond)->Iterations(24);

// The batch proof bound of one core, in transactions a second, once
// BM_AdmissionChecksOfABatch has measured it in this run.
std::optional<double>& batch_bound_of_one_core() {
  static std::optional<double> per_second;
  return per_second;
}

// The batch proof bound of one core: admission's checks of a full batch
// (PROOF_BATCH transactions, their proofs computed together) on one thread
// whose lane scratchpads are already in place (a thread's first batch also
// faults in its 32 MiB, half a batch's time more, which a verifier thread
// pays once). Times the cores a run is given (taskset), it bounds what
// BM_SubmitTxOverHttp can admit on them.
void BM_AdmissionChecksOfABatch(benchmark::State& state) {
  const auto& bodies = submission_bodies();
  std::vector<Transaction> txs;
  for (size_t i = 0; i < PROOF_BATCH; ++i) txs.push_back(Transaction::deserialize(bodies[i]).value());
  std::vector<const Transaction*> batch;
  for (const Transaction& tx : txs) batch.push_back(&tx);
  auto check = [&] {
    for (const core::CheckResult& checked : check_for_admission(batch)) {
      if (!checked) std::abort();
    }
  };
  check();
  const auto start = std::chrono::steady_clock::now();
  for (auto _ : state) check();
  const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
  const auto checked = state.iterations() * static_cast<int64_t>(PROOF_BATCH);
  batch_bound_of_one_core() = static_cast<double>(checked) / took.count();
  state.SetItemsProcessed(checked);
}
BENCHMARK(BM_AdmissionChecksOfABatch)->Unit(benchmark::kMillisecond)->Iterations(6);

// The batches the submission node's verifier has checked, and the
// transactions in them.
struct BatchCount {
  std::atomic<size_t> batches{0};
  std::atomic<size_t> txs{0};
};

struct SubmissionServer {
  OlvekNode node;
  std::unique_ptr<RestServer> server;
  std::thread serving;
  std::atomic<size_t> next{0};
  BatchCount checked;
};

SubmissionServer& submission_server() {
  static SubmissionServer* made = [] {
    auto* s = new SubmissionServer;
    std::filesystem::path dir = scratch_dir("submit");
    std::filesystem::create_directories(dir);
    NodeOptions options = bench_options(dir);
    // Room for a run's clients while the server still closes the last run's.
    options.max_rest_connections = 2 * static_cast<size_t>(submission_clients().back());
    s->node = OlvekNode::create(NodeConfig{}, options);
    // The node's own verifier, sized the same, with its batches counted.
    s->node.proof_verifier = std::make_shared<ProofVerifier>(
        s->node.proof_verifier->threads(), [&checked = s->checked](const std::vector<const Transaction*>& txs) {
          checked.batches.fetch_add(1);
          checked.txs.fetch_add(txs.size());
          return check_for_admission(txs);
        });
    {
      auto ledger = s->node.ledger->lock_blocking();
      for (const core::Wallet& wallet : submitters()) ledger->accounts.set(wallet.public_key(), {1, 0, {}});
    }
    s->server = std::move(RestServer::bind(s->node, 0).value());
    s->serving = std::thread([s] { s->server->serve(); });
    s->serving.detach();
    return s;
  }();
  return *made;
}

// Each thread is a client posting fresh transactions on its own connection,
// one after another: admitted transactions per second; "of_bound" that rate
// against the batch proof bound of the cores the run is given, when
// BM_AdmissionChecksOfABatch ran before it (the figure to quote, at the
// most clients); and "batch" the mean number of transactions the node's
// verifier checked together.
void BM_SubmitTxOverHttp(benchmark::State& state) {
  const auto& bodies = submission_bodies();
  SubmissionServer& s = submission_server();
  if (state.thread_index() == 0) {
    s.checked.batches = 0;
    s.checked.txs = 0;
  }
  asio::io_context context;
  beast::tcp_stream stream(context);
  stream.connect(asio::ip::tcp::endpoint(asio::ip::address_v4::loopback(), s.server->port()));
  beast::flat_buffer buffer;
  // The run's time as its first client sees it: the clients start together,
  // and it ends once the last has its last answer (the mean of the clients'
  // own times, which items_per_second divides by, leaves out the ones that
  // finish last).
  const auto start = std::chrono::steady_clock::now();
  for (auto _ : state) {
    size_t i = s.next.fetch_add(1);
    if (i >= bodies.size()) {
      state.SkipWithError("out of prepared transactions");
      break;
    }
    http::request<http::string_body> req{http::verb::post, "/api/v1/submit_tx", 11};
    req.set(http::field::host, "127.0.0.1");
    req.set(http::field::content_type, "application/json");
    req.body() = bodies[i];
    req.prepare_payload();
    http::write(stream, req);
    http::response<http::string_body> res;
    http::read(stream, buffer, res);
    if (res.result_int() != 200 || res.body().find("\"accepted\":true") == std::string::npos) {
      state.SkipWithError(res.body().c_str());
      break;
    }
  }
  state.SetItemsProcessed(state.iterations());
  if (state.thread_index() == 0) {
    // Every client has had its last answer: the run's batches are all
    // counted.
    const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
    const double admitted = static_cast<double>(state.iterations()) * state.threads();
    if (const std::optional<double>& bound = batch_bound_of_one_core()) {
      state.counters["of_bound"] = admitted / took.count() / (*bound * static_cast<double>(usable_cores()));
    }
    state.counters["batch"] =
        static_cast<double>(s.checked.txs) / static_cast<double>(std::max<size_t>(s.checked.batches, 1));
  }
}
BENCHMARK(BM_SubmitTxOverHttp)
    ->Apply([](benchmark::internal::Benchmark* b) {
      for (int clients : submission_clients()) b->Threads(clients);
    })
    ->Iterations(kSubmissionsPerClient)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace olvek::node::rpc
