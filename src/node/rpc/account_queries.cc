#include "node/rpc/account_queries.h"

#include <algorithm>
#include <numeric>
#include <unordered_map>
#include <utility>
#include <vector>

#include "core/blockchain.h"
#include "core/bytes.h"
#include "core/ledger.h"
#include "core/wallet.h"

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

// Calls visit(block) for every block of the snapshot, ascending; missing
// heights skipped.
template <class Visit>
void for_each_block(const core::ChainSnapshot& chain, Visit&& visit) {
  for (uint64_t h = 0; h <= chain.tip_height(); ++h) {
    if (std::optional<core::Block> block = chain.block_at(h)) visit(*block);
  }
}

bool involves(const core::Transaction& tx, const core::Hash32& key) { return tx.sender == key || tx.recipient == key; }

// Later in chain order wins among equal times.
void keep_newest(std::optional<AccountActivity::Newest>& newest, uint64_t time, auto&& hash_hex) {
  if (!newest || time >= newest->time) newest = AccountActivity::Newest{time, hash_hex()};
}

}  // namespace

void AccountActivity::add_mined(const core::Block& block) {
  first_seen = blocks_mined + tx_count == 0 ? block.timestamp : std::min(first_seen, block.timestamp);
  last_seen = std::max(last_seen, block.timestamp);
  ++blocks_mined;
  keep_newest(newest_block, block.timestamp, [&] { return core::to_hex(block.hash); });
}

void AccountActivity::add_tx(const core::Transaction& tx) {
  first_seen = blocks_mined + tx_count == 0 ? tx.timestamp_ms : std::min(first_seen, tx.timestamp_ms);
  last_seen = std::max(last_seen, tx.timestamp_ms);
  ++tx_count;
  keep_newest(newest_tx, tx.timestamp_ms, [&] { return tx.hash_hex(); });
}

AccountResponse account_from_activity(const core::Hash32& key, const core::AccountState& state,
                                      const AccountActivity& activity) {
  const auto& tx = activity.newest_tx;
  const auto& block = activity.newest_block;
  std::string last;
  if (tx && (!block || tx->time >= block->time)) {
    last = tx->hash;
  } else if (block) {
    last = block->hash;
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
  };
}

asio::awaitable<Response> get_accounts(const OlvekNode& node, const RequestView& request) {
  std::vector<std::pair<core::Hash32, core::AccountState>> accounts;
  std::optional<core::ChainSnapshot> chain;
  {
    auto chain_guard = co_await node.chain->lock_shared();
    auto ledger = co_await node.ledger->lock_shared();
    accounts.assign(ledger->accounts.begin(), ledger->accounts.end());
    chain = chain_guard->snapshot();
  }
  std::unordered_map<core::Hash32, AccountActivity, core::PublicKeyHash> mined;
  for_each_block(*chain, [&](const core::Block& block) { mined[block.miner].add_mined(block); });

  // Sorted by balance before any record is made; equal balances keep the
  // map's order.
  std::vector<size_t> order(accounts.size());
  std::iota(order.begin(), order.end(), 0);
  std::stable_sort(order.begin(), order.end(),
                   [&](size_t a, size_t b) { return accounts[a].second.balance > accounts[b].second.balance; });
  AccountsResponse page;
  page.total = accounts.size();
  PageRange range = page_range(order.size(), request.page, ACCOUNTS_PAGE);
  static const AccountActivity kNone;
  for (size_t i = range.begin; i < range.end; ++i) {
    const auto& [key, state] = accounts[order[i]];
    auto found = mined.find(key);
    page.accounts.push_back(account_from_activity(key, state, found == mined.end() ? kNone : found->second));
  }
  co_return json_response(page);
}

asio::awaitable<Response> get_account_by_address(const OlvekNode& node, const RequestView& request) {
  std::optional<AccountResponse> found;
  std::optional<core::Hash32> key = core::pubkey_from_address(request.path_param);
  if (!key) co_return json_response(found);
  std::optional<core::AccountState> state;
  std::optional<core::ChainSnapshot> chain;
  {
    auto chain_guard = co_await node.chain->lock_shared();
    auto ledger = co_await node.ledger->lock_shared();
    state = ledger->get_account(*key);
    if (state) chain = chain_guard->snapshot();
  }
  if (!state) co_return json_response(found);
  AccountActivity activity;
  for_each_block(*chain, [&](const core::Block& block) {
    if (block.miner == *key) activity.add_mined(block);
    for (const core::Transaction& tx : block.transactions) {
      if (involves(tx, *key)) activity.add_tx(tx);
    }
  });
  found = account_from_activity(*key, *state, activity);
  co_return json_response(found);
}

asio::awaitable<Response> get_account_txs(const OlvekNode& node, const RequestView& request) {
  AccountTxsResponse page;
  std::optional<core::Hash32> key = core::pubkey_from_address(request.path_param);
  if (!key) co_return json_response(page);

  // Converted once the page is cut: only the page's ids are computed.
  struct Entry {
    uint64_t block_index;
    core::Transaction tx;
  };
  std::vector<Entry> entries;
  core::ChainSnapshot chain = co_await chain_snapshot(node);
  for_each_block(chain, [&](const core::Block& block) {
    for (const core::Transaction& tx : block.transactions) {
      if (involves(tx, *key)) entries.push_back({block.index, tx});
    }
  });
  {
    auto mempool = co_await node.mempool->lock_shared();
    for (const core::Transaction* tx : mempool->all_txs()) {
      if (involves(*tx, *key)) entries.push_back({0, *tx});
    }
  }
  std::stable_sort(entries.begin(), entries.end(),
                   [](const Entry& a, const Entry& b) { return a.tx.timestamp_ms > b.tx.timestamp_ms; });
  page.total = entries.size();
  PageRange range = page_range(entries.size(), request.page, ACCOUNT_TXS_PAGE);
  for (size_t i = range.begin; i < range.end; ++i) {
    page.transactions.push_back(tx_with_block(entries[i].tx, entries[i].block_index));
  }
  co_return json_response(page);
}

asio::awaitable<Response> get_account_blocks(const OlvekNode& node, const RequestView& request) {
  BlocksResponse page;
  std::optional<core::Hash32> key = core::pubkey_from_address(request.path_param);
  if (!key) co_return json_response(page);
  std::vector<BlockResponse> mined;
  core::ChainSnapshot chain = co_await chain_snapshot(node);
  for_each_block(chain, [&](const core::Block& block) {
    if (block.miner == *key) mined.push_back(block_to_response(block));
  });
  std::reverse(mined.begin(), mined.end());
  page.total = mined.size();
  PageRange range = page_range(mined.size(), request.page, ACCOUNT_BLOCKS_PAGE);
  page.blocks.assign(std::make_move_iterator(mined.begin() + range.begin),
                     std::make_move_iterator(mined.begin() + range.end));
  co_return json_response(page);
}

}  // namespace olvek::node::rpc
