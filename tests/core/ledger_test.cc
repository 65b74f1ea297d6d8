/*
 * Checks the ledger's account rules and its file handling by driving Ledger against hand-built
 * account maps, blocks and a scratch chain. Small helpers make keys filled with one byte and
 * unsigned transactions between them. Each rule case copies the AccountMap first, so that a
 * refused or trial change can be shown to leave the map exactly as it was. The codec cases encode
 * maps and undos, then cut, pad or alter the bytes to find which forms decode. The file cases
 * share a scratch directory and chain through fixtures, and read each load's notices from one
 * captured sink, emptied with take() before the load being checked.
 */
#include "core/ledger.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <limits>
#include <thread>

#include "core/chain_testing.h"
#include "core/codec.h"
#include "core/failing_fsync.h"

namespace olvek::core {
namespace {

// Every ledger these tests load says its notices here.
testing::CapturedNotices ledger_notices;

using testing::same_accounts;
using testing::ScratchDir;

// The top of the uint64_t range, used to force the saturating need in the rule table and the
// wrapping sum in total_supply.
constexpr uint64_t kMax = std::numeric_limits<uint64_t>::max();

// A Hash32 with all 32 bytes set to n; it serves both as an account key and as a recognisable
// last_tx_hash value.
Hash32 key(uint8_t n) {
  Hash32 k;
  k.fill(n);
  return k;
}

// An unsigned transaction built from five fields; the ledger rules here read only these, and its
// hash() is what both accounts record as last_tx_hash.
Transaction tx(uint8_t from, uint8_t to, uint64_t amount, uint64_t fee, uint64_t sequence) {
  Transaction t;
  t.sender = key(from);
  t.recipient = key(to);
  t.amount = amount;
  t.fee = fee;
  t.sequence = sequence;
  return t;
}

// Reads the whole file as raw bytes; a path that cannot be opened yields an empty Bytes, which the
// map decoder then refuses.
Bytes read_bytes(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(in), {});
}

// Replaces the file at path with exactly these bytes, in binary mode so no byte is translated.
void write_bytes(const std::filesystem::path& path, const Bytes& bytes) {
  std::ofstream out(path, std::ios::binary);
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

// Both transaction rules over one table: the sender (key 1) starts with the
// given account or none, the recipient is key 2.
TEST(LedgerTest, TransactionRules) {
  // One row of the table: sender empty means key 1 has no account; error set means the call must
  // be refused, and the three expected numbers are checked only when it succeeds. Worked row
  // "spends all": balance 100 pays 60 plus fee 40, leaving 0 at sequence 5 and 60 at key 2. In
  // "need saturates", kMax plus fee 1 would overflow, so the need reported is kMax. "balance
  // before sequence" shows the balance is checked before the sequence gap.
  struct Case {
    const char* name;
    std::optional<AccountState> sender;
    Transaction t;
    TxRule rule;
    std::optional<OlvekError> error;
    uint64_t sender_balance, sender_sequence, recipient_balance;
  } cases[] = {
      {"unknown sender, nothing to pay", std::nullopt, tx(1, 2, 0, 0, 9), TxRule::Live,
       OlvekError::insufficient_balance(0, 0), 0, 0, 0},
      {"unknown sender under sync", std::nullopt, tx(1, 2, 0, 0, 9), TxRule::Sync, std::nullopt, 0, 9, 0},
      {"need saturates", AccountState{kMax - 1, 0, {}}, tx(1, 2, kMax, 1, 1), TxRule::Live,
       OlvekError::insufficient_balance(kMax - 1, kMax), 0, 0, 0},
      {"spends all", AccountState{100, 4, {}}, tx(1, 2, 60, 40, 5), TxRule::Live, std::nullopt, 0, 5, 60},
      {"sequence gap", AccountState{100, 4, {}}, tx(1, 2, 60, 40, 7), TxRule::Live, OlvekError::invalid_sequence(5, 7),
       0, 0, 0},
      {"balance before sequence", AccountState{99, 4, {}}, tx(1, 2, 60, 40, 7), TxRule::Live,
       OlvekError::insufficient_balance(99, 100), 0, 0, 0},
      {"sync sets the sequence", AccountState{100, 4, {}}, tx(1, 2, 60, 40, 7), TxRule::Sync, std::nullopt, 0, 7, 60},
      {"sync checks the balance", AccountState{99, 4, {}}, tx(1, 2, 60, 40, 5), TxRule::Sync,
       OlvekError::insufficient_balance(99, 100), 0, 0, 0},
      {"self transfer costs the fee", AccountState{100, 0, {}}, tx(1, 1, 60, 3, 1), TxRule::Live, std::nullopt, 97, 1,
       97},
      {"self transfer under sync", AccountState{100, 0, {}}, tx(1, 1, 60, 3, 8), TxRule::Sync, std::nullopt, 97, 8, 97},
  };
  // Each row starts from a fresh ledger, so no row sees another row's accounts.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Ledger ledger;
    if (c.sender) ledger.accounts.set(key(1), *c.sender);
    const AccountMap before = ledger.accounts;
    // Only live rows run check_tx, which must refuse exactly when apply_tx does and must never
    // touch the map, even when it accepts.
    if (c.rule == TxRule::Live) {
      Result<void> trial = ledger.check_tx(c.t);
      EXPECT_EQ(trial.ok(), !c.error) << "the trial answers as the live rule";
      // The error is compared only when both sides agree it failed; a disagreement has already
      // been reported above.
      if (c.error && !trial.ok()) {
        EXPECT_EQ(trial.error(), *c.error);
      }
      EXPECT_EQ(ledger.accounts, before) << "the trial changes nothing";
    }
    // Sync rows go through apply_tx_ibd, which takes the transaction's own sequence instead of
    // requiring the next one, as the "sync sets the sequence" row shows: 4 becomes 7.
    Result<void> r = c.rule == TxRule::Live ? ledger.apply_tx(c.t) : ledger.apply_tx_ibd(c.t);
    if (c.error) {
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.error(), *c.error);
      // A refusal must leave no partial change: not the sender's debit, nor a created recipient.
      EXPECT_EQ(ledger.accounts, before) << "a refused transaction changes nothing";
      continue;
    }
    ASSERT_TRUE(r.ok()) << debug_string(r.error());
    const AccountState& sender = ledger.accounts.at(key(1));
    EXPECT_EQ(sender.balance, c.sender_balance);
    EXPECT_EQ(sender.sequence, c.sender_sequence);
    // Both sides of a transfer record this transaction's hash, including a recipient that did not
    // exist before.
    EXPECT_EQ(sender.last_tx_hash, c.t.hash());
    EXPECT_EQ(ledger.balance(c.t.recipient), c.recipient_balance);
    EXPECT_EQ(ledger.accounts.at(c.t.recipient).last_tx_hash, c.t.hash());
  }
}

