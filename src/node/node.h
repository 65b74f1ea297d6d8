// OlvekNode: the running node as the rest of the program sees it. One
// cheaply copied handle holds the start parameters and a reference-counted
// pointer to every part the node's tasks, the REST handlers and the miners
// share; a copy of the handle (or of one field) keeps that part alive, and a
// change made through any copy is seen through all of them.
//
// The handle holds state only. What works on it lives with its concern: the
// status figures' record in node/status_figures.h and the node's status read
// from it in node/status.h, sending to peers in node/peers/broadcast.h,
// changing the chain in node/sync/chain_change.h, the block gate in
// node/sync/block_gate.h, a block found outside the node in
// node/sync/mined_block.h, running the node in node/run/node_run.h.
//
// Which part sits behind which lock, and the order in which they are taken:
// node/async/concurrency.h.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "core/block.h"
#include "core/blockchain.h"
#include "core/chain_params.h"
#include "core/clock.h"
#include "core/ledger.h"
#include "core/transaction.h"
#include "node/async/async_lock.h"
#include "node/async/guarded.h"
#include "node/async/parallel.h"
#include "node/descriptor_budget.h"
#include "node/download.h"
#include "node/finality_manager.h"
#include "node/ledger_saver.h"
#include "node/mempool.h"
#include "node/peers/peer_table.h"
#include "node/peers/seeds.h"
#include "node/pending_file.h"
#include "node/proof_verifier.h"
#include "node/status_figures.h"
#include "node/wire/socket_addr.h"

