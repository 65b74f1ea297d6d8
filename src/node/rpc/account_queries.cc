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

// A page of an account's transactions in the chain and pending, newest
// first, chain entries first among equal times: the order that a stable sort
// by time gives the chain's list followed by the mempool's. The chain's
// entries are read from the index, only as many as the page shows.
class TxPage {
 public:
  TxPage(const core::ChainIndex& index, const core::Hash32& key, std::vector<core::Transaction> pending,
         const PaginationParams& page)
      : pending_(std::move(pending)) {
    std::stable_sort(pending_.begin(), pending_.end(), [](const core::Transaction& a, const core::Transaction& b) {
      return a.timestamp_ms > b.timestamp_ms;
    });
    total_ = index.tx_count(key) + pending_.size();
    range_ = page_range(total_, page, ACCOUNT_TXS_PAGE);
    // A pending entry's place in the whole order is its place among the
    // pending plus the chain's entries at or after its time, which precede
    // it: those placed before the page are skipped, and the chain's entries
    // before the page are the rest.
    while (first_pending_ < pending_.size() &&
           first_pending_ + index.txs_since(key, pending_[first_pending_].timestamp_ms) < range_.begin) {
      ++first_pending_;
    }
    mined_ = index.txs_newest_first(key, range_.begin - first_pending_, range_.end - range_.begin);
  }

  size_t total() const { return total_; }

  // The page's entries as records, the mined ones read from `chain`.
  std::vector<TxWithBlock> entries(const core::ChainSnapshot& chain) const {
    std::vector<TxWithBlock> listed;
    std::optional<core::Block> block;  // the last one read: a page often holds several of its transactions
    size_t m = 0, p = first_pending_;
    for (size_t at = range_.begin; at < range_.end; ++at) {
      const bool from_chain =
          p == pending_.size() || (m < mined_.size() && mined_[m].timestamp_ms >= pending_[p].timestamp_ms);
      if (!from_chain) {
        listed.push_back(tx_with_block(pending_[p++], 0));
        continue;
      }
      const core::AccountTx& mined = mined_[m++];
      const core::TxPlace place = mined.place;
      if (!block || block->index != place.height) block = chain.block_at(place.height);
      if (block && place.position < block->transactions.size()) {
        listed.push_back(tx_with_block(block->transactions[place.position], block->index, &mined.id));
      }
    }
    return listed;
  }

 private:
  std::vector<core::Transaction> pending_;
  size_t total_ = 0;
  PageRange range_;
  size_t first_pending_ = 0;            // the first pending entry on the page or after it
  std::vector<core::AccountTx> mined_;  // the chain's entries from the page's first on, as many as the page holds
};

}  // namespace

AccountResponse account_from_activity(const core::Hash32& key, const core::AccountState& state,
                                      const core::AccountActivity& activity, uint64_t pending_sequence) {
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
    uint64_t pending_sequence;
  };
  std::vector<Listed> accounts;
  std::optional<core::ChainSnapshot> chain;
  {
    auto guard = co_await node.chain->lock_shared();
    auto ledger = co_await node.ledger->lock_shared();
    auto mempool = co_await node.mempool->lock_shared();
    accounts.reserve(ledger->accounts.size());
    for (const auto& [key, state] : ledger->accounts)
      accounts.push_back({key, state, pending_sequence(*mempool, *ledger, key)});
    chain = guard->snapshot();
  }
  // Equal balances keep the map's order.
  std::stable_sort(accounts.begin(), accounts.end(),
                   [](const Listed& a, const Listed& b) { return a.state.balance > b.state.balance; });
  AccountsResponse page;
  page.total = accounts.size();
  PageRange range = page_range(accounts.size(), request.page, ACCOUNTS_PAGE);
  const core::ChainIndex index = chain->index();
  for (size_t i = range.begin; i < range.end; ++i) {
    const Listed& listed = accounts[i];
    page.accounts.push_back(
        account_from_activity(listed.key, listed.state, index.mining_activity(listed.key), listed.pending_sequence));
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
      found = account_from_activity(*key, *state, chain->index().activity(*key), pending);
    }
  }
  co_return json_response(found);
}

asio::awaitable<Response> get_account_txs(const OlvekNode& node, const RequestView& request) {
  AccountTxsResponse page;
  std::optional<core::Hash32> key = core::pubkey_from_address(request.path_param);
  if (!key) co_return json_response(page);
  std::vector<core::Transaction> pending;
  std::optional<core::ChainSnapshot> chain;
  {
    auto guard = co_await node.chain->lock_shared();
    {
      auto mempool = co_await node.mempool->lock_shared();
      for (const core::Transaction* tx : mempool->all_txs()) {
        if (involves(*tx, *key)) pending.push_back(*tx);
      }
    }
    chain = guard->snapshot();
  }
  const TxPage listed(chain->index(), *key, std::move(pending), request.page);
  page.total = listed.total();
  page.transactions = listed.entries(*chain);
  co_return json_response(page);
}

asio::awaitable<Response> get_account_blocks(const OlvekNode& node, const RequestView& request) {
  BlocksResponse page;
  std::optional<core::Hash32> key = core::pubkey_from_address(request.path_param);
  if (!key) co_return json_response(page);
  std::optional<core::ChainSnapshot> chain;
  {
    auto guard = co_await node.chain->lock_shared();
    chain = guard->snapshot();
  }
  const core::ChainIndex index = chain->index();
  page.total = index.mined_count(*key);
  PageRange range = page_range(page.total, request.page, ACCOUNT_BLOCKS_PAGE);
  for (uint64_t h : index.mined_newest_first(*key, range.begin, range.end - range.begin)) {
    if (std::optional<core::Block> block = chain->block_at(h)) page.blocks.push_back(block_to_response(*block));
  }
  co_return json_response(page);
}

}  // namespace olvek::node::rpc