// Sender 100 pays 60 with fee 40 to a recipient holding 5: the recipient ends at 65 and the supply
// is 65, so the 40 of fee went to no account. Only the sender's sequence moves; the recipient
// keeps 11.
TEST(LedgerTest, FeesAreBurnedAndRecipientSequenceUntouched) {
  Ledger ledger;
  ledger.accounts.set(key(1), {100, 4, {}});
  ledger.accounts.set(key(2), {5, 11, {}});
  ASSERT_TRUE(ledger.apply_tx(tx(1, 2, 60, 40, 5)).ok());
  EXPECT_EQ(ledger.total_supply(), 65u);
  EXPECT_EQ(ledger.accounts.at(key(2)).sequence, 11u);
}

// Applied under sync with sequence 7, the sender's sequence is 7; reverting sets it to 6, one
// below the transaction's sequence, not back to the earlier 4. The recipient, lowered to 10
// afterwards, loses 60 and ends at 0 instead of wrapping. The last hash stays this transaction's
// hash on both sides.
TEST(LedgerTest, RevertUndoesEitherRuleAndKeepsLastHash) {
  Ledger ledger;
  ledger.accounts.set(key(1), {100, 4, {}});
  Transaction t = tx(1, 2, 60, 40, 7);
  ASSERT_TRUE(ledger.apply_tx_ibd(t).ok());
  ledger.accounts.update(key(2), [](AccountState& recipient) { recipient.balance = 10; });  // spent on since
  ledger.revert_tx(t);
  EXPECT_EQ(ledger.accounts.at(key(1)).balance, 100u);
  EXPECT_EQ(ledger.accounts.at(key(1)).sequence, 6u);
  EXPECT_EQ(ledger.accounts.at(key(1)).last_tx_hash, t.hash());
  EXPECT_EQ(ledger.accounts.at(key(2)).balance, 0u);
  EXPECT_EQ(ledger.accounts.at(key(2)).last_tx_hash, t.hash());

  Ledger empty;
  // Reverting on an empty ledger creates both accounts: the sender gets amount plus fee back (5 +
  // 1 = 6), and its sequence 0 minus one is held at 0.
  empty.revert_tx(tx(3, 4, 5, 1, 0));  // creates both, sequence stays at 0
  EXPECT_EQ(empty.accounts.at(key(3)).balance, 6u);
  EXPECT_EQ(empty.accounts.at(key(3)).sequence, 0u);
  EXPECT_EQ(empty.accounts.at(key(4)).balance, 0u);
}

