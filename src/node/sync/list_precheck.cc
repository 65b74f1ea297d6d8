/*
 * Runs the prechecks of a downloaded block list, either on demand or ahead of time while the
 * list's frame is read. precheck_as_read moves the blocks into a shared ListPrecheck, begins its
 * work without least difficulties and spawns run_as_read. run_as_read runs the pieces, keeps any
 * exception in `failure` and signals `done`. precheck either awaits that signal and rethrows a
 * kept failure, or builds the work with least difficulties read under the chain's shared lock and
 * runs it at once. For a list begun as read, the difficulties are judged afterwards and can move
 * the first forged block earlier.
 */
#include "node/sync/list_precheck.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/channel.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <utility>

#include "core/fork_choice.h"
#include "core/hash.h"
#include "node/async/parallel.h"
#include "node/async/task.h"
#include "node/download.h"

namespace olvek::node {

using DoneChannel = boost::asio::experimental::channel<void(boost::system::error_code)>;
// A named subclass of the channel, so the header can declare Done incomplete and hold it through
// unique_ptr.
struct ListPrecheck::Done : DoneChannel {
  using DoneChannel::DoneChannel;
};

ListPrecheck::ListPrecheck(std::vector<core::Block> list) : blocks(std::move(list)) {}
// Defaulted here, where Done is complete, because destroying the unique_ptr<Done> needs the full
// type.
ListPrecheck::~ListPrecheck() = default;

namespace {

// The least difficulty each block of the list must meet where the list
// extends the local tip link by link (least_difficulty_at); 0, no bound,
// elsewhere: a branch beside the chain may have lower difficulties.
std::vector<uint32_t> least_difficulties(const core::Blockchain& chain, const std::vector<core::Block>& blocks) {
  // Every entry starts at 0, so blocks after a break in the links keep no bound.
  std::vector<uint32_t> least(blocks.size(), 0);
  core::Block previous = chain.tip();
  for (size_t i = 0; i < blocks.size(); ++i) {
    // Blocks at or below the height are skipped only while `previous` is still the tip. With
    // height 10 and a list 8..12, blocks 8, 9 and 10 are passed over and 11 must link to the tip.
    // A low index after the list has moved past the tip breaks on the next line instead.
    if (blocks[i].index <= chain.height && previous.index == chain.height) continue;  // held, or a branch's
    // The first block that does not link stops the walk. With tip 10 and blocks 11, 12, 14, only
    // 11 and 12 get a bound.
    if (blocks[i].index != previous.index + 1 || blocks[i].prev_hash != previous.hash) break;
    least[i] = core::least_difficulty_at(blocks[i].index, chain.height, chain.difficulty);
    previous = blocks[i];
  }
  return least;
}

// Concurrency is bounded by the node's shared precheck slots. `work` is captured by reference, so
// it must outlive the await.
boost::asio::awaitable<void> run_pieces(const OlvekNode& node, core::BlockPrechecks& work) {
  co_await run_in_parallel(work.pieces(), *node.precheck_slots,
                           [&work](size_t piece) { return work.run_piece(piece); });
}

boost::asio::awaitable<void> run_as_read(const OlvekNode& node, std::shared_ptr<ListPrecheck> list) {
  try {
    co_await run_pieces(node, *list->work);
  } catch (...) {
    // The exception is kept rather than thrown from the spawned task, so that the awaiting
    // precheck can rethrow it.
    list->failure = std::current_exception();
  }
  // The signal is sent after success and after failure alike. The channel's one slot lets try_send
  // succeed even before anyone waits.
  list->done->try_send(boost::system::error_code{});
}

}  // namespace

boost::asio::awaitable<Prechecked> precheck(const OlvekNode& node, ListPrecheck& list) {
  const std::vector<core::Block>& blocks = list.blocks;
  const bool as_read = list.done != nullptr;
  if (as_read) {
    co_await list.done->async_receive(boost::asio::use_awaitable);
    if (list.failure) std::rethrow_exception(list.failure);
  } else {
    // The shared lock guard is a temporary, so the chain stays locked while the difficulties are
    // read and is released before the pieces run.
    list.work.emplace(blocks, least_difficulties(*co_await node.chain->lock_shared(), blocks));
    co_await run_pieces(node, *list.work);
  }
  std::optional<size_t> forged = list.work->first_forged();
  if (as_read) {
    const std::vector<uint32_t> least = least_difficulties(*co_await node.chain->lock_shared(), blocks);
    // Only blocks before the hash-forged one are scanned, and the earliest to miss its difficulty
    // wins. If hashing found block 5 and block 3 misses its bound, forged becomes 3.
    for (size_t b = 0; b < forged.value_or(blocks.size()); ++b) {
      if (core::meets_difficulty(blocks[b].hash, least[b])) continue;
      forged = b;
      break;
    }
  }
  // Read before take() moves the work out of the list.
  const size_t hashed = list.work->headers_hashed();
  co_return Prechecked{std::move(*list.work).take(), forged, forged ? blocks[*forged].index : 0, hashed};
}

std::shared_ptr<ListPrecheck> precheck_as_read(const PeerLink& peer, std::vector<core::Block>& blocks,
                                               const boost::asio::any_io_executor& executor) {
  // Without an outstanding request to this peer, nothing is begun and the caller's blocks stay
  // untouched.
  if (!peer.node.download->with([&](DownloadState& state) { return outstanding(state, peer.addr).has_value(); })) {
    return nullptr;
  }
  auto list = std::make_shared<ListPrecheck>(std::move(blocks));
  // Begun without least difficulties, so only a stated hash that differs from the header hash
  // stops the hashing.
  list->work.emplace(list->blocks);
  list->done = std::make_unique<ListPrecheck::Done>(executor, 1);
  // The shared_ptr copy in the coroutine keeps the blocks alive even if the caller drops its own.
  boost::asio::co_spawn(executor, run_as_read(peer.node, list), report_task_end);
  return list;
}

size_t precheck_pieces_in_flight() { return usable_cores(); }

}  // namespace olvek::node
