#include "node/rpc/account_queries.h"

#include <algorithm>
#include <utility>
#include <vector>

#include "core/blockchain.h"
#include "core/bytes.h"
#include "core/wallet.h"
#include "node/mempool.h"

namespace olvek::node::rpc {

namespace asio = boost::asio;

namespace {

// The entries [offset, offset + limit) of a list of `size`, as the paged
// routes cut them: limit capped, an offset at or past the end gives none.
struct PageRange {
  size_t begin = 0;
  size_t end = 0;
};

PageRange page_range(size_t size, const PaginationParams& page, PageSize sizes) {
  uint64_t offset = page.offset.value_or(0);
  uint64_t limit = std::min(page.limit.value_or(sizes.default_limit), sizes.max_limit);
  if (offset >= size) return {size, size};
  return {static_cast<size_t>(offset), static_cast<size_t>(offset + std::min<uint64_t>(limit, size - offset))};
}

// The sequence of the account's last pending link, or its own.
uint64_t pending_sequence(const Mempool& mempool, const core::Ledger& ledger, const core::Hash32& key) {
  return chain_end(mempool, ledger, key).accounts.at(key).sequence;
}

bool involves(const core::Transaction& tx, const core::Hash32& key) { return tx.sender == key || tx.recipient == key; }

// An account's transactions in the chain and pending, newest first, chain
// entries first among equal times: the order that a stable sort by time
// gives the chain's list followed by the mempool's.
class TxHistory {
 public:
  TxHistory(std::vector<AccountTx> mined, std::vector<core::Transaction> pending)
      : mined_(std::move(mined)), pending_(std::move(pending)) {
    std::stable_sort(pending_.begin(), pending_.end(), [](const core::Transaction& a, const core::Transaction& b) {
      return a.timestamp_ms > b.timestamp_ms;
    });
  }

  size_t size() const { return mined_.size() + pending_.size(); }

  // The entries of the range as records, the mined ones read from `chain`.
  std::vector<TxWithBlock> entries(PageRange range, const core::ChainSnapshot& chain) const {
    std::vector<TxWithBlock> listed;
    std::optional<core::Block> block;  // the last one read: a page often holds several of its transactions
    size_t m = 0, p = 0;
    for (size_t at = 0; at < range.end; ++at) {
      const bool from_chain =
          p == pending_.size() || (m < mined_.size() && mined_[m].timestamp_ms >= pending_[p].timestamp_ms);
      if (at < range.begin) {
        ++(from_chain ? m : p);
      } else if (!from_chain) {
        listed.push_back(tx_with_block(pending_[p++], 0));
      } else {
        const TxPlace place = mined_[m++].place;
        if (!block || block->index != place.height) block = chain.block_at(place.height);
        if (block && place.position < block->transactions.size()) {
          listed.push_back(tx_with_block(block->transactions[place.position], block->index));
        }
      }
    }
    return listed;
  }