// A coinbase credits the reward and sets last_tx_hash to SHA3-256 over 48 bytes: the 32-byte miner
// key, the reward as 8 little-endian bytes, then the 8 letters "coinbase".
TEST(LedgerTest, Coinbase) {
  Ledger ledger;
  ledger.apply_coinbase(key(7), 15850000);
  std::array<uint8_t, 48> input{};
  std::memcpy(input.data(), key(7).data(), 32);
  store_u64_le(input.data() + 32, 15850000);
  std::memcpy(input.data() + 40, "coinbase", 8);
  AccountState expected{15850000, 0, sha3_256(input)};
  EXPECT_EQ(ledger.get_account(key(7)), expected);
  // Reverting the coinbase removes the balance but keeps the account and its hash; a second revert
  // larger than the balance floors it at 0.
  ledger.revert_coinbase(key(7), 15850000);
  expected.balance = 0;
  EXPECT_EQ(ledger.get_account(key(7)), expected);
  ledger.revert_coinbase(key(7), 1);
  EXPECT_EQ(ledger.balance(key(7)), 0u);
}

// Queries for an unknown key answer 0 or empty without adding an account, so the premine still
// holds its single account.
TEST(LedgerTest, LookupsCreateNothing) {
  Ledger ledger = Ledger::premine();
  EXPECT_EQ(ledger.balance(key(9)), 0u);
  EXPECT_FALSE(ledger.get_account(key(9)));
  EXPECT_EQ(ledger.accounts.size(), 1u);
  EXPECT_EQ(ledger.total_supply(), 20000000000000u);
  EXPECT_EQ(Ledger().total_supply(), 0u);
  Ledger wrapping;
  wrapping.accounts.set(key(1), {kMax, 0, {}});
  wrapping.accounts.set(key(2), {2, 0, {}});
  // The supply sum wraps modulo 2^64: kMax + 2 gives 1.
  EXPECT_EQ(wrapping.total_supply(), 1u);
}

// The third transaction's sequence 9 should be 3, so the block is refused at zero-based position
// 2, and the miner's reward and the first two transfers are all undone. With that transaction
// removed, the supply is 100 plus the reward minus the two burned fees of 1, and roll_back with
// the filled undo restores the starting map.
TEST(LedgerTest, BlockEffectsFailWhole) {
  Ledger ledger;
  ledger.accounts.set(key(1), {100, 0, {}});
  Block block;
  block.miner = key(5);
  block.reward = 15850000;
  block.transactions = {tx(1, 2, 10, 1, 1), tx(1, 3, 10, 1, 2), tx(1, 3, 10, 1, 9)};
  const AccountMap before = ledger.accounts;
  LedgerUndo undo;
  Expected<void, TxApplyFailure> applied = ledger.apply_block_effects(block, TxRule::Live, undo);
  ASSERT_FALSE(applied);
  EXPECT_EQ(applied.error().position, 2u);
  EXPECT_EQ(applied.error().error, OlvekError::invalid_sequence(3, 9));
  EXPECT_EQ(ledger.accounts, before) << "neither the reward nor the earlier transactions stay";

  block.transactions.pop_back();
  ASSERT_TRUE(ledger.apply_block_effects(block, TxRule::Live, undo));
  EXPECT_EQ(ledger.total_supply(), 100 + 15850000 - 2u);
  ledger.roll_back(undo);
  EXPECT_EQ(ledger.accounts, before);
}

// A block mined by key 5 that carries `txs`.
Block block_of(std::vector<Transaction> txs) {
  // Fixed miner key 5 and reward, so only the transaction list varies between blocks.
  Block block;
  block.miner = key(5);
  block.reward = 15850000;
  block.transactions = std::move(txs);
  return block;
}

