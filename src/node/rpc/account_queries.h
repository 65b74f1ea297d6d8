// The account routes: the account list, one account with a summary of its
// history, an account's transactions and the blocks it mined. Each answers
// 200 with its record; a text that is not an address (pubkey_from_address)
// is an account without history: null, or an empty page with total 0. None
// changes anything or logs.
//
// The history is not indexed: each request reads the chain once, whatever
// the number of accounts, from a snapshot taken under the chain read lock
// (with the ledger read lock, taken second, where ledger entries are read)
// and released with the locks, so the scan keeps no block application
// waiting and sees the chain and the ledger as one state.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "core/block.h"
#include "core/genesis.h"
#include "core/transaction.h"
#include "node/rpc/request.h"

namespace olvek::node::rpc {

struct PageSize {
  uint64_t default_limit;
  uint64_t max_limit;
};
inline constexpr PageSize ACCOUNTS_PAGE{50, 200};
inline constexpr PageSize ACCOUNT_TXS_PAGE{20, 100};
inline constexpr PageSize ACCOUNT_BLOCKS_PAGE{20, 100};

// What an account's history shows in its AccountResponse, gathered one item
// at a time in chain order (ascending height, block order within a block):
// the blocks it mined and the transactions it sent or received.
struct AccountActivity {
  uint64_t blocks_mined = 0;
  uint64_t tx_count = 0;
  uint64_t first_seen = 0;  // smallest time of either kind; 0 without activity
  uint64_t last_seen = 0;   // largest
  struct Newest {
    uint64_t time = 0;
    std::string hash;  // a block's stored hash or a transaction's id, in hex
  };
  // Largest time; among equal times the later one in chain order.
  std::optional<Newest> newest_block;
  std::optional<Newest> newest_tx;

  void add_mined(const core::Block& block);
  void add_tx(const core::Transaction& tx);
};

// The record of an account: its key, its ledger state, and its history.
// last_tx_hash is the newest transaction's id unless the newest mined block
// is strictly later, then that block's hash; empty without history.
AccountResponse account_from_activity(const core::Hash32& key, const core::AccountState& state,
                                      const AccountActivity& activity);

// AccountsResponse: every ledger account with its mined blocks alone (so
// tx_count 0), sorted by balance, largest first, equal balances in the
// ledger map's order; total is the ledger's account count.
boost::asio::awaitable<Response> get_accounts(const OlvekNode& node, const RequestView& request);
// AccountResponse with the account's whole history, or null when the ledger
// holds no such account. Pending transactions do not count.
boost::asio::awaitable<Response> get_account_by_address(const OlvekNode& node, const RequestView& request);
// AccountTxsResponse: the account's transactions in the chain (block_index
// its block) and then in the mempool (block_index 0), newest first by
// timestamp_ms, equal times in that order.
boost::asio::awaitable<Response> get_account_txs(const OlvekNode& node, const RequestView& request);
// BlocksResponse of the blocks the account mined, highest first.
boost::asio::awaitable<Response> get_account_blocks(const OlvekNode& node, const RequestView& request);

}  // namespace olvek::node::rpc
