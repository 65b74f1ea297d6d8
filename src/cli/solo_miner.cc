/*
 * Runs solo mining threads beside the node and a thread that prints their statistics. Every thread
 * shares one `MinerSetup` through a `shared_ptr` to const, and counts into the atomic
 * `SoloMinerCounters`, with no lock. A miner thread first waits for sync and then stamps
 * `mining_since`. It then hashes batches of a template header and, for each hit, blocks until
 * `take_found_block` has run on the runtime. After each delivery it fetches a fresh template. The
 * statistics thread only reads the counters and takes the chain's shared lock to read the
 * difficulty.
 */
#include "cli/solo_miner.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <chrono>
#include <exception>
#include <future>
#include <string>
#include <utility>
#include <vector>

#include "cli/block_template.h"
#include "cli/formatted.h"
#include "core/amount.h"
#include "core/blockchain.h"
#include "core/clock.h"
#include "core/console.h"
#include "core/hash.h"
#include "node/sync/chain_change.h"

namespace olvek::cli {

namespace asio = boost::asio;

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// How often the sync wait re-reads `sync_ready_flag` and checks for a stop.
constexpr auto kSyncPoll = 100ms;

void print(std::FILE* out, const std::string& text) {
  std::fwrite(text.data(), 1, text.size(), out);
  // Flushed at once, so each line appears even when `out` is a pipe or file with buffered stdio.
  std::fflush(out);
}

void print_error(const MinerConsole& console, const std::string& text) {
  core::write_stderr(text, console.err, console.out);
}

// What every miner thread is given.
struct MinerSetup {
  node::OlvekNode node;
  // Not owned: the runtime must outlive the threads or be destroyed while they wait on it.
  asio::io_context* runtime;
  core::Hash32 miner_key;
  // The same counters the returned `SoloMiner` holds, so a caller can read them while the threads
  // run.
  std::shared_ptr<SoloMinerCounters> counters;
  MinerConsole console;
};

// Waits for the node's sync, or for the no-peer period to pass. Thread 0
// alone says which ended the wait. False when stopped meanwhile.
bool wait_for_sync(const std::stop_token& stop, const MinerSetup& setup, uint32_t index) {
  const auto start = Clock::now();
  while (!setup.node.sync_ready_flag->load()) {
    // With quick settings (`no_peer_start` of 500ms) the loop gives up after about five 100ms
    // polls.
    if (Clock::now() - start >= setup.node.options->no_peer_start) {
      if (index == 0) {
        print_error(setup.console, " [MINER] No peers found after 30s \xE2\x80\x94 starting mining (solo mode)\n");
      }
      break;
    }
    if (!sleep_unless_stopped(stop, kSyncPoll)) return false;
  }
  if (index == 0 && setup.node.sync_ready_flag->load()) {
    print_error(setup.console, " [MINER] Sync complete \xE2\x80\x94 starting mining\n");
  }
  return true;
}

// The current UTC time in whole milliseconds; 0 before the epoch, which no
// chain accepts.
uint64_t now_ms() { return core::system_time_ms().value_or(0); }

// A found block's step: the chain change on the runtime, which counts and
// prints a block the chain took. A refused one (another thread or a peer
// was first at its height) is named on the error stream alone. False when
// the runtime is gone, which ends the thread.
bool deliver(const MinerSetup& setup, core::Block block) {
  // Taken before the block is moved into the hand-over, so the refusal line can still name its
  // height.
  const uint64_t index = block.index;
  std::optional<FoundBlockResult> result = hand_over_found_block(
      *setup.runtime, setup.node, std::move(block), setup.miner_key, [&](const core::Block& taken, uint64_t balance) {
        // `fetch_add` returns the old count, so the first taken block prints Solution #1. This
        // runs on the runtime thread, and only for a block the chain took.
        const uint64_t solution = setup.counters->solutions.fetch_add(1) + 1;
        print(setup.console.out, found_block_lines(taken, solution, balance));
      });
  // An empty result means the runtime is gone; returning false makes `mine` end the thread.
  if (!result) return false;
  if (result->refusal) {
    print_error(setup.console,
                " [MINER] Block #" + std::to_string(index) + " rejected: " + core::to_string(*result->refusal) + "\n");
  }
  return true;
}

void mine(const std::stop_token& stop, const MinerSetup& setup, uint32_t index, uint32_t count) {
  if (!wait_for_sync(stop, setup, index)) return;
  std::chrono::steady_clock::rep unset = 0;
  // Only the first thread past the sync wait finds 0 and stores its time; later threads find a
  // nonzero value and leave it.
  setup.counters->mining_since.compare_exchange_strong(unset, Clock::now().time_since_epoch().count());
  const node::NodeOptions& options = *setup.node.options;
  // Each thread starts from its own nonce, derived from its index out of `count`.
  NonceSearch search(starting_nonce(index, count));
  BlockTemplate current;
  std::array<uint8_t, core::HEADER_SIZE> header{};
  // Empty until the first fetch, and emptied again after each delivery, forcing a refetch.
  std::optional<Clock::time_point> fetched_at;
  while (!stop.stop_requested()) {
    // For example, with `template_age` at 200ms the template is rebuilt at most every 200ms while
    // no block is found.
    if (!fetched_at || Clock::now() - *fetched_at >= options.template_age) {
      current = fetch_block_template(setup.node, setup.miner_key, core::BLOCK_REWARD);
      header = current.header(setup.miner_key, core::BLOCK_REWARD).header_bytes();
      fetched_at = Clock::now();
    }
    // The header was laid out once; each batch changes only its timestamp
    // and, lane by lane, its nonce.
    const uint64_t timestamp = now_ms();
    // One timestamp per batch, shared by every lane, so a found block can carry exactly this
    // value.
    core::store_u64_le(header.data() + core::HEADER_TIMESTAMP_OFFSET, timestamp);
    // The batch hashes consecutive nonces written at the nonce offset; the shared hash counter is
    // handed to it.
    const NonceSearch::Batch batch = search.hash_next(header, core::HEADER_NONCE_OFFSET, setup.counters->hashes);
    for (size_t k = 0; k < batch.hashes.size(); ++k) {
      // Compared against the template's difficulty, not a fresh read of the chain.
      if (!core::meets_difficulty(batch.hashes[k], current.difficulty)) continue;
      // Rebuilt from the same template and key as the hashed header, so only timestamp, nonce and
      // hash need setting.
      core::Block found = current.header(setup.miner_key, core::BLOCK_REWARD);
      found.timestamp = timestamp;
      // For example, `first_nonce` 1000 and lane 3 give nonce 1003, the value that was hashed in
      // that lane.
      found.nonce = batch.first_nonce + k;
      found.hash = batch.hashes[k];
      found.transactions = std::move(current.transactions);  // the template is fetched anew next
      // When this returns false the thread ends, so the template emptied of its transactions is
      // never hashed again.
      if (!deliver(setup, std::move(found))) return;
      // Taken or refused, the tip may have moved, so the next iteration fetches a new template.
      fetched_at.reset();
      break;  // the batch's later lanes built on the same tip
    }
  }
}

// Blocks for the chain's shared lock, held only while the difficulty is read.
uint32_t chain_difficulty(const node::OlvekNode& node) { return node.chain->lock_shared_blocking()->difficulty; }

}  // namespace