// A block's undo in its stored form: each account once, with the state it
// had before the block's first change; rolled back, the decoded form gives
// what the whole undo gives. Forms cut short, with a flag other than 0 or
// 1, or with bytes after them are refused.
TEST(LedgerUndoTest, FormRollsBackAsTheWholeUndo) {
  // Key 1 starts with a non-zero hash so that its restored state is distinguishable from a new
  // account's.
  Ledger ledger;
  ledger.accounts.set(key(1), {100, 0, key(9)});
  const Block block = block_of({tx(1, 2, 10, 1, 1), tx(1, 2, 10, 1, 2), tx(2, 1, 5, 0, 1)});
  const AccountMap before = ledger.accounts;
  LedgerUndo undo;
  ASSERT_TRUE(ledger.apply_block_effects(block, TxRule::Live, undo));
  // Seven changes recorded: the reward, then two accounts for each of three transactions, with
  // keys 1 and 2 repeated.
  ASSERT_EQ(undo.prior.size(), 7u);

  const Bytes form = encode_undo(undo);
  // An 8-byte count, then per account 32 key bytes and a 1-byte flag (33 each), plus a 48-byte
  // state only for key 1, the one account that existed before the block.
  EXPECT_EQ(form.size(), 8 + 3 * 33 + 48u) << "three accounts, one of them there before";
  Result<LedgerUndo> decoded = decode_undo(form);
  ASSERT_TRUE(decoded.ok());
  EXPECT_EQ(decoded->prior.size(), 3u);
  ledger.roll_back(*decoded);
  EXPECT_EQ(ledger.accounts, before);
  // An empty undo encodes as a count of zero alone.
  EXPECT_EQ(encode_undo(LedgerUndo{}), Bytes(8, 0));

  Bytes flagged = form;
  // Offset 8 + 32 is the first entry's flag byte, right after its key.
  flagged[8 + 32] = 2;
  Bytes trailing = form;
  trailing.push_back(0);
  Bytes counted = form;
  // A count of kMax claims far more entries than the bytes hold, and must be refused.
  store_u64_le(counted.data(), kMax);
  struct Case {
    const char* name;
    Bytes bytes;
  } refused[] = {{"a flag of 2", flagged}, {"a byte after it", trailing}, {"a count beyond its bytes", counted}};
  for (const Case& c : refused) {
    SCOPED_TRACE(c.name);
    EXPECT_FALSE(decode_undo(c.bytes).ok());
  }
  // Every strict prefix of a valid form, down to zero bytes, is refused.
  for (size_t len = 0; len < form.size(); ++len) EXPECT_FALSE(decode_undo(ByteView(form).first(len)).ok()) << len;
}

TEST(LedgerMapTest, Form) {
  AccountMap three;
  // Each state differs in balance, sequence and hash, so a field swapped in the codec shows up.
  for (uint8_t i = 1; i <= 3; ++i) three.set(key(i), {i * 1000ULL, i, key(i + 10)});
  Bytes bytes = encode_ledger_map(three);
  // 8 count bytes plus 3 entries of 80 (32 key, 8 balance, 8 sequence, 32 hash); the capacity
  // check shows the encoder reserves the exact size up front.
  EXPECT_EQ(bytes.size(), 248u);
  EXPECT_EQ(bytes.capacity(), 248u);
  EXPECT_EQ(load_u64_le(bytes.data()), 3u);
  auto back = decode_ledger_map(bytes);
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(*back, three);
  EXPECT_EQ(encode_ledger_map({}), Bytes(8, 0));

  Bytes one_entry = encode_ledger_map({{key(1), {5, 6, key(7)}}});
  ASSERT_EQ(one_entry.size(), 88u);
  // Layout of one entry: key at offset 8, balance at 40, sequence at 48, hash from 56 to 88.
  EXPECT_EQ(one_entry[8], 1);
  EXPECT_EQ(load_u64_le(&one_entry[40]), 5u);
  EXPECT_EQ(load_u64_le(&one_entry[48]), 6u);
  EXPECT_EQ(one_entry[56], 7);

  Bytes state;
  AccountState{5, 6, key(7)}.encode_binary(state);
  // The state's own encoding is the last 48 bytes of the map entry, and decoding it consumes all
  // of them.
  EXPECT_EQ(state, Bytes(one_entry.begin() + 40, one_entry.end()));
  ByteCursor cursor(state);
  EXPECT_EQ(AccountState::decode_binary(cursor).value(), (AccountState{5, 6, key(7)}));
  EXPECT_EQ(cursor.remaining(), 0u);

  Bytes trailing = one_entry;
  trailing.insert(trailing.end(), {9, 9, 9});
  // Unlike an undo, a map decodes with bytes after its entries; the ledger file relies on this to
  // carry the tip after the map.
  EXPECT_TRUE(decode_ledger_map(trailing).ok());
}

TEST(LedgerMapTest, Refusals) {
  Bytes one = encode_ledger_map({{key(1), {5, 6, key(7)}}});
  // A count of 2 with one entry, and counts far beyond the buffer, must all be refused.
  for (uint64_t count : {uint64_t{2}, uint64_t{1000000}, kMax}) {
    Bytes hostile = one;
    store_u64_le(hostile.data(), count);
    EXPECT_FALSE(decode_ledger_map(hostile).ok()) << count;
  }
  for (size_t len = 0; len < one.size(); ++len) {
    EXPECT_FALSE(decode_ledger_map(ByteView(one).first(len)).ok()) << len;
  }
}