namespace olvek::node {

// The node's start parameters, as `node start` fills them.
struct NodeConfig {
  // The operator's seeds that could be used. Absent when the operator gave
  // none: then, and only then, the built-in seed endpoints are dialled.
  std::optional<std::vector<SocketAddr>> seeds;
  // Holds "chain.db" and "ledger.bin". Absent: a chain store of its own under
  // the temporary directory and a ledger that is never saved.
  std::optional<std::filesystem::path> data_dir;
  uint16_t port = 8333;  // listened on, announced in Hello, told to discovery
  bool discovery = true;
};

// Settings that production leaves at their defaults and tests change.
struct NodeOptions {
  core::ChainParams chain_params = core::ChainParams::production();
  // Where a node without a data directory puts its chain store; empty means
  // the platform's temporary directory.
  std::filesystem::path temp_dir;
  // The file system the chain store writes through; empty means the
  // platform's (tests pass one whose disk fills, core/full_disk.h).
  std::shared_ptr<rocksdb::Env> store_env;
  // Every reading of the node's time, wall and monotonic (core/clock.h):
  // the live block rules, acknowledgements, the download's deadlines, the
  // peer table, the message loops' activity, the mempool's ages, finality
  // latency, the REST rate limit. Tests give one they move.
  std::shared_ptr<const core::Clock> clock = core::system_clock();
  // What the mempool holds at most (node/mempool.h gives the reasons).
  MempoolLimits mempool_limits;
  // How long the download waits for the answer to a request before its
  // range is asked of another peer (or, with none, of the same peer for
  // half the range), and a turn of one peer's own ends (node/download.h).
  std::chrono::milliseconds ibd_reply_timeout{60'000};
  // What a branch downloaded beside the chain may hold (Branch::held_bytes)
  // while it still carries less work than the local blocks it would
  // replace: past it the branch is dropped as lighter, so that a peer's
  // claim of a far greater height cannot make the node keep a light branch
  // without end.
  size_t max_beside_bytes = MAX_BESIDE_BYTES;

  // The periods of `node start`'s companion tasks and solo miner.
  std::chrono::milliseconds status_period{30'000};  // status line and "node-state.json"
  // "mempool.bin" is written this often when the mempool changed, so a
  // crash loses at most this period's pending transactions.
  std::chrono::milliseconds pending_save_period{30'000};
  std::chrono::milliseconds miner_stats_period{10'000};  // the miners' statistics line
  std::chrono::milliseconds template_age{2'000};         // a block template this old is fetched anew
  std::chrono::milliseconds no_peer_start{30'000};       // miners stop waiting for the sync

  // The peer layer's periods.
  std::chrono::milliseconds ping_interval{45'000};  // each connection pings its peer
  std::chrono::milliseconds idle_timeout{120'000};  // a peer silent for longer is dropped at a ping tick
  std::chrono::milliseconds upkeep_pause{60'000};   // before every pass of the maintainer and the reaper
  std::chrono::milliseconds stale_after{300'000};   // a peer last seen longer ago is reaped
  std::chrono::milliseconds writer_drain{5'000};    // a closed queue's writer is aborted after this
  std::chrono::milliseconds accept_retry{1'000};    // pause after a transient accept error
  // Connections taken at once; `node start` lowers them when the descriptor
  // limit is low (node/descriptor_budget.h).
  size_t max_inbound_peers = MAX_INBOUND_PEERS;
  size_t max_rest_connections = MAX_REST_CONNECTIONS;
  // What all peer queues may hold together; beyond it the peer whose queue
  // holds the most is ended (node/peers/peer_queue.h).
  size_t peer_queues_byte_cap = PEER_QUEUES_BYTE_CAP;
  // The address the node listens on and dials from: all IPv4 interfaces,
  // dialling from whatever the system picks. A test node has its own
  // 127.0.0.N for both, so that nodes in one process meet as separate hosts.
  IpAddr listen_ip = IpAddr::v4({0, 0, 0, 0});
  // The seed endpoints dialled when no seed is configured; a test node has
  // none, so that no test ever dials them.
  std::vector<std::string_view> builtin_seeds{BUILTIN_SEEDS.begin(), BUILTIN_SEEDS.end()};
  // Told the listening address once run_node listens (tests learn the port of
  // a node configured with port 0).
  std::function<void(const SocketAddr& listening)> on_listening;
};

struct OlvekNode {
  NodeConfig config;
  std::shared_ptr<AsyncRwLock<Mempool>> mempool;
  std::shared_ptr<ProofVerifier> proof_verifier;  // every admission's checks
  std::shared_ptr<Guarded<PeerManager>> peer_manager;
  std::shared_ptr<QueueBudget> queue_budget;  // shared by every peer's outbound queue
  std::shared_ptr<AsyncRwLock<std::unordered_set<SocketAddr>>> known_peers;
  std::shared_ptr<AsyncRwLock<core::Ledger>> ledger;
  // Writes "ledger.bin" in the data directory; absent without one.
  std::shared_ptr<LedgerSaver> ledger_saver;
  // Writes "mempool.bin" in the data directory; absent without one.
  std::shared_ptr<PendingSaver> pending_saver;
  std::shared_ptr<AsyncRwLock<core::Blockchain>> chain;
  // Its tracker and seen sequences carry their own locks.
  std::shared_ptr<const NodeFinalityManager> finality_manager;
  std::shared_ptr<std::atomic<bool>> sync_ready_flag;
  // Taken while a block announcement is processed (node/sync/block_gate.h).
  std::shared_ptr<std::atomic<bool>> block_processing_gate;
  // The download: its requests to several peers, held replies, claims,
  // the turn of one peer's own with its resync, the light peers
  // (node/download.h).
  std::shared_ptr<Guarded<DownloadState>> download;
  // The cores that downloaded lists' prechecks share, one per core the
  // process may use when the node is made (node/async/parallel.h).
  std::shared_ptr<SharedSlots> precheck_slots;
  std::shared_ptr<StatusFigures> status_figures;  // the chain's and ledger's figures, read without their locks
  std::shared_ptr<const NodeOptions> options;

  // Opens or creates the chain store and the ledger and builds every shared
  // part, with a node key made afresh. With a data directory: creates it
  // (errors ignored), opens "chain.db" in it, loads or creates "ledger.bin"
  // (the premine on a fresh directory), logs the loaded height and account
  // count and starts the ledger saver and the pending saver (which writes
  // nothing until run_node has read "mempool.bin" back). Without one: the
  // chain store is "olvek_node_{pid}_{n}" in the temporary directory, n
  // counting such nodes in this process from 0, and the ledger starts empty.
  // Throws the chain store's std::runtime_error when it cannot
  // be opened.
  static OlvekNode create(NodeConfig config, NodeOptions options = {});
};

}  // namespace olvek::node
