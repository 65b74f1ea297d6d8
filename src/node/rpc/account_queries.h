// The account routes: the account list, one account with a summary of its
// history, an account's transactions and the blocks it mined. Each answers
// 200 with its record; a text that is not an address (pubkey_from_address)
// is an account without history: null, or an empty page with total 0. None
// changes anything or logs.
//
// The history comes from the chain's index (core/chain_index.h), read under
// the chain read lock (with the ledger read lock, taken second, where ledger
// entries are read, and then the mempool read lock for pending_sequence), or
// from a snapshot of the chain taken under it, so an answer sees the index,
// the chain, the ledger and the mempool as one state. A page's steps through
// the index and the blocks and transactions it shows are read from the
// snapshot, after the lock is released.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "core/chain_index.h"
#include "core/genesis.h"
#include "core/ledger.h"
#include "node/rpc/request.h"

namespace olvek::node::rpc {

struct PageSize {
  uint64_t default_limit;
  uint64_t max_limit;
};
inline constexpr PageSize ACCOUNTS_PAGE{50, 200};
inline constexpr PageSize ACCOUNT_TXS_PAGE{20, 100};
inline constexpr PageSize ACCOUNT_BLOCKS_PAGE{20, 100};

// The record of an account: its key, its ledger state, its history and the
// sequence of its last pending transaction. last_tx_hash is the newest
// transaction's id unless the newest mined block is strictly later, then
// that block's hash; empty without history.
AccountResponse account_from_activity(const core::Hash32& key, const core::AccountState& state,
                                      const core::AccountActivity& activity, uint64_t pending_sequence);

// AccountsResponse: every ledger account with its mined blocks alone (so
// tx_count 0), sorted by balance, largest first, equal balances in the
// ledger map's order; total is the ledger's account count.
boost::asio::awaitable<Response> get_accounts(const OlvekNode& node, const RequestView& request);
// AccountResponse with the account's whole history, or null when the ledger
// holds no such account. Pending transactions count only in
// pending_sequence (the end of the account's chain in the mempool).
boost::asio::awaitable<Response> get_account_by_address(const OlvekNode& node, const RequestView& request);
// AccountTxsResponse: the account's transactions in the chain (block_index
// its block) and then in the mempool (block_index 0), newest first by
// timestamp_ms, equal times in that order. The mempool is read under the
// chain read lock too (taken second), and of the chain's entries only the
// page's are read from the index, so a page costs the same however long the
// account's history.
boost::asio::awaitable<Response> get_account_txs(const OlvekNode& node, const RequestView& request);
// BlocksResponse of the blocks the account mined, highest first.
boost::asio::awaitable<Response> get_account_blocks(const OlvekNode& node, const RequestView& request);

}  // namespace olvek::node::rpc