asio::awaitable<FoundBlockResult> take_found_block(node::OlvekNode node, core::Block block, core::Hash32 miner_key,
                                                   TakenBlock taken) {
  FoundBlockResult result;
  // The edit is built before the change and applied inside it, under the chain and ledger the
  // change provides.
  const node::ChainEdit extend = node::extend_live(node, std::move(block));
  core::Result<node::ChainChange> change = co_await node::change_chain(
      node,
      [&](core::Blockchain& chain, core::Ledger& ledger) {
        core::Result<node::ChainChange> applied = extend(chain, ledger);
        // Read in the same step as the extension, so the balance includes this block's reward when
        // it was taken.
        result.balance = ledger.balance(miner_key);
        return applied;
      },
      node::Relay::everyone(),
      [&](const node::ChainChange& change) {
        // `added.front()` is the block this call extended with; `result.balance` was set during
        // the apply step.
        if (taken) taken(change.added.front(), result.balance);
      });
  // A refusal is returned as data, not thrown; the miner only prints it.
  if (!change) result.refusal = change.error();
  co_return result;
}

std::optional<FoundBlockResult> hand_over_found_block(asio::io_context& runtime, const node::OlvekNode& node,
                                                      core::Block block, const core::Hash32& miner_key,
                                                      TakenBlock taken) {
  // The completion holds the promise: a runtime destroyed before the change
  // ended destroys it unkept, which ends the wait below.
  auto done = std::make_unique<std::promise<FoundBlockResult>>();
  // The future is taken before `done` is moved into the completion handler.
  std::future<FoundBlockResult> ended = done->get_future();
  asio::co_spawn(runtime, take_found_block(node, std::move(block), miner_key, std::move(taken)),
                 [done = std::move(done)](std::exception_ptr failure, FoundBlockResult result) {
                   if (failure) {
                     // Passed through the future, so `get` rethrows it on the mining thread; only
                     // `future_error` is caught below.
                     done->set_exception(failure);
                   } else {
                     done->set_value(std::move(result));
                   }
                 });
  try {
    // Blocks the calling thread until the completion handler sets the promise or is destroyed.
    return ended.get();
  } catch (const std::future_error&) {
    return std::nullopt;  // broken_promise: the runtime dropped the change
  }
}