// Two entries for one key decode to one account holding the later state.
TEST(LedgerMapTest, RepeatedKeyKeepsLaterState) {
  Bytes bytes = encode_ledger_map({{key(1), {5, 6, key(7)}}});
  Bytes second = encode_ledger_map({{key(1), {8, 9, key(3)}}});
  bytes.insert(bytes.end(), second.begin() + 8, second.end());
  store_u64_le(bytes.data(), 2);
  auto back = decode_ledger_map(bytes);
  ASSERT_TRUE(back.ok());
  ASSERT_EQ(back->size(), 1u);
  EXPECT_EQ(back->at(key(1)), (AccountState{8, 9, key(3)}));
}

// Each case gets a fresh scratch directory with ledger.bin as the ledger path and a chain database
// beside it.
class LedgerFileTest : public ::testing::Test {
 protected:
  ScratchDir dir;
  std::filesystem::path path = dir / "ledger.bin";
  Blockchain chain = testing::open_test_chain(dir / "chain.db");
};

// With no file at all, the premine is used with no notice, written as the 88-byte map plus 48
// bytes of tip, and the temporary file is gone afterwards.
TEST_F(LedgerFileTest, NothingToLoadGivesThePremineSilently) {
  ledger_notices.take();
  Ledger ledger = Ledger::load_or_create_testnet(path, chain, ledger_notices.sink());
  EXPECT_EQ(ledger_notices.take(), "");
  EXPECT_TRUE(same_accounts(ledger, Ledger::premine()));
  Bytes file = read_bytes(path);
  // The map (8 + 80 bytes), then the block the state belongs to.
  ASSERT_EQ(file.size(), 88u + 48u);
  auto map = decode_ledger_map(file);
  ASSERT_TRUE(map.ok());
  EXPECT_EQ(*map, Ledger::premine().accounts);
  EXPECT_FALSE(std::filesystem::exists(dir / "ledger.bin.tmp"));
}

TEST_F(LedgerFileTest, SaveAndLoadRoundTrip) {
  Ledger ledger = Ledger::premine();
  // The premine plus 49 more keys gives the 50 accounts named in the load notice.
  for (uint8_t i = 1; i < 50; ++i) ledger.accounts.set(key(i), {i * 7ULL, i, key(i)});
  ledger.tip = LedgerTip{0, chain.tip().hash};
  ASSERT_TRUE(ledger.save(path));
  ledger_notices.take();
  Ledger loaded = Ledger::load_or_create_testnet(path, chain, ledger_notices.sink());
  EXPECT_EQ(ledger_notices.take(), "[LEDGER] Loaded from ledger.bin — 50 accounts\n");
  EXPECT_TRUE(same_accounts(loaded, ledger));
  EXPECT_EQ(loaded.tip, ledger.tip);
}

