// The read-only routes that are not about accounts: the node's status, its
// blocks and their transactions, a transaction by id, the mempool, the peers
// and the supply curve. Each answers 200 with its record; a lookup that finds
// nothing answers null or an empty list. None changes anything or logs.
//
// None takes the ledger lock, and each holds at most one lock at a time:
// its figures are not one snapshot of the node. The supply curve, which
// reads more than a page of blocks, reads a snapshot of the chain taken
// under the chain read lock and released with it, so it never keeps block
// application waiting; the transaction lookup finds the block in the chain's
// index (core/chain_index.h) and reads that one block under the lock.
#pragma once

#include <cstdint>

#include "node/rpc/request.h"

namespace olvek::node::rpc {

inline constexpr uint64_t BLOCKS_DEFAULT_LIMIT = 20;
inline constexpr uint64_t BLOCKS_MAX_LIMIT = 100;
// The supply curve visits every height up to 999 blocks, then every
// ⌊blocks / SUPPLY_SAMPLE_TARGET⌋-th.
inline constexpr uint64_t SUPPLY_SAMPLE_TARGET = 500;

// StatusResponse from node_status: the cached figures, with
// total_tx_count equal to chain_height.
boost::asio::awaitable<Response> get_status(const OlvekNode& node, const RequestView& request);
// BlocksResponse: Blockchain::blocks_paginated with offset (0 when absent)
// and limit (20 when absent, at most 100); total is the height plus one.
boost::asio::awaitable<Response> get_blocks(const OlvekNode& node, const RequestView& request);
// BlockResponse at the index, or null.
boost::asio::awaitable<Response> get_block_by_index(const OlvekNode& node, const RequestView& request);
// The block's transactions as TxResponse with its index; [] when no block.
boost::asio::awaitable<Response> get_block_txs(const OlvekNode& node, const RequestView& request);
// The transaction whose id is exactly the path text (64 lower-case hex
// digits): from the highest block that holds it, else from the mempool with
// block_index null, else null.
boost::asio::awaitable<Response> get_tx_by_hash(const OlvekNode& node, const RequestView& request);
// MempoolResponse in the mempool's order.
boost::asio::awaitable<Response> get_mempool(const OlvekNode& node, const RequestView& request);
// The pending transactions in their core JSON form.
boost::asio::awaitable<Response> get_mempool_raw(const OlvekNode& node, const RequestView& request);
// PeersResponse: "peer:{port}", the direction in lower case, the greeting's
// version and user agent, whole seconds since the peer was added.
boost::asio::awaitable<Response> get_peers(const OlvekNode& node, const RequestView& request);
// The supply curve: the genesis point with the premine, then the sampled
// heights with the running sum of their rewards.
boost::asio::awaitable<Response> get_supply_history(const OlvekNode& node, const RequestView& request);

}  // namespace olvek::node::rpc
