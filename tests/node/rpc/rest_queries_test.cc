// The read-only routes against a node on a prepared store: each route's
// answers as a table, the paging and lookup edge cases, and the account and
// transaction answers against the text's per-account algorithms on a random
// chain.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "core/branch.h"
#include "core/bytes.h"
#include "core/chain_testing.h"
#include "core/manual_clock.h"
#include "core/raw_chain_store.h"
#include "core/wallet.h"
#include "node/node_testing.h"
#include "node/rest_test_node.h"
#include "node/sync/chain_change.h"
#include "node/wire/protocol.h"

namespace olvek::node::rpc {
namespace {

using core::Block;
using core::Hash32;
using core::Transaction;
using core::testing::ScratchDir;
using core::testing::test_key;
using testing::decode;
using testing::decode_nullable;
using testing::get;
using testing::PreparedStore;
using testing::ServedNode;

// Base of every block and transaction time in these tests; offsets from it are added in the same
// unit as timestamp_ms, so T0 + 1000 and T0 + 2500 are 1500 apart.
constexpr uint64_t T0 = 1'765'700'000'000;

// Expected bodies are produced by json_write, not typed by hand, so each case compares the route's
// text byte for byte against the writer's output for the expected record.
template <class T>
std::string json(const T& value) {
  std::string out;
  using core::json_write;
  json_write(out, value);
  return out;
}

// Chosen over the template above for any std::optional, so a reference lookup that finds nothing
// is rendered by write_body, the same way a route renders an absent record.
template <class T>
std::string json(const std::optional<T>& value) {
  std::string out;
  write_body(out, value);
  return out;
}

// The time is set after signed_tx, so the transaction is signed again. PreparedStore applies
// blocks with signatures checked, and a signature made before the change would not be over the
// message as sent.
Transaction tx_at(const core::SigningKey& from, const Hash32& to, uint64_t amount, uint64_t fee, uint64_t sequence,
                  uint64_t timestamp) {
  Transaction tx = core::testing::signed_tx(from, to, amount, fee, sequence);
  tx.timestamp_ms = timestamp;
  tx.signature = from.sign(tx.signing_message());
  return tx;
}

// The expected answer for a transaction: a block index for one in the chain, or nullopt for one
// that is only pending.
TxResponse in_block(const Transaction& tx, std::optional<uint64_t> index) {
  TxResponse r = tx_to_response(tx);
  r.block_index = index;
  return r;
}

// ASCII upper case, with the unsigned char cast keeping std::toupper defined for bytes above 127.
// It shows that ids are matched case-sensitively while an address's hex part is not.
std::string upper(std::string text) {
  for (char& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return text;
}

// Keyed by the hash text and stamped with the node's own clock, which is the ManualClock where a
// test passes one. The exclusive lock means this must not run while the calling thread holds the
// mempool lock.
void put_in_mempool(const OlvekNode& node, const Transaction& tx) {
  node.mempool->lock_blocking()->add(tx.hash_hex(), tx, core::monotonic_ms(*node.options->clock));
}

// Four blocks: A mines 1 and 2, B mines 3 with A's payment to B, A mines 4
// with a payment to C and one to itself; B's payment to A is pending.
struct QueriesTest : ::testing::Test {
  // Members are initialised in declaration order, and that order matters here. data_dir, the keys
  // and the four payments exist before prepare() runs. blocks is filled and the store closed
  // before served opens the same directory, and clock exists before the node takes it.
  ScratchDir scratch;
  std::filesystem::path data_dir = scratch / "data";
  core::SigningKey a = test_key(1), b = test_key(2), c = test_key(3);
  // Each payment's time lies before or at its block's time: a_to_b at +2500 goes into block 3 at
  // +3000, a_to_c at +3900 and a_to_a at +4000 go into block 4 at +4000, and b_to_a at +4500 stays
  // pending.
  Transaction a_to_b = tx_at(a, b.public_key, 1000, 10, 1, T0 + 2500);
  Transaction a_to_c = tx_at(a, c.public_key, 500, 5, 2, T0 + 3900);
  Transaction a_to_a = tx_at(a, a.public_key, 1, 1, 3, T0 + 4000);
  Transaction b_to_a = tx_at(b, a.public_key, 7, 1, 1, T0 + 4500);
  std::vector<Block> blocks = prepare();
  std::shared_ptr<core::testing::ManualClock> clock = core::testing::ManualClock::make();
  // Held in an optional so a test can stop the node early with reset(); after that, node() and
  // fetch() must not be called.
  std::optional<ServedNode> served{std::in_place, data_dir, RestServerSeams{}, clock};

  std::vector<Block> prepare() {
    PreparedStore store(data_dir);
    // Genesis is placed first, so blocks[h] is the block at height h.
    std::vector<Block> made{core::genesis_block()};
    made.push_back(store.add(a.public_key, {}, T0 + 1000));
    made.push_back(store.add(a.public_key, {}, T0 + 2000));
    made.push_back(store.add(b.public_key, {a_to_b}, T0 + 3000));
    made.push_back(store.add(a.public_key, {a_to_c, a_to_a}, T0 + 4000));
    // Writes ledger.bin and releases chain.db before the node is constructed.
    store.close();
    return made;
  }
  // The pending payment is added only once the node serves, because the prepared store writes only
  // the chain and the ledger.
  void SetUp() override { put_in_mempool(node(), b_to_a); }
  const OlvekNode& node() const { return served->node(); }
  // Each fetch opens its own connection through ServedNode::exchange.
  testing::HttpResponse fetch(const std::string& target) const { return served->exchange(get(target)); }
  BlockResponse block(size_t h) const { return block_to_response(blocks[h]); }
};

TEST_F(QueriesTest, ChainRoutesAnswerWhatTheChainAndMempoolHold) {
  std::string id = a_to_b.hash_hex();
  uint64_t reward = core::BLOCK_REWARD;
  // Blocks come newest first. A limit of 0 still gives one block, and an offset at or past the end
  // gives genesis on this five-block chain. %2B decodes to a leading plus, and leading zeros are
  // accepted. Query keys are case-sensitive, so Offset and LIMIT fall back to the default page.
  // The fees of the three mined payments, 10 + 5 + 1, give the 16 in the status line.
  const struct {
    std::string target;
    std::string body;
  } cases[] = {
      {"/api/v1/status", json(StatusResponse{4, core::to_hex(blocks[4].hash), 1, 0, 0, 0, 1, 4,
                                             core::PREMINE_BALANCE + 4 * reward - 16, 4})},
      {"/api/v1/blocks", json(BlocksResponse{{block(4), block(3), block(2), block(1), block(0)}, 5})},
      {"/api/v1/blocks?offset=1&limit=2", json(BlocksResponse{{block(3), block(2)}, 5})},
      {"/api/v1/blocks?limit=0", json(BlocksResponse{{block(4)}, 5})},
      {"/api/v1/blocks?offset=4", json(BlocksResponse{{block(0)}, 5})},
      {"/api/v1/blocks?offset=5", json(BlocksResponse{{block(0)}, 5})},
      {"/api/v1/blocks?offset=18446744073709551615&limit=3", json(BlocksResponse{{block(0)}, 5})},
      {"/api/v1/blocks?offset=%2B3&limit=9", json(BlocksResponse{{block(1), block(0)}, 5})},
      {"/api/v1/blocks?Offset=3&LIMIT=1", json(BlocksResponse{{block(4), block(3), block(2), block(1), block(0)}, 5})},
      {"/api/v1/blocks/2", json(block(2))},
      {"/api/v1/blocks/0", json(block(0))},
      {"/api/v1/blocks/+2", json(block(2))},
      {"/api/v1/blocks/%2B2", json(block(2))},
      {"/api/v1/blocks/0002", json(block(2))},
      {"/api/v1/blocks/5", "null"},
      {"/api/v1/blocks/18446744073709551615", "null"},
      {"/api/v1/blocks/4/txs", json(std::vector<TxResponse>{in_block(a_to_c, 4), in_block(a_to_a, 4)})},
      {"/api/v1/blocks/+3/txs", json(std::vector<TxResponse>{in_block(a_to_b, 3)})},
      {"/api/v1/blocks/1/txs", "[]"},
      {"/api/v1/blocks/5/txs", "[]"},
      {"/api/v1/tx/" + id, json(in_block(a_to_b, 3))},
      {"/api/v1/tx/" + upper(id), "null"},
      {"/api/v1/tx/" + id.substr(0, 63), "null"},
      {"/api/v1/tx/" + id + "0", "null"},
      {"/api/v1/tx/" + std::string(64, '0'), "null"},
      {"/api/v1/tx/" + b_to_a.hash_hex(), json(in_block(b_to_a, std::nullopt))},
      {"/api/v1/mempool", json(MempoolResponse{1, {in_block(b_to_a, std::nullopt)}})},
      {"/api/v1/mempool/raw",
       [&] {
         std::string raw;
         core::serialize_transaction_list({b_to_a}, raw);
         return raw;
       }()},
      {"/api/v1/peers", json(PeersResponse{{}, 0})},
      {"/api/v1/supply/history",
       json(std::vector<SupplyPoint>{{0, blocks[0].timestamp, 0, core::PREMINE_BALANCE},
                                     {1, T0 + 1000, reward, core::PREMINE_BALANCE + reward},
                                     {2, T0 + 2000, reward, core::PREMINE_BALANCE + 2 * reward},
                                     {3, T0 + 3000, reward, core::PREMINE_BALANCE + 3 * reward},
                                     {4, T0 + 4000, reward, core::PREMINE_BALANCE + 4 * reward}})},
  };
  // Each case runs against the same node and mempool, so the order of cases does not change the
  // answers.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    auto res = fetch(c.target);
    // Absent records and empty lists still come back as 200 with a JSON content type; "null" is
    // the body, not the status, that marks a miss.
    EXPECT_EQ(res.result_int(), 200u);
    EXPECT_EQ(res[testing::http::field::content_type], APPLICATION_JSON);
    EXPECT_EQ(res.body(), c.body);
  }
}

TEST_F(QueriesTest, EmptyMempoolAndFreshChain) {
  // Clearing the mempool takes effect at once, so the two mempool routes that follow see nothing
  // pending.
  node().mempool->lock_blocking()->clear();
  EXPECT_EQ(fetch("/api/v1/mempool").body(), "{\"count\":0,\"transactions\":[]}");
  EXPECT_EQ(fetch("/api/v1/mempool/raw").body(), "[]");

  // Stops the prepared node; from here only genesis_only is used.
  served.reset();
  ScratchDir fresh;
  // A fresh directory with no PreparedStore, so the node starts from genesis alone.
  ServedNode genesis_only(fresh / "data");
  auto blocks_page = decode<BlocksResponse>(genesis_only.exchange(get("/api/v1/blocks")).body());
  EXPECT_EQ(blocks_page, (BlocksResponse{{block_to_response(core::genesis_block())}, 1}));
  // On a chain of height 0 an offset past the tip gives an empty list. In the five-block case
  // above, an offset at or past the end still gave genesis.
  EXPECT_EQ(genesis_only.exchange(get("/api/v1/blocks?offset=1")).body(), "{\"blocks\":[],\"total\":1}")
      << "on a chain of height 0 an offset past it gives nothing";
  EXPECT_EQ(genesis_only.exchange(get("/api/v1/supply/history")).body(),
            json(std::vector<SupplyPoint>{{0, core::genesis_block().timestamp, 0, core::PREMINE_BALANCE}}));
}

// A transaction in a block and, through a race, still pending is reported
// from the block.
TEST_F(QueriesTest, TransactionInABlockAndTheMempoolIsReportedFromTheBlock) {
  // a_to_c is already in block 4. Adding it to the mempool as well checks that the lookup answers
  // with block index 4, not as pending.
  put_in_mempool(node(), a_to_c);
  EXPECT_EQ(decode_nullable<TxResponse>(fetch("/api/v1/tx/" + a_to_c.hash_hex()).body()), in_block(a_to_c, 4));
}

TEST_F(QueriesTest, PeersShowTheirPortDirectionGreetingAndAge) {
  // The peers are added under the manager's own lock, and the clock moves between the two adds so
  // each peer gets a different age.
  node().peer_manager->with([&](PeerManager& peers) {
    // The inbound peer never sends a hello, so it is listed with version 0 and an empty greeting.
    ConnectionId in = *peers.add_peer(*parse_socket_addr("127.0.0.2:5000"), PeerDirection::Inbound);
    clock->advance(std::chrono::milliseconds(30'000));
    ConnectionId out = *peers.add_peer(*parse_socket_addr("[::1]:8333"), PeerDirection::Outbound);
    // The greeting holds quotes and a backslash to test that they are escaped in the body.
    peers.update_hello(*parse_socket_addr("[::1]:8333"), out, 1, "olvek/\"0.2\" \\x");
    (void)in;
  });
  // Ages are whole seconds rounded down. The inbound peer has seen 30 + 90.7 = 120.7 s, so it
  // shows 120; the outbound peer has seen 90.7 s, so it shows 90.
  clock->advance(std::chrono::milliseconds(90'700));
  auto listed = decode<PeersResponse>(fetch("/api/v1/peers").body());
  // Sorted here because the test does not rely on the order the route lists peers in.
  std::sort(listed.peers.begin(), listed.peers.end(),
            [](const PeerResponse& x, const PeerResponse& y) { return x.addr < y.addr; });
  // Only the port of each peer address appears, after "peer:".
  EXPECT_EQ(listed,
            (PeersResponse{
                {{"peer:5000", "inbound", 0, "", 120}, {"peer:8333", "outbound", 1, "olvek/\"0.2\" \\x", 90}}, 2}));
  // The raw body holds the JSON-escaped greeting, backslash before each quote and a doubled
  // backslash, which the decoded comparison above could not show.
  EXPECT_NE(fetch("/api/v1/peers").body().find(R"(olvek/\"0.2\" \\x)"), std::string::npos);
}

// ---- Accounts ----

TxWithBlock with_block(const Transaction& tx, uint64_t index) { return tx_with_block(tx, index); }

// Single-account answers count the account's transactions and take first_seen and last_hash from
// them as well as from mined blocks. The list counts mined blocks only. A's balance is 3 rewards
// less 1010 + 505 + 2, plus the 1 it paid itself: 3 * reward - 1516.
TEST_F(QueriesTest, AccountRoutesAnswerFromTheLedgerTheChainAndTheMempool) {
  const uint64_t reward = core::BLOCK_REWARD;
  auto addr = [](const core::SigningKey& k) { return core::address_from_pubkey(k.public_key); };
  // The sequence is passed as the pending sequence too; a record with payments waiting overrides
  // that afterwards.
  auto record = [](const Hash32& key, uint64_t balance, uint64_t sequence, uint64_t mined, uint64_t txs, uint64_t first,
                   uint64_t last, std::string newest) {
    return AccountResponse{core::to_hex(key),
                           core::address_from_pubkey(key),
                           balance,
                           sequence,
                           mined,
                           txs,
                           first,
                           last,
                           std::move(newest),
                           sequence};
  };
  // For B alone, a_to_b at +2500 is older than B's block 3 at +3000, so the newest entry is the
  // block hash b3. For A alone, a_to_a and block 4 both sit at +4000, and the tie goes to the
  // transaction.
  const std::string b4 = core::to_hex(blocks[4].hash), b3 = core::to_hex(blocks[3].hash);
  // Alone: the whole history. In the list: mined blocks only.
  AccountResponse a_alone = record(a.public_key, 3 * reward - 1516, 3, 3, 3, T0 + 1000, T0 + 4000, a_to_a.hash_hex());
  // In the list a_to_a is not seen, so A's newest entry is block 4's hash.
  AccountResponse a_listed = record(a.public_key, 3 * reward - 1516, 3, 3, 0, T0 + 1000, T0 + 4000, b4);
  AccountResponse b_alone = record(b.public_key, reward + 1000, 0, 1, 1, T0 + 2500, T0 + 3000, b3);
  AccountResponse b_listed = record(b.public_key, reward + 1000, 0, 1, 0, T0 + 3000, T0 + 3000, b3);
  // B's ledger sequence is 0, and b_to_a with sequence 1 is affordable, so the pending sequence is
  // 1 in both forms.
  b_alone.pending_sequence = b_listed.pending_sequence = b_to_a.sequence;  // its payment to A is pending
  AccountResponse c_alone = record(c.public_key, 500, 0, 0, 1, T0 + 3900, T0 + 3900, a_to_c.hash_hex());
  // C has mined nothing, so in the list its times are 0 and its newest entry is empty.
  AccountResponse c_listed = record(c.public_key, 500, 0, 0, 0, 0, 0, "");
  AccountResponse premine = record(core::PREMINE_KEY, core::PREMINE_BALANCE, 0, 0, 0, 0, 0, "");
  // The prefix must stay lower case while the hex part may be upper case; the next cases show
  // OVK1, a short address, a long one and an unknown but well-formed one all giving null.
  std::string a_hex_upper = "ovk1" + upper(core::to_hex(a.public_key));
  std::string unknown = core::address_from_pubkey(test_key(9).public_key);

  // An account's transactions come newest first, with pending ones at block 0 and counted in the
  // total. Unreadable addresses give an empty page with total 0, not null. An account's mined
  // blocks also come newest first.
  const struct {
    std::string target;
    std::string body;
  } cases[] = {
      {"/api/v1/accounts", json(AccountsResponse{{premine, a_listed, b_listed, c_listed}, 4})},
      {"/api/v1/accounts?limit=1&offset=1", json(AccountsResponse{{a_listed}, 4})},
      {"/api/v1/accounts?offset=4", json(AccountsResponse{{}, 4})},
      {"/api/v1/accounts?limit=0", json(AccountsResponse{{}, 4})},
      {"/api/v1/accounts/" + addr(a), json(a_alone)},
      {"/api/v1/accounts/" + addr(b), json(b_alone)},
      {"/api/v1/accounts/" + addr(c), json(c_alone)},
      {"/api/v1/accounts/" + a_hex_upper, json(a_alone)},
      {"/api/v1/accounts/OVK1" + core::to_hex(a.public_key), "null"},
      {"/api/v1/accounts/" + addr(a).substr(0, 67), "null"},
      {"/api/v1/accounts/" + addr(a) + "0", "null"},
      {"/api/v1/accounts/" + unknown, "null"},
      {"/api/v1/accounts/" + addr(a) + "/txs",
       json(AccountTxsResponse{
           {with_block(b_to_a, 0), with_block(a_to_a, 4), with_block(a_to_c, 4), with_block(a_to_b, 3)}, 4})},
      {"/api/v1/accounts/" + addr(a) + "/txs?offset=1&limit=2",
       json(AccountTxsResponse{{with_block(a_to_a, 4), with_block(a_to_c, 4)}, 4})},
      {"/api/v1/accounts/" + addr(a) + "/txs?offset=4", json(AccountTxsResponse{{}, 4})},
      {"/api/v1/accounts/" + addr(c) + "/txs", json(AccountTxsResponse{{with_block(a_to_c, 4)}, 1})},
      {"/api/v1/accounts/" + unknown + "/txs", json(AccountTxsResponse{{}, 0})},
      {"/api/v1/accounts/ovk1zz/txs", json(AccountTxsResponse{{}, 0})},
      {"/api/v1/accounts/" + addr(a) + "/blocks", json(BlocksResponse{{block(4), block(2), block(1)}, 3})},
      {"/api/v1/accounts/" + addr(a) + "/blocks?offset=2", json(BlocksResponse{{block(1)}, 3})},
      {"/api/v1/accounts/" + addr(b) + "/blocks?limit=1", json(BlocksResponse{{block(3)}, 1})},
      {"/api/v1/accounts/" + addr(c) + "/blocks", json(BlocksResponse{{}, 0})},
      {"/api/v1/accounts/x/blocks", json(BlocksResponse{{}, 0})},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    auto res = fetch(c.target);
    EXPECT_EQ(res.result_int(), 200u);
    EXPECT_EQ(res.body(), c.body);
  }
}

// ---- The account and transaction answers against the text's algorithms ----

// The algorithms as the text states them, per account and per request,
// reading every block again through the chain's own queries.
struct Reference {
  // The references point into objects locked by the caller, and the Reference must not outlive
  // those locks.
  const core::Blockchain& chain;
  const core::Ledger& ledger;
  const Mempool& mempool;

  using Activity = std::vector<std::pair<uint64_t, std::string>>;

  // The last sequence of the account's pending payments that follow its own
  // one by one, each paid for by what the ones before it leave.
  uint64_t pending_sequence(const Hash32& key, core::AccountState state) const {
    for (bool found = true; found;) {
      found = false;
      for (const Transaction* tx : mempool.all_txs()) {
        if (tx->sender != key || tx->sequence != state.sequence + 1 || tx->amount + tx->fee > state.balance) continue;
        state.balance -= tx->amount + tx->fee;
        // A payment to oneself gives the amount back, so only its fee is lost.
        if (tx->recipient == key) state.balance += tx->amount;
        ++state.sequence;
        found = true;
      }
    }
    return state.sequence;
  }

  // Every block `key` mined, ascending, by a walk over the whole chain.
  std::vector<Block> mined_by(const Hash32& key) const {
    std::vector<Block> mined;
    for (uint64_t h = 0; h <= chain.height; ++h) {
      std::optional<Block> block = chain.block_at(h);
      if (block && block->miner == key) mined.push_back(std::move(*block));
    }
    return mined;
  }

  // first_seen and last_seen span both mined block times and transaction times, and stay 0 when
  // there are neither. With >= both among entries and between kinds, the later entry wins a tie,
  // and a transaction beats a block of the same time. The listed form passes no activity, so it
  // uses blocks only.
  AccountResponse account_from_blocks(const Hash32& key, const core::AccountState& state, std::vector<Block> mined,
                                      const Activity& activity) const {
    AccountResponse r{core::to_hex(key),
                      core::address_from_pubkey(key),
                      state.balance,
                      state.sequence,
                      mined.size(),
                      activity.size(),
                      0,
                      0,
                      "",
                      pending_sequence(key, state)};
    std::vector<uint64_t> times;
    for (const Block& block : mined) times.push_back(block.timestamp);
    for (const auto& entry : activity) times.push_back(entry.first);
    if (!times.empty()) {
      r.first_seen = *std::min_element(times.begin(), times.end());
      r.last_seen = *std::max_element(times.begin(), times.end());
    }
    const std::pair<uint64_t, std::string>* newest_tx = nullptr;
    for (const auto& entry : activity) {
      if (newest_tx == nullptr || entry.first >= newest_tx->first) newest_tx = &entry;
    }
    const Block* newest_block = nullptr;
    for (const Block& block : mined) {
      if (newest_block == nullptr || block.timestamp >= newest_block->timestamp) newest_block = &block;
    }
    if (newest_tx && (!newest_block || newest_tx->first >= newest_block->timestamp)) {
      r.last_tx_hash = newest_tx->second;
    } else if (newest_block) {
      r.last_tx_hash = core::to_hex(newest_block->hash);
    }
    return r;
  }

  // No cap is applied here; callers pass the limit the route is expected to use. An offset at or
  // past the size, or a limit of 0, gives an empty page.
  template <class T>
  static std::vector<T> cut(std::vector<T> all, uint64_t offset, uint64_t limit) {
    std::vector<T> page;
    for (uint64_t i = offset; i < all.size() && page.size() < limit; ++i) page.push_back(all[i]);
    return page;
  }

  // The stable sort keeps the ledger's iteration order among equal balances, largest balance
  // first.
  AccountsResponse accounts(uint64_t offset, uint64_t limit) const {
    std::vector<AccountResponse> all;
    for (const auto& [key, state] : ledger.accounts) {
      all.push_back(account_from_blocks(key, state, mined_by(key), {}));
    }
    std::stable_sort(all.begin(), all.end(),
                     [](const AccountResponse& x, const AccountResponse& y) { return x.balance > y.balance; });
    return {cut(all, offset, limit), all.size()};
  }

  // Null for an address that does not parse or a key the ledger lacks. The activity covers chain
  // transactions only, so pending payments never set the times or the newest entry.
  std::optional<AccountResponse> account(const std::string& address) const {
    std::optional<Hash32> key = core::pubkey_from_address(address);
    if (!key) return std::nullopt;
    std::optional<core::AccountState> state = ledger.get_account(*key);
    if (!state) return std::nullopt;
    std::vector<Block> mined = mined_by(*key);
    Activity activity;
    for (uint64_t h = 0; h <= chain.height; ++h) {
      std::optional<Block> block = chain.block_at(h);
      if (!block) continue;
      for (const Transaction& tx : block->transactions) {
        if (tx.sender == *key || tx.recipient == *key) activity.emplace_back(tx.timestamp_ms, tx.hash_hex());
      }
    }
    return account_from_blocks(*key, *state, std::move(mined), activity);
  }

  // Chain entries are gathered by ascending height and then the mempool's. The stable sort keeps
  // that order among equal times, so at one time an older block's entries come before a newer
  // block's, and those come before pending ones at block 0.
  AccountTxsResponse account_txs(const std::string& address, uint64_t offset, uint64_t limit) const {
    std::optional<Hash32> key = core::pubkey_from_address(address);
    if (!key) return {};
    std::vector<TxWithBlock> all;
    for (uint64_t h = 0; h <= chain.height; ++h) {
      std::optional<Block> block = chain.block_at(h);
      if (!block) continue;
      for (const Transaction& tx : block->transactions) {
        if (tx.sender == *key || tx.recipient == *key) all.push_back(tx_with_block(tx, block->index));
      }
    }
    for (const Transaction* tx : mempool.all_txs()) {
      if (tx->sender == *key || tx->recipient == *key) all.push_back(tx_with_block(*tx, 0));
    }
    std::stable_sort(all.begin(), all.end(),
                     [](const TxWithBlock& x, const TxWithBlock& y) { return x.timestamp_ms > y.timestamp_ms; });
    return {cut(all, offset, limit), all.size()};
  }

  // mined_by is ascending, so reversing gives newest first; an unreadable address gives an empty
  // page with total 0.
  BlocksResponse account_blocks(const std::string& address, uint64_t offset, uint64_t limit) const {
    std::optional<Hash32> key = core::pubkey_from_address(address);
    std::vector<Block> mined = key ? mined_by(*key) : std::vector<Block>{};
    std::reverse(mined.begin(), mined.end());
    std::vector<BlockResponse> all;
    for (const Block& block : mined) all.push_back(block_to_response(block));
    return {cut(all, offset, limit), all.size()};
  }

  // Counting down from height + 1 with h-- > 0 reaches height 0 without unsigned wrap-around. The
  // chain is searched from the tip down and before the mempool, so a transaction both mined and
  // pending is reported from its block.
  std::optional<TxResponse> tx(const std::string& id) const {
    for (uint64_t h = chain.height + 1; h-- > 0;) {
      std::optional<Block> block = chain.block_at(h);
      if (!block) continue;
      for (const Transaction& tx : block->transactions) {
        if (tx.hash_hex() == id) return in_block(tx, block->index);
      }
    }
    for (const Transaction* tx : mempool.all_txs()) {
      if (tx->hash_hex() == id) return in_block(*tx, std::nullopt);
    }
    return std::nullopt;
  }
};

// A random 300-block chain over a few keys, the premine's included, with
// transfers that apply (self-transfers among them) and many equal times:
// blocks that share their time with the one before, transactions that share
// it with their block or with each other. A few pending transactions too.
struct RandomChain {
  ScratchDir scratch;
  std::vector<Hash32> keys;
  std::vector<Transaction> chain_txs;
  std::vector<Transaction> pending;
  std::optional<ServedNode> served;

  // The keys are test_key(1) to test_key(8), and balances and sequences are tracked locally so
  // every sender picked has funds. The transactions are left unsigned; the blocks go to chain.db
  // through write_raw_chain, not apply_block.
  explicit RandomChain(uint64_t seed) {
    std::mt19937_64 rng(seed);
    for (uint8_t n = 1; n <= 8; ++n) keys.push_back(test_key(n).public_key);
    std::map<Hash32, uint64_t> balance{{core::PREMINE_KEY, core::PREMINE_BALANCE}};
    std::map<Hash32, uint64_t> sequence;
    // Picks uniformly from a non-empty list; rng() % 0 would be undefined for an empty one.
    auto pick = [&](const auto& list) { return list[rng() % list.size()]; };
    auto transfer = [&](const Hash32& from, uint64_t time) {
      Transaction tx;
      tx.version = 1;
      tx.sender = from;
      // One payment in six goes back to its sender.
      tx.recipient = rng() % 6 == 0 ? from : pick(keys);
      // At most a quarter of the balance; the + 1 keeps the modulus above 0 for an empty balance.
      tx.amount = rng() % (balance[from] / 4 + 1);
      tx.fee = rng() % 3;
      tx.sequence = sequence[from] + 1;
      tx.timestamp_ms = time;
      tx.dede_steps = core::DEDE_STEPS;
      // A random data byte keeps otherwise equal transfers from having the same hash.
      tx.data = {static_cast<uint8_t>(rng())};
      return tx;
    };

    Block previous = core::genesis_block();
    std::vector<Block> blocks;
    for (uint64_t h = 1; h <= 300; ++h) {
      // One block in four takes the previous height's time, which equals the block before when
      // that one took its own height's time.
      uint64_t time = T0 + 1000 * (rng() % 4 == 0 ? h - 1 : h);
      // Only the first five keys mine, so keys 6 to 8 appear through payments alone.
      Hash32 miner = keys[rng() % 5];
      balance[miner] += core::BLOCK_REWARD;
      std::vector<Transaction> txs;
      for (uint64_t n = rng() % 4; n > 0; --n) {
        // Only holders of more than 10 may send. The premine holder keeps at least three quarters
        // of its balance after each payment, so this list stays non-empty.
        std::vector<Hash32> funded;
        for (const auto& [key, held] : balance) {
          if (held > 10) funded.push_back(key);
        }
        Hash32 from = pick(funded);
        // A payment's time is its block's, 1000 before or after it, or the previous payment's in
        // the same block, which gives the equal times the reference's tie rules must match.
        uint64_t choices[] = {time, time - 1000, time + 1000, txs.empty() ? time : txs.back().timestamp_ms};
        Transaction tx = transfer(from, choices[rng() % 4]);
        balance[from] -= tx.amount + tx.fee;
        balance[tx.recipient] += tx.amount;
        sequence[from] = tx.sequence;
        txs.push_back(tx);
        chain_txs.push_back(tx);
      }
      previous = core::testing::raw_block_on(previous, miner, std::move(txs), time, core::BLOCK_REWARD);
      blocks.push_back(previous);
    }
    // Four pending payments from the first four keys, each with the next sequence after its chain
    // ones, at any block time from T0 to T0 + 299000.
    for (int i = 0; i < 4; ++i) {
      Hash32 from = keys[static_cast<size_t>(i)];
      pending.push_back(transfer(from, T0 + 1000 * (rng() % 300)));
    }
    std::filesystem::create_directories(scratch / "data");
    core::testing::write_raw_chain(scratch / "data" / "chain.db", blocks);
    // The node opens the directory only after the chain is written, and pending entries go in once
    // it serves.
    served.emplace(scratch / "data");
    for (const Transaction& tx : pending) put_in_mempool(served->node(), tx);
  }

  template <class T>
  T fetch(const std::string& target) const {
    return decode<T>(served->exchange(get(target)).body());
  }
  std::string body(const std::string& target) const { return served->exchange(get(target)).body(); }
};

// Every account route for every ledger account and two that are not, and
// the transaction route for each id, against the scan of the chain, the
// ledger and the mempool as they stand.
void expect_scan_answers(const ServedNode& served, const std::vector<std::string>& ids) {
  // The three shared locks stay held across every request below, so the routes and the reference
  // see one state. A route that needed exclusive access to any of them would wait on these locks.
  const OlvekNode& node = served.node();
  auto chain = node.chain->lock_shared_blocking();
  auto ledger = node.ledger->lock_shared_blocking();
  auto mempool = node.mempool->lock_shared_blocking();
  Reference reference{*chain, *ledger, *mempool};
  auto body = [&](const std::string& target) { return served.exchange(get(target)).body(); };

  // 200 is the largest account page, so this covers every ledger account on these chains.
  EXPECT_EQ(body("/api/v1/accounts?limit=200"), json(reference.accounts(0, 200)));
  EXPECT_EQ(body("/api/v1/accounts?offset=2&limit=3"), json(reference.accounts(2, 3)));
  // One address with non-hex digits and one well-formed address absent from the ledger, both
  // expected to give null or empty answers.
  std::vector<std::string> addresses{"ovk1" + std::string(64, 'g'), core::address_from_pubkey(test_key(99).public_key)};
  for (const auto& [key, state] : ledger->accounts) addresses.push_back(core::address_from_pubkey(key));
  for (const std::string& address : addresses) {
    SCOPED_TRACE(address);
    EXPECT_EQ(body("/api/v1/accounts/" + address), json(reference.account(address)));
    EXPECT_EQ(body("/api/v1/accounts/" + address + "/txs?limit=100"), json(reference.account_txs(address, 0, 100)));
    EXPECT_EQ(body("/api/v1/accounts/" + address + "/txs?offset=3&limit=7"),
              json(reference.account_txs(address, 3, 7)));
    EXPECT_EQ(body("/api/v1/accounts/" + address + "/blocks?limit=100"),
              json(reference.account_blocks(address, 0, 100)));
    // No limit in the query means the default of 20, which the reference is given explicitly.
    EXPECT_EQ(body("/api/v1/accounts/" + address + "/blocks?offset=5"), json(reference.account_blocks(address, 5, 20)));
  }
  for (const std::string& id : ids) {
    SCOPED_TRACE(id);
    EXPECT_EQ(body("/api/v1/tx/" + id), json(reference.tx(id)));
  }
}

TEST(RandomChainTest, OnePassAnswersEqualThePerAccountAlgorithms) {
  RandomChain random(20260308);
  {
    auto chain = random.served->node().chain->lock_shared_blocking();
    auto ledger = random.served->node().ledger->lock_shared_blocking();
    // Height 300 confirms every written block was loaded; more than five accounts confirms
    // payments reached keys beyond the miners.
    ASSERT_EQ(chain->height, 300u);
    ASSERT_GT(ledger->accounts.size(), 5u);
  }
  // An id of 'f's matches no transaction and must give null.
  std::vector<std::string> ids{std::string(64, 'f')};
  for (const Transaction& tx : random.chain_txs) ids.push_back(tx.hash_hex());
  for (const Transaction& tx : random.pending) ids.push_back(tx.hash_hex());
  ASSERT_GT(random.chain_txs.size(), 200u);
  expect_scan_answers(*random.served, ids);
}

// Pages of two accounts' transactions at every offset up to past the end,
// with limits of 1, 3, the default and above the cap, are the scan's cuts:
// the same entries in the same order and the same total, whatever number of
// pending entries sit before, among or after the chain's, equal times
// included (the first key has extra pending entries at its chain entries'
// own times, and one older and one newer than all).
TEST(RandomChainTest, EveryPageOfAnAccountsTransactionsIsTheScansCut) {
  RandomChain random(20260311);
  const OlvekNode& node = random.served->node();
  const Hash32 busy = random.keys.front();
  std::vector<uint64_t> times;
  for (const Transaction& tx : random.chain_txs) {
    if (tx.sender == busy || tx.recipient == busy) times.push_back(tx.timestamp_ms);
  }
  ASSERT_GT(times.size(), 30u);
  // Times are reused from the busy key's own chain entries: its first, its sixth twice, its middle
  // and its last. 0 is older than everything, and T0 + 1'000'000 is newer than any chain time,
  // which ends near T0 + 301000.
  times = {times[0], times[5], times[5], times[times.size() / 2], times.back(), 0, T0 + 1'000'000};
  for (size_t i = 0; i < times.size(); ++i) {
    // Copies a pending payment of the busy key. The distinct data byte gives each copy its own
    // hash, since the mempool is keyed by hash and identical copies would collide.
    Transaction tx = random.pending.front();
    tx.timestamp_ms = times[i];
    tx.data = {static_cast<uint8_t>(0xf0 + i)};
    put_in_mempool(node, tx);
  }
  auto chain = node.chain->lock_shared_blocking();
  auto ledger = node.ledger->lock_shared_blocking();
  auto mempool = node.mempool->lock_shared_blocking();
  Reference reference{*chain, *ledger, *mempool};
  struct Limit {
    std::string query;  // "" for the default
    uint64_t taken;
  } limits[] = {{"&limit=1", 1}, {"&limit=3", 3}, {"", 20}, {"&limit=500", 100}};
  // The busy first key and the last key, which never mines.
  for (const Hash32& key : {busy, random.keys.back()}) {
    const std::string address = core::address_from_pubkey(key);
    // Limit 0 gives an empty page but the full total.
    const uint64_t total = reference.account_txs(address, 0, 0).total;
    for (const Limit& limit : limits) {
      // Offsets run to total + 1, covering the exact end and one past it.
      for (uint64_t offset = 0; offset <= total + 1; ++offset) {
        const std::string target =
            "/api/v1/accounts/" + address + "/txs?offset=" + std::to_string(offset) + limit.query;
        SCOPED_TRACE(target);
        ASSERT_EQ(random.body(target), json(reference.account_txs(address, offset, limit.taken)));
      }
    }
  }
}

// A chain grown and reorganised through the node's chain change, with
// payments at few distinct times, transactions that a branch carries again
// and pending ones: after every change the answers are the scan's.
TEST(RandomChainTest, AnswersFollowReorganisations) {
  ScratchDir scratch;
  ServedNode served(scratch / "data");
  const OlvekNode& node = served.node();
  std::mt19937_64 rng(7);
  std::vector<core::SigningKey> keys;
  for (uint8_t n = 1; n <= 4; ++n) keys.push_back(test_key(n));
  std::vector<Transaction> made;
  std::vector<std::string> ids{std::string(64, 'f')};
  // One counter shared by all keys, so each new payment has a sequence, and with it a hash, that
  // no other new payment has.
  uint64_t sequence = 0;
  // A block on `tip` at the steady time of its height: payments among the
  // keys that `ledger` funds, now and then one carried again from `carried`.
  auto block_on = [&](const Block& tip, uint32_t difficulty, const core::Ledger& ledger,
                      const std::vector<Transaction>& carried) {
    std::vector<Transaction> txs;
    for (uint64_t n = rng() % 4; n > 0; --n) {
      if (!carried.empty() && rng() % 3 == 0) {
        const Transaction& again = carried[rng() % carried.size()];
        if (ledger.balance(again.sender) >= 1000) txs.push_back(again);
        continue;
      }
      const core::SigningKey& from = keys[rng() % keys.size()];
      if (ledger.balance(from.public_key) < 1000) continue;
      uint64_t time = node::testing::steady_time(tip.index + (rng() % 3));
      txs.push_back(tx_at(from, keys[rng() % keys.size()].public_key, 1 + rng() % 100, 1, ++sequence, time));
      made.push_back(txs.back());
      ids.push_back(txs.back().hash_hex());
    }
    return core::testing::block_on(tip, keys[rng() % keys.size()].public_key, std::move(txs),
                                   node::testing::steady_time(tip.index + 1), difficulty);
  };
  // Runs the chain change to completion with nothing relayed, keeps its output out of the test
  // log, and fails the test if it reports failure.
  auto apply = [&](ChainEdit edit) {
    std::string log;
    ASSERT_TRUE(node::testing::capturing(
        log, [&] { return node::testing::run(change_chain(node, std::move(edit), Relay::nobody())); }));
  };

  for (int h = 0; h < 12; ++h) {
    // The locks are taken inside this lambda and released when it returns, before apply changes
    // the chain.
    core::Block next = [&] {
      auto chain = node.chain->lock_shared_blocking();
      return block_on(chain->tip(), chain->difficulty, *node.ledger->lock_shared_blocking(), made);
    }();
    apply(extend_sync(next));
  }
  // A payment already in a block is added as pending too, and a fixed-sequence payment sits
  // alongside it.
  put_in_mempool(node, made.front());
  put_in_mempool(node, tx_at(keys[0], keys[1].public_key, 5, 1, 999, node::testing::steady_time(6)));
  expect_scan_answers(served, ids);

  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE("reorganisation " + std::to_string(round));
    std::optional<core::Branch> branch;
    std::vector<Transaction> removed_txs;
    {
      auto chain = node.chain->lock_shared_blocking();
      auto ledger = node.ledger->lock_shared_blocking();
      // The fork lies one to four blocks below the tip, and the payments of the blocks above it
      // are collected for the branch to carry.
      uint64_t fork = chain->height - 1 - rng() % 4;
      for (const Block& block : chain->blocks_range(fork + 1, chain->height)) {
        removed_txs.insert(removed_txs.end(), block.transactions.begin(), block.transactions.end());
      }
      branch = core::branch_from(*chain, *ledger, fork);
      // The branch gets one or two more blocks than the part of the chain it replaces.
      for (uint64_t n = chain->height - fork + 1 + rng() % 2; n > 0; --n) {
        // The first new block builds on the fork block itself, and each later one on the branch's
        // newest block.
        core::Block tip = branch->blocks().empty() ? *chain->block_at(fork) : branch->blocks().back();
        core::Block next = block_on(tip, branch->difficulty(), branch->ledger(), removed_txs);
        // Each block is checked under the sync rule against the branch's own ledger and
        // difficulty.
        core::BlockVerdict<void> extended = branch->extend(next, core::TxRule::Sync);
        ASSERT_TRUE(extended) << extended.error().reason;
      }
    }
    // The branch is adopted only after the scope above has released the chain and ledger locks.
    apply(node::testing::adopt_branch(std::move(*branch)));
    expect_scan_answers(served, ids);
  }
}

// ---- Long chains, written straight into the store ----

// A node on a chain of `blocks` blocks, genesis included, whose block at
// height h carries the reward h; `missing` heights are left out.
struct LongChain {
  ScratchDir scratch;
  std::vector<Block> blocks;
  std::optional<ServedNode> served;

  // Every block is mined by test_key(1) at time T0 + h with reward h, so a point's height, time
  // and reward can all be checked against h.
  LongChain(uint64_t count, std::set<uint64_t> missing = {}) {
    Block previous = core::genesis_block();
    std::vector<Block> stored;
    for (uint64_t h = 1; h < count; ++h) {
      previous = core::testing::raw_block_on(previous, test_key(1).public_key, {}, T0 + h, h);
      if (!missing.contains(h)) stored.push_back(previous);
    }
    // When the tip itself is among the missing heights, it is stored anyway so the chain still
    // ends at count - 1.
    if (!stored.empty() && stored.back().index != count - 1) stored.push_back(previous);  // the tip stays
    std::filesystem::create_directories(scratch / "data");
    core::testing::write_raw_chain(scratch / "data" / "chain.db", stored);
    served.emplace(scratch / "data");
  }
  std::vector<SupplyPoint> curve() const {
    return decode<std::vector<SupplyPoint>>(served->exchange(get("/api/v1/supply/history")).body());
  }
};

// Chains of up to 999 blocks list every height. 1000 blocks list every second height and 1501
// every third. Missing heights are left out.
TEST(SupplyCurveTest, EveryHeightUpTo999BlocksThenEveryStepth) {
  const struct {
    uint64_t blocks;
    std::set<uint64_t> missing;
    std::vector<uint64_t> heights;  // after genesis
  } cases[] = {
      {2, {}, {1}},
      {10, {5}, {1, 2, 3, 4, 6, 7, 8, 9}},
      {999,
       {},
       [] {
         std::vector<uint64_t> all;
         for (uint64_t h = 1; h <= 998; ++h) all.push_back(h);
         return all;
       }()},
      {1000,
       {},
       [] {
         std::vector<uint64_t> odd;
         for (uint64_t h = 1; h <= 999; h += 2) odd.push_back(h);
         return odd;
       }()},
      {1501,
       {},
       [] {
         std::vector<uint64_t> third;
         for (uint64_t h = 1; h <= 1500; h += 3) third.push_back(h);
         return third;
       }()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.blocks) + " blocks");
    LongChain chain(c.blocks, c.missing);
    std::vector<SupplyPoint> curve = chain.curve();
    ASSERT_EQ(curve.size(), c.heights.size() + 1);
    EXPECT_EQ(curve[0], (SupplyPoint{0, core::genesis_block().timestamp, 0, core::PREMINE_BALANCE}));
    // Only listed rewards are summed, so with height 5 missing the point at 6 is premine + 1 + 2 +
    // 3 + 4 + 6.
    uint64_t sum = core::PREMINE_BALANCE;
    for (size_t i = 0; i < c.heights.size(); ++i) {
      uint64_t h = c.heights[i];
      sum += h;  // the listed rewards only
      EXPECT_EQ(curve[i + 1], (SupplyPoint{h, T0 + h, h, sum})) << "point " << i + 1;
    }
  }
}

TEST(LongChainTest, AccountPagesHoldAtMost200) {
  ScratchDir scratch;
  Block previous = core::genesis_block();
  std::vector<Block> blocks;
  for (uint64_t h = 1; h <= 205; ++h) {
    Hash32 miner{};
    // The height, written little-endian into an otherwise zero key, gives every block its own
    // miner and so its own account.
    core::store_u64_le(miner.data(), h);  // a key of its own for every block
    previous = core::testing::raw_block_on(previous, miner, {}, T0 + h, core::BLOCK_REWARD + h);
    blocks.push_back(previous);
  }
  std::filesystem::create_directories(scratch / "data");
  core::testing::write_raw_chain(scratch / "data" / "chain.db", blocks);
  ServedNode served(scratch / "data");
  auto page = decode<AccountsResponse>(served.exchange(get("/api/v1/accounts?limit=1000")).body());
  // 205 miners and the premine give 206 accounts.
  EXPECT_EQ(page.total, 206u);
  // A limit of 1000 is capped at 200.
  ASSERT_EQ(page.accounts.size(), 200u);
  EXPECT_EQ(page.accounts[0].pubkey, core::to_hex(core::PREMINE_KEY));
  for (size_t i = 1; i < page.accounts.size(); ++i) {
    // Position i holds the miner of height 206 - i, whose balance is BLOCK_REWARD + 206 - i; for
    // example, position 1 is height 205.
    EXPECT_EQ(page.accounts[i].balance, core::BLOCK_REWARD + 206 - i) << "largest balance first";
  }
  // Without a limit, a page holds 50 accounts.
  EXPECT_EQ(decode<AccountsResponse>(served.exchange(get("/api/v1/accounts")).body()).accounts.size(), 50u);
}

TEST(LongChainTest, BlockPagesHoldAtMost100) {
  LongChain chain(150);
  // A limit of 500 is capped at 100.
  auto page = decode<BlocksResponse>(chain.served->exchange(get("/api/v1/blocks?limit=500")).body());
  EXPECT_EQ(page.total, 150u);
  ASSERT_EQ(page.blocks.size(), 100u);
  // Pages are newest first, so the 100 blocks run from height 149 down to 50.
  EXPECT_EQ(page.blocks.front().index, 149u);
  EXPECT_EQ(page.blocks.back().index, 50u);
  // Without a limit, a page holds 20 blocks.
  EXPECT_EQ(decode<BlocksResponse>(chain.served->exchange(get("/api/v1/blocks")).body()).blocks.size(), 20u);
}

}  // namespace
}  // namespace olvek::node::rpc