std::string found_block_lines(const core::Block& block, uint64_t solution, uint64_t balance) {
  // The casts match `%llu`; the hash is cut to 8 hex digits.
  return formatted(" [BLOCK] #%llu | hash: %s\xE2\x80\xA6 | nonce: %llu | +%s\n",
                   static_cast<unsigned long long>(block.index), core::short_hex(block.hash, 8).c_str(),
                   static_cast<unsigned long long>(block.nonce), core::ovk_rounded(block.reward).c_str()) +
         formatted(" [MINER] \xE2\x98\x85 Solution #%llu | Balance: %s\n", static_cast<unsigned long long>(solution),
                   core::ovk_rounded(balance).c_str());
}

std::string miner_statistics_line(uint64_t hashes, uint64_t solutions, uint32_t difficulty, double mining_seconds,
                                  double elapsed_seconds) {
  // The rate uses `mining_seconds`, the clock uses `elapsed_seconds` truncated to whole seconds.
  return " [MINER] \xE2\x9B\x8F  " + hash_rate_text(hash_rate(hashes, mining_seconds)) + "  |  " +
         std::to_string(hashes) + " hashes  |  " + std::to_string(solutions) +
         " solutions  |  diff: " + std::to_string(difficulty) + "  |  " +
         hours_minutes_seconds(static_cast<uint64_t>(elapsed_seconds));
}

SoloMiner start_solo_miner(const node::OlvekNode& node, asio::io_context& runtime, const core::Hash32& miner_key,
                           uint32_t thread_count, MinerConsole console) {
  // Each thread lambda holds a copy of this pointer, so the setup outlives this function.
  auto setup = std::make_shared<const MinerSetup>(
      MinerSetup{node, &runtime, miner_key, std::make_shared<SoloMinerCounters>(), console});
  SoloMiner miner{setup->counters, ThreadGroup()};
  // With a `thread_count` of 0 only the statistics thread runs.
  for (uint32_t i = 0; i < thread_count; ++i) {
    miner.threads.spawn([setup, i, thread_count](std::stop_token stop) { mine(stop, *setup, i, thread_count); });
  }
  miner.threads.spawn([setup](std::stop_token stop) {
    const SoloMinerCounters& counters = *setup->counters;
    run_statistics(
        stop, setup->node.options->miner_stats_period,
        [&](double elapsed) {
          const Clock::rep since = counters.mining_since.load();
          // While no thread has started hashing, `since` is 0 and so is the mining time. Otherwise
          // the ticks are turned back into a time point: mining that began 90s into a 120s run
          // gives a rate over 90s.
          const double mining =
              since == 0 ? 0 : elapsed_seconds(Clock::now() - Clock::time_point(Clock::duration(since)));
          // The difficulty comes from the live chain, not from any thread's template.
          return miner_statistics_line(counters.hashes.load(), counters.solutions.load(), chain_difficulty(setup->node),
                                       mining, elapsed);
        },
        setup->console.out);
  });
  return miner;
}

}  // namespace olvek::cli
