/*
 * Serves the read-only chain, mempool, peer and supply routes. Each handler copies what it needs
 * into response records inside a braced scope holding one node lock, then serializes with
 * json_response after that lock is released. get_tx_by_hash checks the chain and then the mempool,
 * releasing the chain lock before taking the mempool lock. get_supply_history instead works on a
 * chain snapshot, so its loop over many heights runs with no lock held.
 */
#include "node/rpc/chain_queries.h"

#include <algorithm>
#include <cctype>
#include <chrono>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/blockchain.h"
#include "core/bytes.h"
#include "core/ledger.h"
#include "node/status.h"

namespace olvek::node::rpc {

namespace asio = boost::asio;

namespace {

// The id a transaction must have to match the path text byte for byte: only
// 64 lower-case hex digits can be one.
std::optional<core::Hash32> transaction_id(std::string_view text) {
  // The length check comes first, so text of any other size is refused before its characters are
  // scanned.
  if (text.size() != 64) return std::nullopt;
  for (char c : text) {
    // Upper-case digits are refused here. That way the index lookup by the parsed id and the
    // mempool lookup by the raw path text are asked about the same lower-case string.
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return std::nullopt;
  }
  return core::hash32_from_hex(text);
}

// Casting to unsigned char before std::tolower keeps bytes above 0x7F from reaching it as negative
// values, which the standard leaves undefined.
std::string lower_case(std::string text) {
  for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

}  // namespace

asio::awaitable<Response> get_status(const OlvekNode& node, const RequestView&) {
  // The figures come from node_status, which this handler awaits without taking any chain or
  // mempool lock itself.
  NodeStatus s = co_await node_status(node);
  co_return json_response(StatusResponse{
      .chain_height = s.chain_height,
      .best_hash = std::move(s.best_hash),
      .difficulty = s.difficulty,
      .peer_count = s.peer_count,
      .inbound_peers = s.inbound_count,
      .outbound_peers = s.outbound_count,
      .mempool_size = s.mempool_size,
      .account_count = s.account_count,
      .total_supply = s.total_supply,
      .total_tx_count = s.chain_height,  // the node keeps no transaction count
  });
}

asio::awaitable<Response> get_blocks(const OlvekNode& node, const RequestView& request) {
  // A missing offset starts at the first block. A requested limit of 500 is cut to
  // BLOCKS_MAX_LIMIT, 100.
  uint64_t offset = request.page.offset.value_or(0);
  uint64_t limit = std::min(request.page.limit.value_or(BLOCKS_DEFAULT_LIMIT), BLOCKS_MAX_LIMIT);
  BlocksResponse page;
  {
    auto chain = co_await node.chain->lock_shared();
    // The count includes the genesis block at height 0, so a chain of height 9 reports a total of
    // 10.
    page.total = chain->height + 1;
    for (const core::Block& block : chain->blocks_paginated(offset, limit)) {
      page.blocks.push_back(block_to_response(block));
    }
  }
  // The response is serialized after the chain lock's scope has closed.
  co_return json_response(page);
}

asio::awaitable<Response> get_block_by_index(const OlvekNode& node, const RequestView& request) {
  std::optional<BlockResponse> found;
  {
    auto chain = co_await node.chain->lock_shared();
    // When there is no block at that index, found stays empty and json_response writes null.
    if (std::optional<core::Block> block = chain->block_at(request.index)) found = block_to_response(*block);
  }
  co_return json_response(found);
}

asio::awaitable<Response> get_block_txs(const OlvekNode& node, const RequestView& request) {
  std::vector<TxResponse> txs;
  {
    auto chain = co_await node.chain->lock_shared();
    if (std::optional<core::Block> block = chain->block_at(request.index)) {
      for (const core::Transaction& tx : block->transactions) {
        txs.push_back(tx_to_response(tx));
        // Every transaction is tagged with the requested index, which is also the index of the
        // block it came from. A missing block leaves txs empty.
        txs.back().block_index = request.index;
      }
    }
  }
  co_return json_response(txs);
}

asio::awaitable<Response> get_tx_by_hash(const OlvekNode& node, const RequestView& request) {
  std::optional<core::Hash32> id = transaction_id(request.path_param);
  std::optional<TxResponse> found;
  // Text that cannot be an id answers null at once, without taking any lock.
  if (!id) co_return json_response(found);
  {
    auto chain = co_await node.chain->lock_shared();
    if (std::optional<core::TxPlace> place = chain->index().find_tx(*id)) {
      std::optional<core::Block> block = chain->block_at(place->height);
      // The position is checked against the block's transaction count before indexing, so an index
      // entry beyond the block's list is treated as not found.
      if (block && place->position < block->transactions.size()) {
        found = tx_to_response(block->transactions[place->position]);
        found->block_index = block->index;
      }
    }
  }
  // The mempool is consulted only when the chain gave no result. Its lock is taken after the chain
  // lock's scope has ended, so the two are never held together.
  if (!found) {
    auto mempool = co_await node.mempool->lock_shared();
    auto pending = mempool->txs.find(request.path_param);
    // A transaction found here has no block_index set.
    if (pending != mempool->txs.end()) found = tx_to_response(pending->second);
  }
  co_return json_response(found);
}

asio::awaitable<Response> get_mempool(const OlvekNode& node, const RequestView&) {
  MempoolResponse listed;
  {
    auto mempool = co_await node.mempool->lock_shared();
    for (const core::Transaction* tx : mempool->all_txs()) listed.transactions.push_back(tx_to_response(*tx));
  }
  // The count is the number of records copied, taken after the lock is released.
  listed.count = listed.transactions.size();
  co_return json_response(listed);
}

asio::awaitable<Response> get_mempool_raw(const OlvekNode& node, const RequestView&) {
  std::vector<core::Transaction> copies;
  {
    auto mempool = co_await node.mempool->lock_shared();
    // Each pending transaction is copied while the lock is held, so the response owns its data
    // once the lock is gone.
    for (const core::Transaction* tx : mempool->all_txs()) copies.push_back(*tx);
  }
  co_return json_response(copies);
}

asio::awaitable<Response> get_peers(const OlvekNode& node, const RequestView&) {
  PeersResponse listed;
  node.peer_manager->with([&](PeerManager& peers) {
    // One reading of the clock serves every peer, so all their ages are measured from the same
    // instant.
    Instant now = peers.clock->monotonic();
    for (const PeerInfo* peer : peers.all_peers()) {
      auto connected = std::chrono::duration_cast<std::chrono::seconds>(now - peer->connected_at).count();
      listed.peers.push_back(PeerResponse{
          .addr = "peer:" + std::to_string(peer->addr.port),
          .direction = lower_case(to_string(peer->direction)),
          .version = peer->version,
          .user_agent = peer->user_agent,
          .connected_secs = connected > 0 ? static_cast<uint64_t>(connected) : 0,
      });
    }
  });
  listed.total = listed.peers.size();
  co_return json_response(listed);
}

asio::awaitable<Response> get_supply_history(const OlvekNode& node, const RequestView&) {
  core::ChainSnapshot chain = co_await chain_snapshot(node);
  std::vector<SupplyPoint> curve;
  // The genesis point carries reward 0 and the premine as its supply. If block 0 cannot be read
  // the point is left out, but the running sum still starts from the premine.
  if (std::optional<core::Block> genesis = chain.block_at(0)) {
    curve.push_back({0, genesis->timestamp, 0, core::PREMINE_BALANCE});
  }
  uint64_t supply = core::PREMINE_BALANCE;
  uint64_t blocks = chain.tip_height() + 1;
  // For example, tip 1999 gives 2000 blocks and step 4, so heights 1, 5, 9, …, 1997 are sampled.
  // Only the rewards of sampled blocks are added to the sum.
  uint64_t step = blocks > SUPPLY_SAMPLE_TARGET ? blocks / SUPPLY_SAMPLE_TARGET : 1;
  // A chain with only the genesis block (tip 0) never enters the loop.
  for (uint64_t h = 1; h <= chain.tip_height(); h += step) {
    if (std::optional<core::Block> block = chain.block_at(h)) {
      supply += block->reward;  // modulo 2^64, unchecked
      curve.push_back({block->index, block->timestamp, block->reward, supply});
    }
    // This leaves the loop once the next step would pass the tip. At tip 1999 and h 1997, 2 < 4
    // ends it, and h += step can never wrap past UINT64_MAX.
    if (chain.tip_height() - h < step) break;
  }
  co_return json_response(curve);
}

}  // namespace olvek::node::rpc
