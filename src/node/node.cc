#include "node/node.h"

#include <unistd.h>

#include <optional>
#include <stdexcept>
#include <string>
#include <system_error>
#include <utility>

#include "core/io_error.h"
#include "core/store_lock.h"
#include "node/async/cores.h"
#include "node/async/log.h"

namespace olvek::node {

namespace {

// Counts the nodes made without a data directory in this process.
std::atomic<uint64_t> temporary_node_count{0};

struct OpenedState {
  core::Blockchain chain;
  core::Ledger ledger;
};

OpenedState open_temporary(const NodeOptions& options) {
  uint64_t n = temporary_node_count.fetch_add(1);
  std::filesystem::path root = options.temp_dir.empty() ? std::filesystem::temp_directory_path() : options.temp_dir;
  std::filesystem::path dir = root / ("olvek_node_" + std::to_string(::getpid()) + "_" + std::to_string(n));
  // The store is the directory itself; opening it creates it.
  return {core::Blockchain::load_or_create(dir, options.chain_params, log_notices(), options.store_env),
          core::Ledger{}};
}

// The data directory made, with its missing parents; a directory that cannot
// be made stops the node with its name and the cause, which the store's open
// would only find missing.
void make_data_dir(const std::filesystem::path& dir) {
  std::error_code error;
  std::filesystem::create_directories(dir, error);
  if (error && !std::filesystem::is_directory(dir)) {
    throw std::runtime_error("Failed to create data directory " + dir.string() + ": " +
                             core::os_error_text(error.value()));
  }
}

// One data directory serves one node: another process holding its chain
// store is named, where the store's open would say only that its lock is
// unavailable.
void refuse_a_held_store(const std::filesystem::path& dir) {
  const std::filesystem::path store = dir / "chain.db";
  if (std::optional<core::StoreHolder> holder = core::store_holder(store)) {
    const std::string who = holder->pid == 0 ? "another process" : "process " + std::to_string(holder->pid);
    throw std::runtime_error("Failed to open RocksDB: the data directory " + dir.string() +
                             " is in use by another node (" + who + " holds its chain store " + store.string() +
                             "); one data directory serves one node at a time");
  }
}

OpenedState open_data_dir(const std::filesystem::path& dir, const NodeOptions& options) {
  make_data_dir(dir);
  refuse_a_held_store(dir);
  core::Blockchain chain =
      core::Blockchain::load_or_create(dir / "chain.db", options.chain_params, log_notices(), options.store_env);
  core::Ledger ledger = core::Ledger::load_or_create_testnet(dir / "ledger.bin", chain, log_notices());
  log_info("Loaded state from disk \xE2\x80\x94 height: " + std::to_string(chain.height) +
           ", accounts: " + std::to_string(ledger.accounts.size()));
  return {std::move(chain), std::move(ledger)};
}

}  // namespace

OlvekNode OlvekNode::create(NodeConfig config, NodeOptions options) {
  auto finality = std::make_shared<const NodeFinalityManager>(NodeFinalityManager::for_node_start(options.clock));
  OpenedState state = config.data_dir ? open_data_dir(*config.data_dir, options) : open_temporary(options);
  core::Hash32 tip_hash = state.chain.tip().hash;

  // One count of the cores sizes the prechecks and the proof checks alike.
  const size_t cores = usable_cores();
  OlvekNode node;
  node.config = std::move(config);
  node.mempool = std::make_shared<AsyncRwLock<Mempool>>(Mempool(options.mempool_limits), LockRank::Mempool);
  node.proof_verifier = std::make_shared<ProofVerifier>(cores);
  node.peer_manager = std::make_shared<Guarded<PeerManager>>(PeerManager(options.clock, options.max_inbound_peers),
                                                             LockRank::PeerTable);
  node.queue_budget = std::make_shared<QueueBudget>(options.peer_queues_byte_cap);
  node.known_peers = std::make_shared<AsyncRwLock<std::unordered_set<SocketAddr>>>(std::unordered_set<SocketAddr>(),
                                                                                   LockRank::KnownPeers);
  node.finality_manager = std::move(finality);
  node.sync_ready_flag = std::make_shared<std::atomic<bool>>(false);
  node.block_processing_gate = std::make_shared<std::atomic<bool>>(false);
  node.download = std::make_shared<Guarded<DownloadState>>(DownloadState(), LockRank::Download);
  node.precheck_slots = std::make_shared<SharedSlots>(cores - 1);
  node.status_figures = std::make_shared<StatusFigures>();
  refresh_status_figures(*node.status_figures, state.chain, state.ledger, tip_hash);
  if (node.config.data_dir) {
    node.ledger_saver = std::make_shared<LedgerSaver>(state.ledger, *node.config.data_dir / "ledger.bin");
  }
  node.ledger = std::make_shared<AsyncRwLock<core::Ledger>>(std::move(state.ledger), LockRank::Ledger);
  node.chain = std::make_shared<AsyncRwLock<core::Blockchain>>(std::move(state.chain), LockRank::Chain);
  if (node.config.data_dir) {
    node.pending_saver = std::make_shared<PendingSaver>(node.mempool, *node.config.data_dir / PENDING_FILE_NAME,
                                                        options.pending_save_period);
  }
  node.options = std::make_shared<const NodeOptions>(std::move(options));
  return node;
}

}  // namespace olvek::node
