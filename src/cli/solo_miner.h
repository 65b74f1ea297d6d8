// The solo miner: threads that mine blocks on the node's own chain while
// `node start --mine` runs the node, and one thread printing their
// statistics.
//
// Each miner thread waits until the node's initial sync is done (or, with no
// peer to sync from, until NodeOptions::no_peer_start has passed), then
// hashes block templates (block_template.h) over its own part of the nonce
// space, a batch of nonces at once (mining.h). A template is fetched again
// when NodeOptions::template_age old and after every found block. A found
// block is handed to the main runtime, where it goes through the node's one
// chain change (node/sync/chain_change.h) from start to finish: applied under
// the live rules, the status figures refreshed, its lines printed, the
// ledger saved, its transactions taken out of the mempool and the block
// announced to every peer. The thread waits for that to end, so it knows at
// once whether the chain took its block and mines the next one on the new
// tip. Only a block the chain took is printed, counted and announced; a
// refused one (a second solution for a height, a peer's block first) is
// named on the error stream and goes no further.
//
// A miner thread asked to stop while its block is on the runtime waits for
// the change to end, so nothing it found is lost half-way; when the runtime
// is destroyed before the change ended, the thread ends at once, since no
// later block could be applied either.
//
// The threads take the node's locks with their blocking forms for the
// template and the difficulty, one step at a time and never while hashing.
#pragma once

#include <atomic>
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <memory>
#include <optional>

#include "cli/mining.h"
#include "core/block.h"
#include "core/error.h"
#include "node/node.h"

namespace boost::asio {
class io_context;
}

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
  ThreadGroup threads;  // the miner threads, then the statistics thread
};

// Starts `thread_count` miner threads (thread i of n from starting_nonce(i,
// n)) mining for `miner_key`, the wallet's public key, then the statistics
// thread, which prints every NodeOptions::miner_stats_period. Found blocks
// go through the chain change on `runtime`, the node's main runtime, which
// must outlive the threads or be destroyed while they wait for it. Throws
// "failed to spawn thread".
SoloMiner start_solo_miner(const node::OlvekNode& node, boost::asio::io_context& runtime, const core::Hash32& miner_key,
                           uint32_t thread_count, MinerConsole console = {});

// ---- The steps, for tests ----

// What became of a found block: the chain's refusal, if it refused it, and
// the miner key's balance afterwards, read under the ledger lock.
struct FoundBlockResult {
  std::optional<core::OlvekError> refusal;
  uint64_t balance = 0;
};

// The found block through the node's chain change from start to finish,
// under the live rules and announced to every peer. `taken` runs only when
// the chain took the block, as the change's own lines (after the figures
// moved, before the ledger is saved and the block announced).
using TakenBlock = std::function<void(const core::Block& block, uint64_t balance)>;
boost::asio::awaitable<FoundBlockResult> take_found_block(node::OlvekNode node, core::Block block,
                                                          core::Hash32 miner_key, TakenBlock taken = {});

// take_found_block run on `runtime` from a plain thread, which waits for its
// end; never call it on a runtime thread. Nothing when the runtime was
// destroyed before the change ended.
std::optional<FoundBlockResult> hand_over_found_block(boost::asio::io_context& runtime, const node::OlvekNode& node,
                                                      core::Block block, const core::Hash32& miner_key,
                                                      TakenBlock taken = {});

// " [BLOCK] #{index} | hash: {8 hex digits}… | nonce: {} | +15.85 OVK" and
// " [MINER] ★ Solution #{solution} | Balance: {:.2} OVK", each with its line break.
std::string found_block_lines(const core::Block& block, uint64_t solution, uint64_t balance);

// " [MINER] ⛏  {rate}  |  {} hashes  |  {} solutions  |  diff: {}  |  HH:MM:SS":
// the rate over the `mining_seconds` the threads have hashed, the time the
// `elapsed_seconds` since the statistics began.
std::string miner_statistics_line(uint64_t hashes, uint64_t solutions, uint32_t difficulty, double mining_seconds,
                                  double elapsed_seconds);

}  // namespace olvek::cli