// A file that cannot be used is never silently replaced.
TEST_F(LedgerFileTest, UnusableFileIsKeptAside) {
  // Three ways a file fails: too short to hold the count, a count of 2 over one entry, and a
  // directory where the file should be.
  struct Case {
    const char* name;
    bool directory;
    Bytes content;
  } cases[] = {
      {"seven bytes", false, Bytes(7, 1)},
      {"count beyond the entries", false,
       [] {
         Bytes b = encode_ledger_map({{key(1), {}}});
         store_u64_le(b.data(), 2);
         return b;
       }()},
      {"unreadable", true, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Clearing both paths keeps one case's kept-aside file from being mistaken for the next one's.
    std::filesystem::remove_all(dir / "ledger.bin.corrupt");
    std::filesystem::remove_all(path);
    if (c.directory) {
      std::filesystem::create_directory(path);
    } else {
      write_bytes(path, c.content);
    }
    ledger_notices.take();
    Ledger ledger = Ledger::load_or_create_testnet(path, chain, ledger_notices.sink());
    std::string err = ledger_notices.take();
    EXPECT_NE(err.find("kept aside as ledger.bin.corrupt"), std::string::npos) << err;
    EXPECT_TRUE(same_accounts(ledger, Ledger::premine()));
    EXPECT_TRUE(std::filesystem::exists(dir / "ledger.bin.corrupt"));
    if (!c.directory) {
      // The unusable bytes are moved aside intact, and a fresh, decodable premine file takes the
      // original path.
      EXPECT_EQ(read_bytes(dir / "ledger.bin.corrupt"), c.content);
    }
    EXPECT_TRUE(decode_ledger_map(read_bytes(path)).ok());
  }
}

// A second unusable file finds the first one still kept aside.
TEST_F(LedgerFileTest, EachUnusableFileIsKeptAsideOnItsOwn) {
  // Three failed loads in a row must take three names, each one a suffix higher, without
  // overwriting the earlier ones.
  const Bytes contents[] = {Bytes(7, 1), Bytes(9, 2), Bytes(3, 3)};
  const char* names[] = {"ledger.bin.corrupt", "ledger.bin.corrupt.1", "ledger.bin.corrupt.2"};
  for (size_t i = 0; i < std::size(contents); ++i) {
    SCOPED_TRACE(names[i]);
    write_bytes(path, contents[i]);
    ledger_notices.take();
    (void)Ledger::load_or_create_testnet(path, chain, ledger_notices.sink());
    std::string err = ledger_notices.take();
    EXPECT_NE(err.find(std::string("; kept aside as ") + names[i] + "\n"), std::string::npos) << err;
  }
  for (size_t i = 0; i < std::size(contents); ++i) EXPECT_EQ(read_bytes(dir / names[i]), contents[i]) << names[i];
}

// The read-only load falls back to the premine but neither moves the bad file aside nor rewrites
// it, and creates no file when there is none.
TEST_F(LedgerFileTest, ReadOnlyLoadWritesNothing) {
  write_bytes(path, Bytes(7, 1));
  ledger_notices.take();
  Ledger ledger = Ledger::load_read_only(path, chain, ledger_notices.sink());
  ledger_notices.take();
  EXPECT_TRUE(same_accounts(ledger, Ledger::premine()));
  EXPECT_EQ(read_bytes(path), Bytes(7, 1));
  EXPECT_FALSE(std::filesystem::exists(dir / "ledger.bin.corrupt"));
  std::filesystem::remove(path);
  (void)Ledger::load_read_only(path, chain, ledger_notices.sink());
  EXPECT_FALSE(std::filesystem::exists(path));
}

// Saves from several threads at once: each file on disk is one whole save.
TEST_F(LedgerFileTest, ConcurrentSavesNeverMix) {
  // Four maps of 2000 accounts each, told apart by their balances t, so that any mix of two saves
  // differs from all four.
  std::vector<Ledger> ledgers(4);
  for (size_t t = 0; t < ledgers.size(); ++t) {
    for (uint32_t i = 0; i < 2000; ++i) {
      Hash32 k{};
      store_u64_le(k.data(), i);
      ledgers[t].accounts.set(k, {t, i, {}});
    }
  }
  std::vector<std::thread> threads;
  for (const Ledger& ledger : ledgers) {
    threads.emplace_back([&] {
      // Twenty saves per thread, all to the same path, race on the temporary file and the rename.
      for (int round = 0; round < 20; ++round) EXPECT_TRUE(ledger.save(path));
    });
  }
  for (std::thread& t : threads) t.join();
  auto map = decode_ledger_map(read_bytes(path));
  ASSERT_TRUE(map.ok());
  bool matches_one = false;
  // The final file must equal one ledger's map exactly, not a blend of several.
  for (const Ledger& ledger : ledgers) matches_one |= *map == ledger.accounts;
  EXPECT_TRUE(matches_one);
}

TEST_F(LedgerFileTest, SaveFailuresNameTheirStep) {
  // A directory at the temporary path makes its creation fail with EISDIR; the error text names
  // the step and the OS code, and the target is never created.
  std::filesystem::create_directory(dir / "ledger.bin.tmp");  // the temporary file cannot be created
  IoResult<void> saved = Ledger::premine().save(path);
  ASSERT_FALSE(saved);
  EXPECT_EQ(saved.error().text, "Failed to write ledger tmp: Is a directory (os error 21)");
  EXPECT_EQ(saved.error().os_code, EISDIR);
  EXPECT_FALSE(std::filesystem::exists(path));
  // The same ledger saves once the way is clear.
  std::filesystem::remove(dir / "ledger.bin.tmp");
  EXPECT_TRUE(Ledger::premine().save(path));
  EXPECT_TRUE(std::filesystem::exists(path));
}

// After the rename the new file is in place; only its durability is in doubt.
TEST_F(LedgerFileTest, AFailedDirectorySyncIsNotAFailedRename) {
  // While it is in scope, the directory sync fails with an input/output error, so the save reports
  // a failure although the renamed file already holds the full map.
  testing::FailingDirectorySync failing;
  IoResult<void> synced = Ledger::premine().save(path);
  ASSERT_FALSE(synced);
  EXPECT_EQ(synced.error().text, "Failed to sync ledger directory: Input/output error (os error 5)");
  auto saved = decode_ledger_map(read_bytes(path));
  ASSERT_TRUE(saved.ok());
  EXPECT_EQ(*saved, Ledger::premine().accounts);
}

TEST_F(LedgerFileTest, LegacyFileMigratesOnce) {
  const std::string good = to_hex(key(0xab));
  std::string upper = to_hex(key(0xcd));
  for (char& c : upper) c = static_cast<char>(std::toupper(c));
  // Legacy JSON: an object-form entry with an unknown, nested "note" field, an uppercase-hex key
  // in array form [balance, sequence, hash], and keys of 63 and 62 hex digits; only the first two
  // become accounts.
  std::ofstream(dir / "ledger.json")
      << "{\"" << good << "\":{\"sequence\":3,\"balance\":500,\"note\":{\"deep\":[1,[2]]},\"last_tx_hash\":"
      << "[1,2,3,4,5,6,7,8,9,10,11,12,13,14,15,16,17,18,19,20,21,22,23,24,25,26,27,28,29,30,31,32]},"
      << "\"" << upper << "\":[7,1,[0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0]],"
      << "\"" << good.substr(0, 63) << "\":[1,1,[0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0]],"
      << "\"" << good.substr(0, 62) << "\":[1,1,[0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0]]}";
  ledger_notices.take();
  Ledger ledger = Ledger::load_or_create_testnet(path, chain, ledger_notices.sink());
  EXPECT_EQ(ledger_notices.take(),
            "[LEDGER] Migrating ledger.json → ledger.bin…\n[LEDGER] Migration complete — 2 accounts\n");
  // A migrated file gives the accounts as they stand, with no premine added.
  ASSERT_EQ(ledger.accounts.size(), 2u) << "no premine is added";
  Hash32 hash;
  for (uint8_t i = 0; i < 32; ++i) hash[i] = i + 1;
  EXPECT_EQ(ledger.get_account(key(0xab)), (AccountState{500, 3, hash}));
  EXPECT_EQ(ledger.get_account(key(0xcd)), (AccountState{7, 1, {}}));
  auto saved = decode_ledger_map(read_bytes(path));
  ASSERT_TRUE(saved.ok());
  EXPECT_EQ(*saved, ledger.accounts);
  // The old JSON file is left where it is; the second load reads ledger.bin and does not migrate
  // again.
  EXPECT_TRUE(std::filesystem::exists(dir / "ledger.json"));

  ledger_notices.take();
  (void)Ledger::load_or_create_testnet(path, chain, ledger_notices.sink());
  EXPECT_EQ(ledger_notices.take(), "[LEDGER] Loaded from ledger.bin — 2 accounts\n");
}

TEST_F(LedgerFileTest, LegacyFileThatDoesNotReadIsPassedOver) {
  const std::string zeros = "[0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0]";
  const std::string k = "\"" + to_hex(key(1)) + "\"";
  // Each text fails the whole migration: an unclosed object, text after it, a missing hash, a
  // repeated field, a 2-byte hash, a balance of 2^64, a malformed entry, and invalid UTF-8 inside
  // a skipped value.
  for (std::string text :
       {std::string("{"), "{" + k + ":[1,2," + zeros + "]} x", "{" + k + ":{\"balance\":1,\"sequence\":2}}",
        "{" + k + ":{\"balance\":1,\"balance\":1,\"sequence\":2,\"last_tx_hash\":" + zeros + "}}",
        "{" + k + ":[1,2,[0,0]]}", "{" + k + ":[18446744073709551616,2," + zeros + "]}", std::string("{\"zz\":[1,2]}"),
        // Not text: a byte that is no UTF-8, in a value the reader would skip.
        "{" + k + ":{\"balance\":1,\"note\":\"\xff\",\"sequence\":2,\"last_tx_hash\":" + zeros + "}}"}) {
    SCOPED_TRACE(text);
    std::filesystem::remove(path);
    std::ofstream(dir / "ledger.json") << text;
    ledger_notices.take();
    Ledger ledger = Ledger::load_or_create_testnet(path, chain, ledger_notices.sink());
    // Only the start notice appears; with no completion, the ledger falls back to the premine.
    EXPECT_EQ(ledger_notices.take(), "[LEDGER] Migrating ledger.json → ledger.bin…\n");
    EXPECT_TRUE(same_accounts(ledger, Ledger::premine()));
  }
}

// A chain whose blocks move coins between three keys.
class LedgerChainTest : public LedgerFileTest {
 protected:
  // Each block has the miner send 300 with fee 2 to alice once it holds over 1000, and alice send
  // 50 with fee 1 back once she holds over 100; sequences are raised before signing, and live is
  // kept in step with each block added.
  void grow(int blocks) {
    for (int i = 0; i < blocks; ++i) {
      std::vector<Transaction> txs;
      if (live.balance(miner.public_key) > 1000) {
        txs.push_back(testing::signed_tx(miner, alice.public_key, 300, 2, ++miner_sequence));
      }
      if (live.balance(alice.public_key) > 100) {
        txs.push_back(testing::signed_tx(alice, miner.public_key, 50, 1, ++alice_sequence));
      }
      testing::extend(chain, live, miner.public_key, std::move(txs));
    }
  }

  SigningKey miner = testing::test_key(1);
  SigningKey alice = testing::test_key(2);
  uint64_t miner_sequence = 0, alice_sequence = 0;
  Ledger live = Ledger::premine();
};

TEST_F(LedgerChainTest, RebuildReplaysTransactions) {
  grow(4);
  // Replaying all four blocks must give the same accounts and tip as the ledger that followed them
  // block by block.
  Ledger rebuilt = Ledger::rebuild_from_chain(chain);
  EXPECT_TRUE(same_accounts(rebuilt, live));
  EXPECT_EQ(rebuilt.accounts.at(alice.public_key).sequence, 2u);
  EXPECT_EQ(rebuilt.tip, live.tip);

  ledger_notices.take();
  Ledger loaded = Ledger::load_or_create_testnet(path, chain, ledger_notices.sink());
  // With no file, the load rebuilds from the chain and saves what it rebuilt.
  EXPECT_EQ(ledger_notices.take(), "[LEDGER] Rebuilding from 4 blocks…\n[LEDGER] Rebuild complete — 3 accounts\n");
  EXPECT_TRUE(same_accounts(loaded, live));
  auto saved = decode_ledger_map(read_bytes(path));
  ASSERT_TRUE(saved.ok());
  EXPECT_EQ(*saved, live.accounts);
}

// A file saved before the chain moved on (the process stopped between a
// block write and the next save) is brought up to the chain when loaded.
TEST_F(LedgerChainTest, FileBehindTheChainCatchesUp) {
  // The file is saved at height 2 while the chain grows to 5; the load must replay the three
  // missing blocks, and the next load finds nothing left to do.
  grow(2);
  ASSERT_TRUE(live.save(path));
  grow(3);
  ledger_notices.take();
  Ledger loaded = Ledger::load_or_create_testnet(path, chain, ledger_notices.sink());
  std::string err = ledger_notices.take();
  EXPECT_NE(err.find("ledger.bin is at height 2, the chain at 5"), std::string::npos) << err;
  EXPECT_TRUE(same_accounts(loaded, live));
  EXPECT_EQ(loaded.tip, live.tip);
  ledger_notices.take();
  Ledger again = Ledger::load_or_create_testnet(path, chain, ledger_notices.sink());
  EXPECT_EQ(ledger_notices.take(), "[LEDGER] Loaded from ledger.bin — 3 accounts\n");
  EXPECT_TRUE(same_accounts(again, live));
}

TEST_F(LedgerChainTest, FileFromAnotherBranchIsRebuilt) {
  grow(3);
  ASSERT_TRUE(live.save(path));
  // After the chain falls back to height 1, the miner's sequence is taken from the reverted ledger
  // and alice's restarts at 0, since her account came from block 2, so that the new branch's
  // transactions are accepted.
  ASSERT_TRUE(testing::revert_to_height(chain, 1, live).ok());
  miner_sequence = live.accounts.at(miner.public_key).sequence;
  ASSERT_FALSE(live.get_account(alice.public_key)) << "created by block 2, reverted";
  alice_sequence = 0;
  grow(3);
  ledger_notices.take();
  Ledger loaded = Ledger::load_or_create_testnet(path, chain, ledger_notices.sink());
  std::string err = ledger_notices.take();
  // The saved tip lies on the abandoned branch, so the file is rebuilt from the chain rather than
  // caught up.
  EXPECT_NE(err.find("does not match the chain"), std::string::npos) << err;
  EXPECT_TRUE(same_accounts(loaded, Ledger::rebuild_from_chain(chain)));
  for (const Hash32& k : {miner.public_key, alice.public_key}) EXPECT_EQ(loaded.balance(k), live.balance(k));
}

// A file holding only the map (no chain position) is taken as it stands.
TEST_F(LedgerChainTest, PlainMapFileIsTakenAsItStands) {
  // A bare map carries no tip, so the load takes it as it stands and does not replay the chain's
  // two blocks onto it.
  grow(2);
  AccountMap odd = {{key(9), {123, 4, {}}}};
  write_bytes(path, encode_ledger_map(odd));
  ledger_notices.take();
  Ledger loaded = Ledger::load_or_create_testnet(path, chain, ledger_notices.sink());
  ledger_notices.take();
  EXPECT_EQ(loaded.accounts, odd);
  EXPECT_FALSE(loaded.tip);
}

}  // namespace
}  // namespace olvek::core