 private:
  std::vector<AccountTx> mined_;
  std::vector<core::Transaction> pending_;
};

}  // namespace

AccountResponse account_from_activity(const core::Hash32& key, const core::AccountState& state,
                                      const AccountActivity& activity, uint64_t pending_sequence) {
  const auto& tx = activity.newest_tx;
  const auto& block = activity.newest_block;
  std::string last;
  if (tx && (!block || tx->time >= block->time)) {
    last = core::to_hex(tx->hash);
  } else if (block) {
    last = core::to_hex(block->hash);
  }
  return AccountResponse{
      .pubkey = core::to_hex(key),
      .address = core::address_from_pubkey(key),
      .balance = state.balance,
      .sequence = state.sequence,
      .blocks_mined = activity.blocks_mined,
      .tx_count = activity.tx_count,
      .first_seen = activity.first_seen,
      .last_seen = activity.last_seen,
      .last_tx_hash = std::move(last),
      .pending_sequence = pending_sequence,
  };
}

asio::awaitable<Response> get_accounts(const OlvekNode& node, const RequestView& request) {
  struct Listed {
    core::Hash32 key;
    core::AccountState state;
    AccountActivity mined;
    uint64_t pending_sequence;
  };
  std::vector<Listed> accounts;
  {
    auto chain = co_await node.chain->lock_shared();
    auto ledger = co_await node.ledger->lock_shared();
    auto mempool = co_await node.mempool->lock_shared();
    const ChainIndex& index = node.chain_index->read(chain);
    accounts.reserve(ledger->accounts.size());
    for (const auto& [key, state] : ledger->accounts)
      accounts.push_back({key, state, index.mining_activity(key), pending_sequence(*mempool, *ledger, key)});
  }
  // Equal balances keep the map's order.
  std::stable_sort(accounts.begin(), accounts.end(),
                   [](const Listed& a, const Listed& b) { return a.state.balance > b.state.balance; });
  AccountsResponse page;
  page.total = accounts.size();
  PageRange range = page_range(accounts.size(), request.page, ACCOUNTS_PAGE);
  for (size_t i = range.begin; i < range.end; ++i) {
    const Listed& listed = accounts[i];
    page.accounts.push_back(account_from_activity(listed.key, listed.state, listed.mined, listed.pending_sequence));
  }
  co_return json_response(page);
}

asio::awaitable<Response> get_account_by_address(const OlvekNode& node, const RequestView& request) {
  std::optional<AccountResponse> found;
  std::optional<core::Hash32> key = core::pubkey_from_address(request.path_param);
  if (!key) co_return json_response(found);
  {
    auto chain = co_await node.chain->lock_shared();
    auto ledger = co_await node.ledger->lock_shared();
    if (std::optional<core::AccountState> state = ledger->get_account(*key)) {
      uint64_t pending = pending_sequence(*co_await node.mempool->lock_shared(), *ledger, *key);
      found = account_from_activity(*key, *state, node.chain_index->read(chain).activity(*key), pending);
    }
  }
  co_return json_response(found);
}

asio::awaitable<Response> get_account_txs(const OlvekNode& node, const RequestView& request) {
  AccountTxsResponse page;
  std::optional<core::Hash32> key = core::pubkey_from_address(request.path_param);
  if (!key) co_return json_response(page);
  std::vector<AccountTx> mined;
  std::optional<core::ChainSnapshot> chain;
  {
    auto guard = co_await node.chain->lock_shared();
    mined = node.chain_index->read(guard).txs_newest_first(*key);
    chain = guard->snapshot();
  }
  std::vector<core::Transaction> pending;
  {
    auto mempool = co_await node.mempool->lock_shared();
    for (const core::Transaction* tx : mempool->all_txs()) {
      if (involves(*tx, *key)) pending.push_back(*tx);
    }
  }
  TxHistory history(std::move(mined), std::move(pending));
  page.total = history.size();
  page.transactions = history.entries(page_range(history.size(), request.page, ACCOUNT_TXS_PAGE), *chain);
  co_return json_response(page);
}

asio::awaitable<Response> get_account_blocks(const OlvekNode& node, const RequestView& request) {
  BlocksResponse page;
  std::optional<core::Hash32> key = core::pubkey_from_address(request.path_param);
  if (!key) co_return json_response(page);
  std::vector<uint64_t> heights;  // highest first
  std::optional<core::ChainSnapshot> chain;
  {
    auto guard = co_await node.chain->lock_shared();
    std::span<const MinedBlock> mined = node.chain_index->read(guard).mined(*key);
    page.total = mined.size();
    PageRange range = page_range(mined.size(), request.page, ACCOUNT_BLOCKS_PAGE);
    for (size_t i = range.begin; i < range.end; ++i) heights.push_back(mined[mined.size() - 1 - i].height);
    chain = guard->snapshot();
  }
  for (uint64_t h : heights) {
    if (std::optional<core::Block> block = chain->block_at(h)) page.blocks.push_back(block_to_response(*block));
  }
  co_return json_response(page);
}

}  // namespace olvek::node::rpc
