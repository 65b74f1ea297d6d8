// The JSON forms of Transaction and Block: writer, the three readers and the
// path-tracking errors. Fields are plain bytes here; nothing is signed.
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "core/block.h"
#include "core/json.h"
#include "core/transaction.h"

namespace olvek::core {
namespace {

// Every byte array differs by seed and position, and the integers sit at their type's ends: amount
// near the u64 maximum, dede_steps at the u32 maximum, and data holding 0 and 255. Any narrowing
// of a number therefore shows in a round trip.
Transaction seeded_tx(uint8_t seed) {
  Transaction tx;
  tx.version = seed;
  for (size_t i = 0; i < 32; ++i) {
    tx.sender[i] = static_cast<uint8_t>(seed + i);
    tx.recipient[i] = static_cast<uint8_t>(255 - i - seed);
    tx.prev_tx_hash[i] = static_cast<uint8_t>(i * 7 + seed);
    tx.dede_proof[i] = static_cast<uint8_t>(i * 11 + seed);
  }
  for (size_t i = 0; i < 64; ++i) tx.signature[i] = static_cast<uint8_t>(i * 3 + seed);
  tx.amount = 18446744073709551615ull - seed;
  tx.fee = 5 + seed;
  tx.sequence = 7;
  tx.timestamp_ms = 1765700000000;
  tx.data = {0, 1, 255, seed};
  tx.dede_steps = 4294967295u;
  return tx;
}

// Transactions get seeds 1, 2, ... so no two are equal, and the nonce is the u64 maximum.
Block seeded_block(size_t tx_count) {
  Block b;
  b.index = 1200;
  b.timestamp = 1765700000123;
  b.nonce = 18446744073709551615ull;
  b.reward = 15850000;
  for (size_t i = 0; i < 32; ++i) {
    b.prev_hash[i] = static_cast<uint8_t>(i);
    b.miner[i] = static_cast<uint8_t>(200 + i);
    b.hash[i] = static_cast<uint8_t>(255 - i);
  }
  for (size_t i = 0; i < tx_count; ++i) b.transactions.push_back(seeded_tx(static_cast<uint8_t>(i + 1)));
  return b;
}

// "[v,v,...]" with n elements.
std::string repeated(size_t n, std::string_view v) {
  // For example, repeated(3, "2") is "[2,2,2]". repeated(32, "2") is 65 characters, so substr(0,
  // 64) removes just the closing bracket, which several rows rely on.
  std::string out = "[";
  for (size_t i = 0; i < n; ++i) {
    if (i > 0) out += ',';
    out += v;
  }
  return out + "]";
}

// A record's members as raw JSON texts, changed one at a time by the tests.
struct Doc {
  // Keys keep their quotes, so a test can add a malformed or marked key such as "\"sender\"|".
  std::vector<std::pair<std::string, std::string>> members;  // quoted key, value

