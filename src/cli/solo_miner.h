// The solo miner: threads that mine blocks on the node's own chain while
// `node start --mine` runs the node, and one thread printing their
// statistics.
//
// Each miner thread waits until the node's initial sync is done (or, with no
// peer to sync from, until NodeOptions::no_peer_start has passed), then
// hashes block templates (block_template.h) over its own part of the nonce
// space, a batch of nonces at once (mining.h). A template is fetched again
// when NodeOptions::template_age old and after every found block. A found
// block is applied to the chain and ledger at once, with the node's status
// figures refreshed and its transactions taken out of the mempool. Only a
// block the chain took is then announced on the console, counted and handed
// to the mined-block task through the mined-block queue; a refused one (a
// second solution for a height, a peer's block first) is named on the error
// stream and goes no further.
//
// The threads take the node's locks with their blocking forms, one step at a
// time (template, found block, difficulty), and never while hashing.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <optional>

#include "cli/mined_block_queue.h"
#include "cli/mining.h"
#include "core/block.h"
#include "core/error.h"
#include "node/node.h"

namespace olvek::cli {

// Counted by every miner thread together, without a lock.
struct SoloMinerCounters {
  std::atomic<uint64_t> hashes{0};
  std::atomic<uint64_t> solutions{0};  // found blocks the local chain took
  // When the first miner thread began hashing, on the steady clock in its
  // ticks; 0 while every thread still waits for sync. The rate counts from
  // here, so the wait for peers does not dilute it.
  std::atomic<std::chrono::steady_clock::rep> mining_since{0};
};

// Where the miner's lines go: the block and statistics lines to `out`, the
// start notices and refusals to `err`.
struct MinerConsole {
  std::FILE* out = stdout;
  std::FILE* err = stderr;
};

// Solo mode's running parts.
struct SoloMiner {
  std::shared_ptr<SoloMinerCounters> counters;
  MinedBlockReceiver blocks;  // for the mined-block task; closed once every miner thread has ended
  ThreadGroup threads;        // the miner threads, then the statistics thread
};

// Starts `thread_count` miner threads (thread i of n from starting_nonce(i,
// n)) mining for `miner_key`, the wallet's public key, then the statistics
// thread, which prints every NodeOptions::miner_stats_period. With no miner
// thread the queue is closed from the start. Throws "failed to spawn thread".
SoloMiner start_solo_miner(const node::OlvekNode& node, const core::Hash32& miner_key, uint32_t thread_count,
                           MinerConsole console = {});

// ---- The steps, for tests ----

// What became of a found block: the chain's refusal, if it refused it, and
// the miner key's balance afterwards.
struct FoundBlockResult {
  std::optional<core::OlvekError> refusal;
  uint64_t balance = 0;
};

// Applies the block under the live rules through the node's chain update
// (node/sync/chain_change.h), blocking on the chain and ledger write locks, so the
// status figures follow as on every other path and the mempool loses what the
// block settles.
FoundBlockResult apply_found_block(const node::OlvekNode& node, const core::Block& block,
                                   const core::Hash32& miner_key);

// " [BLOCK] #{index} | hash: {8 hex digits}… | nonce: {} | +15.85 OVK" and
// " [MINER] ★ Solution #{solution} | Balance: {:.2} OVK", each with its line break.
std::string found_block_lines(const core::Block& block, uint64_t solution, uint64_t balance);

// " [MINER] ⛏  {rate}  |  {} hashes  |  {} solutions  |  diff: {}  |  HH:MM:SS":
// the rate over the `mining_seconds` the threads have hashed, the time the
// `elapsed_seconds` since the statistics began.
std::string miner_statistics_line(uint64_t hashes, uint64_t solutions, uint32_t difficulty, double mining_seconds,
                                  double elapsed_seconds);

}  // namespace olvek::cli