  Doc& set(std::string_view key, std::string value) {
    // Every member with the key is changed; a key that is absent adds nothing.
    for (auto& [k, v] : members)
      if (k == "\"" + std::string(key) + "\"") v = std::move(value);
    return *this;
  }
  Doc& drop(std::string_view key) {
    // Removes every member with the key, so a key added twice leaves no copy.
    std::erase_if(members, [&](const auto& m) { return m.first == "\"" + std::string(key) + "\""; });
    return *this;
  }
  // The key as it stands in the text (quotes included).
  Doc& add(std::string raw_key, std::string value) {
    members.emplace_back(std::move(raw_key), std::move(value));
    return *this;
  }
  std::string object() const {
    std::string out = "{";
    // While only "{" is written the size is 1, so the first member gets no leading comma.
    for (const auto& [k, v] : members) out += (out.size() > 1 ? "," : "") + k + ":" + v;
    return out + "}";
  }
  std::string array() const {
    std::string out = "[";
    // Writes values only, in member order. This is the positional form the readers take instead of
    // an object, and dropping a member shortens the array.
    for (const auto& [k, v] : members) out += (out.size() > 1 ? "," : "") + v;
    return out + "]";
  }
};

Doc tx_doc() {
  // The twelve members in the writer's order, which also fixes each field's position in the array
  // form. Each byte array repeats one value, so any element can be checked.
  return Doc{{{"\"version\"", "1"},
              {"\"sender\"", repeated(32, "2")},
              {"\"recipient\"", repeated(32, "3")},
              {"\"amount\"", "100"},
              {"\"fee\"", "5"},
              {"\"sequence\"", "1"},
              {"\"timestamp_ms\"", "1765700000000"},
              {"\"prev_tx_hash\"", repeated(32, "4")},
              {"\"data\"", "[]"},
              {"\"dede_proof\"", repeated(32, "5")},
              {"\"dede_steps\"", "2000"},
              {"\"signature\"", repeated(64, "6")}}};
}

Doc block_doc(const std::vector<std::string>& txs) {
  // Transaction texts are joined as given, so one list can mix object and array forms or hold a
  // value that is no transaction.
  std::string list = "[";
  for (size_t i = 0; i < txs.size(); ++i) list += (i > 0 ? "," : "") + txs[i];
  return Doc{{{"\"index\"", "3"},
              {"\"prev_hash\"", repeated(32, "7")},
              {"\"timestamp\"", "1765700000000"},
              {"\"miner\"", repeated(32, "8")},
              {"\"nonce\"", "99"},
              {"\"hash\"", repeated(32, "9")},
              {"\"reward\"", "15850000"},
              {"\"transactions\"", list + "]"}}};
}

// A document with one "|" where the error stands; the expected text is the
// message, then the position of the mark (the column counts the bytes before it).
struct Refusal {
  std::string marked;
  std::string message;
};

std::pair<std::string, std::string> unmark(const Refusal& row) {
  // The column is the mark's byte offset, which equals the number of bytes before the error once
  // the mark is removed: "{}|" gives column 2, and "|" alone gives column 0.
  size_t mark = row.marked.find('|');
  EXPECT_NE(mark, std::string::npos) << row.marked;
  std::string input = row.marked;
  input.erase(mark, 1);
  return {input, row.message + " at line 1 column " + std::to_string(mark)};
}

template <class T>
std::string refusal(const Result<T>& result) {
  // A success becomes the text "accepted", so an input that should fail shows as a mismatched
  // string instead of calling error() on a success.
  return result.ok() ? "accepted" : result.error().text;
}

TEST(TransactionJsonTest, RoundTripKeepsEveryFieldAndByte) {
  for (uint8_t seed : {0, 1, 200}) {
    Transaction tx = seeded_tx(seed);
    std::string json;
    tx.serialize(json);
    EXPECT_EQ(json.find_first_of(" \n\t\r"), std::string::npos);
    // The string_view, bytes and path-tracking readers must each rebuild the same transaction from
    // the compact text.
    for (const Result<Transaction>& back :
         {Transaction::deserialize(std::string_view(json)), Transaction::deserialize(as_bytes(json)),
          Transaction::deserialize_with_path(as_bytes(json))}) {
      ASSERT_TRUE(back.ok()) << back.error().text;
      EXPECT_EQ(*back, tx);
    }
  }
}

TEST(TransactionJsonTest, WritesTheCompactFormInTableOrder) {
  Transaction tx;
  std::string json;
  tx.serialize(json);
  std::string zeros32 = repeated(32, "0");
  // Default fields pin the exact field order and show that zero integers, zero bytes and empty
  // data are written as 0, 0 and [].
  EXPECT_EQ(json, "{\"version\":0,\"sender\":" + zeros32 + ",\"recipient\":" + zeros32 +
                      ",\"amount\":0,\"fee\":0,\"sequence\":0,\"timestamp_ms\":0,\"prev_tx_hash\":" + zeros32 +
                      ",\"data\":[],\"dede_proof\":" + zeros32 +
                      ",\"dede_steps\":0,\"signature\":" + repeated(64, "0") + "}");

  std::string list;
  // A list is the single serializations joined by commas with no spaces; an empty list is "[]".
  serialize_transaction_list({}, list);
  EXPECT_EQ(list, "[]");
  list.clear();
  serialize_transaction_list({seeded_tx(1), seeded_tx(2)}, list);
  std::string a, b;
  seeded_tx(1).serialize(a);
  seeded_tx(2).serialize(b);
  EXPECT_EQ(list, "[" + a + "," + b + "]");
}

TEST(TransactionJsonTest, AcceptsEveryFormTheReaderAllows) {
  std::string spaced = tx_doc().object();
  // Every comma, those in arrays too, becomes " ,\n ". The search resumes four characters on, past
  // the inserted text, so the comma just placed is not found again.
  for (size_t at = spaced.find(','); at != std::string::npos; at = spaced.find(',', at + 4))
    spaced.replace(at, 1, " ,\n ");
  const Doc doc = tx_doc();
  std::vector<std::string> accepted = {
      tx_doc().object(),
      tx_doc().array(),
      " \r\n" + spaced + "\n\t",
      // Keys in another order, unknown keys with nested values, repeated.
      Doc{std::vector(doc.members.rbegin(), doc.members.rend())}
          .add("\"extra\"", R"({"a":[1,{"b":null}]})")
          .add("\"extra\"", R"({"sender":1})")
          .object(),
  };
  for (const std::string& json : accepted) {
    auto tx = Transaction::deserialize(std::string_view(json));
    ASSERT_TRUE(tx.ok()) << json << "\n" << tx.error().text;
    EXPECT_EQ(tx->version, 1);
    Hash32 twos;
    twos.fill(2);
    EXPECT_EQ(tx->sender, twos);
    EXPECT_EQ(tx->fee, 5u);
    EXPECT_EQ(tx->dede_steps, 2000u);
    EXPECT_EQ(tx->signature[63], 6);
  }

  std::string limits = tx_doc()
                           .set("amount", "18446744073709551615")
                           .set("dede_steps", "4294967295")
                           .set("version", "255")
                           .set("sender", "[0," + repeated(30, "7").substr(1, 59) + ",255]")
                           .set("data", repeated(1000, "255"))
                           .object();
  auto tx = Transaction::deserialize(std::string_view(limits));
  ASSERT_TRUE(tx.ok()) << tx.error().text;
  EXPECT_EQ(tx->amount, 18446744073709551615ull);
  EXPECT_EQ(tx->dede_steps, 4294967295u);
  EXPECT_EQ(tx->version, 255);
  EXPECT_EQ(tx->sender[0], 0);
  EXPECT_EQ(tx->sender[31], 255);
  EXPECT_EQ(tx->data, Bytes(1000, 255));
}

TEST(TransactionJsonTest, RefusalsNameTheFaultAndItsPosition) {
  const std::string full = tx_doc().object();
  // Each mark shows where reading stopped. For a missing field it is after the whole document,
  // since that fault is known only when the object closes. For a duplicate it is right after the
  // key, before its value. For a wrong length it is after the closing bracket, and for a long
  // array after the surplus element. For a bad number it is after the number, and for a wrong
  // compound type at its opening bracket.
  const std::vector<Refusal> rows = {
      {tx_doc().drop("fee").object() + "|", "missing field `fee`"},
      {tx_doc().drop("data").drop("fee").object() + "|", "missing field `fee`"},
      {tx_doc().drop("fee").add("\"Fee\"", "5").object() + "|", "missing field `fee`"},
      {"{}|", "missing field `version`"},
      {tx_doc().add("\"sender\"|", repeated(32, "2")).object(), "duplicate field `sender`"},
      {tx_doc().add("\"sender\"|", "\"not even read\"").object(), "duplicate field `sender`"},
      {tx_doc().set("sender", repeated(31, "2") + "|").object(), "invalid length 31, expected an array of length 32"},
      {tx_doc().set("sender", repeated(32, "2").substr(0, 64) + ",2|]").object(), "trailing characters"},
      {tx_doc().set("signature", repeated(32, "6") + "|").object(),
       "invalid length 32, expected an array of length 64"},
      {tx_doc().set("signature", "[]|").object(), "invalid length 0, expected an array of length 64"},
      {tx_doc().set("recipient", "[256|," + repeated(31, "3").substr(1)).object(),
       "invalid value: integer `256`, expected u8"},
      {tx_doc().set("recipient", "[-1|," + repeated(31, "3").substr(1)).object(),
       "invalid value: integer `-1`, expected u8"},
      {tx_doc().set("recipient", "[1.5|," + repeated(31, "3").substr(1)).object(),
       "invalid type: floating point `1.5`, expected u8"},
      {tx_doc().set("version", "256|").object(), "invalid value: integer `256`, expected u8"},
      {tx_doc().set("dede_steps", "4294967296|").object(), "invalid value: integer `4294967296`, expected u32"},
      {tx_doc().set("amount", "18446744073709551616|").object(),
       "invalid type: floating point `18446744073709552000.0`, expected u64"},
      {tx_doc().set("fee", "5.0|").object(), "invalid type: floating point `5.0`, expected u64"},
      {tx_doc().set("fee", "5e0|").object(), "invalid type: floating point `5.0`, expected u64"},
      {tx_doc().set("fee", "\"5\"|").object(), "invalid type: string \"5\", expected u64"},
      {tx_doc().set("fee", "null|").object(), "invalid type: null, expected u64"},
      {tx_doc().set("fee", "false|").object(), "invalid type: boolean `false`, expected u64"},
      {tx_doc().set("fee", "|{}").object(), "invalid type: map, expected u64"},
      {tx_doc().set("sender", "\"0202\"|").object(), "invalid type: string \"0202\", expected an array of length 32"},
      {tx_doc().set("data", "\"x\"|").object(), "invalid type: string \"x\", expected a sequence"},
      {tx_doc().set("data", "[1,256|]").object(), "invalid value: integer `256`, expected u8"},
      {tx_doc().drop("signature").array() + "|", "invalid length 11, expected struct Transaction with 12 elements"},
      {"[]|", "invalid length 0, expected struct Transaction with 12 elements"},
      {tx_doc().array().substr(0, tx_doc().array().size() - 1) + ",1|]", "trailing characters"},
      {"\"abc\"|", "invalid type: string \"abc\", expected struct Transaction"},
      {"7|", "invalid type: integer `7`, expected struct Transaction"},
      {full + " x|", "trailing characters"},
      {full + "{|", "trailing characters"},
      {"{\"version\":1,\"sender\":[2,2|", "EOF while parsing a list"},
      {"{\"version\":1|", "EOF while parsing an object"},
      {"|", "EOF while parsing a value"},
  };
  // Both input forms must give the same text. With data and fee both missing, fee is named, the
  // earlier of the two in field order. "Fee" is a separate unknown key, because keys match
  // exactly. 2^64 is too large for an integer and is reported as floating point, and 5e0 counts as
  // floating point though its value is whole.
  for (const Refusal& row : rows) {
    auto [input, expected] = unmark(row);
    EXPECT_EQ(refusal(Transaction::deserialize(as_bytes(input))), expected) << input;
    EXPECT_EQ(refusal(Transaction::deserialize(std::string_view(input))), expected) << input;
  }
  // The error is a Serialization error carrying the reader's text.
  auto failed = Transaction::deserialize(std::string_view("{}"));
  // The kind is checked here because refusal() compares the text alone.
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().kind, OlvekError::Kind::Serialization);
}

TEST(BlockJsonTest, RoundTripKeepsEveryFieldAndByte) {
  for (size_t count : {0, 1, 3}) {
    Block block = seeded_block(count);
    std::string json;
    block.serialize(json);
    EXPECT_EQ(json.find_first_of(" \n\t\r"), std::string::npos);
    if (count == 0) {
      // The empty list is written, not left out, though the readers treat the field as optional.
      EXPECT_NE(json.find("\"transactions\":[]}"), std::string::npos);
    }
    for (const Result<Block>& back : {Block::deserialize(std::string_view(json)), Block::deserialize(as_bytes(json)),
                                      Block::deserialize_with_path(as_bytes(json))}) {
      ASSERT_TRUE(back.ok()) << back.error().text;
      EXPECT_EQ(*back, block);
    }
  }
  Block b;
  std::string json;
  b.serialize(json);
  std::string zeros32 = repeated(32, "0");
  EXPECT_EQ(json, "{\"index\":0,\"prev_hash\":" + zeros32 + ",\"timestamp\":0,\"miner\":" + zeros32 +
                      ",\"nonce\":0,\"hash\":" + zeros32 + ",\"reward\":0,\"transactions\":[]}");
}

TEST(BlockJsonTest, TransactionListIsTheOneOptionalField) {
  const std::string tx = tx_doc().object();
  // Each pair is a document and the transaction count it must give. Without the list the
  // positional form has seven elements, and list elements may be objects or arrays.
  const std::vector<std::pair<std::string, size_t>> accepted = {
      {block_doc({}).drop("transactions").object(), 0},
      {block_doc({}).drop("transactions").array(), 0},
      {block_doc({tx, tx_doc().array(), tx}).object(), 3},
      {block_doc({tx_doc().array()}).array(), 1},
  };
  for (const auto& [json, count] : accepted) {
    auto block = Block::deserialize(std::string_view(json));
    ASSERT_TRUE(block.ok()) << json << "\n" << block.error().text;
    EXPECT_EQ(block->transactions.size(), count);
    Hash32 nines;  // read unchanged, though no header hashes to it
    nines.fill(9);
    EXPECT_EQ(block->hash, nines);
    for (const Transaction& t : block->transactions) EXPECT_EQ(t.fee, 5u);
  }

  // Every other field stays required: six positional elements are reported against the full 8, and
  // nine give trailing characters. Errors inside a listed transaction read as they do at top
  // level.
  const std::vector<Refusal> rows = {
      {block_doc({}).drop("transactions").drop("reward").array() + "|",
       "invalid length 6, expected struct Block with 8 elements"},
      {block_doc({}).array().substr(0, block_doc({}).array().size() - 1) + ",1|]", "trailing characters"},
      {block_doc({}).drop("reward").object() + "|", "missing field `reward`"},
      {block_doc({}).set("transactions", "5|").object(), "invalid type: integer `5`, expected a sequence"},
      {block_doc({"5|"}).object(), "invalid type: integer `5`, expected struct Transaction"},
      {block_doc({tx_doc().drop("fee").object() + "|"}).object(), "missing field `fee`"},
      {"1|", "invalid type: integer `1`, expected struct Block"},
      {"[1]|", "invalid length 1, expected struct Block with 8 elements"},
      {"\"b\"|", "invalid type: string \"b\", expected struct Block"},
  };
  for (const Refusal& row : rows) {
    auto [input, expected] = unmark(row);
    EXPECT_EQ(refusal(Block::deserialize(as_bytes(input))), expected) << input;
  }
}

TEST(BlockJsonTest, PathTrackingNamesTheValueWhereReadingStopped) {
  const std::string tx = tx_doc().object();
  std::string bad_signature = repeated(64, "6");
  // The elements of repeated(64, "6") start at offset 1 and take two characters each, so offset 1
  // + 5*2 is element 5, whose "6" becomes "300" with the mark after it.
  bad_signature.replace(1 + 5 * 2, 1, "300|");
  struct Row {
    Refusal refusal;
    std::string path;
  };
  // The path names the value being read when reading stopped. That is the element for a bad u8,
  // the transaction for a missing or duplicate field, and the array for a wrong length. It is [3]
  // for amount in array form, "?" where the next key is not yet read, and nothing at the top
  // level. Unknown members are still parsed, so a syntax error inside "extra" is reported under
  // that key.
  const std::vector<Row> rows = {
      {{block_doc({tx, tx, tx_doc().set("signature", bad_signature).object()}).object(),
        "invalid value: integer `300`, expected u8"},
       "transactions[2].signature[5]"},
      {{block_doc({tx_doc().drop("fee").object() + "|", tx}).object(), "missing field `fee`"}, "transactions[0]"},
      {{block_doc({tx, tx_doc().add("\"fee\"|", "5").object()}).object(), "duplicate field `fee`"}, "transactions[1]"},
      {{block_doc({tx, tx_doc().set("signature", "[1,2,3]|").object()}).object(),
        "invalid length 3, expected an array of length 64"},
       "transactions[1].signature"},
      {{block_doc({tx_doc().set("sender", repeated(32, "2").substr(0, 64) + ",2|]").object()}).object(),
        "trailing characters"},
       "transactions[0].sender"},
      {{block_doc({tx, tx_doc().set("amount", "-5|").array()}).object(), "invalid value: integer `-5`, expected u64"},
       "transactions[1][3]"},
      {{block_doc({tx_doc().set("version", "1 x|").object()}).object(), "expected `,` or `}`"}, "transactions[0].?"},
      {{block_doc({}).add("\"extra\"", "[1,]|").object(), "expected value"}, "extra"},
      {{block_doc({}).set("transactions", "|{}").object(), "invalid type: map, expected a sequence"}, "transactions"},
      {{block_doc({}).drop("reward").object() + "|", "missing field `reward`"}, ""},
      {{block_doc({}).object() + " ]|", "trailing characters"}, ""},
      {{"{\"index\" 1|", "expected `:`"}, "index"},
  };
  for (const Row& row : rows) {
    auto [input, expected] = unmark(row.refusal);
    // With path tracking, the message is prefixed by the path and ": " unless the path is empty;
    // the plain reader gives the same message with no prefix.
    EXPECT_EQ(refusal(Block::deserialize_with_path(as_bytes(input))),
              row.path.empty() ? expected : row.path + ": " + expected)
        << input;
    EXPECT_EQ(refusal(Block::deserialize(as_bytes(input))), expected) << input;
  }

  // Transaction::deserialize_with_path follows the same rule: a field error carries the field
  // name, and a missing field at top level carries no path.
  auto [input, expected] =
      unmark({tx_doc().set("fee", "5.0|").object(), "invalid type: floating point `5.0`, expected u64"});
  EXPECT_EQ(refusal(Transaction::deserialize_with_path(as_bytes(input))), "fee: " + expected);
  std::tie(input, expected) = unmark({tx_doc().drop("fee").object() + "|", "missing field `fee`"});
  EXPECT_EQ(refusal(Transaction::deserialize_with_path(as_bytes(input))), expected);
}

TEST(BlockJsonTest, BlocksNestInsideOtherRecords) {
  // As the peer layer reads them: a list of blocks inside a larger value.
  std::vector<Block> blocks = {seeded_block(0), seeded_block(2)};
  std::string json = "{\"Blocks\":";
  json_write(json, blocks);
  json += "}";
  JsonReader r(json);
  std::vector<Block> back;
  bool more = false;
  // The enclosing map is read by hand in this order: open it, take the key and move to its value,
  // read the block list, and mark the value done. Then find no further key, close the map and
  // check that nothing trails.
  auto keys = r.keys();
  std::string_view key;
  bool is_array = false;
  ASSERT_TRUE(r.begin_compound("a map", false, is_array));
  ASSERT_TRUE(keys.next(key, more) && more && key == "Blocks" && keys.value(key));
  ASSERT_TRUE(json_read(r, back)) << r.error().to_string();
  keys.value_done();
  ASSERT_TRUE(keys.next(key, more) && !more);
  ASSERT_TRUE(r.end_compound(false, true) && r.finish());
  EXPECT_EQ(back, blocks);
}

}  // namespace
}  // namespace olvek::core
