/*
 * Checks the JSON records of the node's RPC routes and the readers a client applies to their
 * replies. Each record case writes a value and compares the text with a fixed key order; for a
 * single record it also reads that text back and writes it again, so writer and reader must agree
 * on keys, escapes and full 64-bit numbers. Further tests cover the converters from core
 * transactions and blocks, the nullable block_index, the pagination query parser and its refusal
 * messages, and the lenient readers that take a sequence or a submission verdict out of any body,
 * giving nothing when it is not the expected JSON.
 */
#include "node/rpc/records.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "core/wallet.h"

namespace olvek::node::rpc {
namespace {

// Keys whose hex shows leading zero bytes and both nibbles of every digit.
core::Hash32 key_with(std::initializer_list<uint8_t> head, uint8_t fill) {
  core::Hash32 key;
  key.fill(fill);
  std::copy(head.begin(), head.end(), key.begin());
  return key;
}

const core::Hash32 kSender = key_with({0x00, 0x0f, 0xa0}, 0x11);
const core::Hash32 kRecipient = key_with({0xff, 0x01}, 0x22);
const core::Hash32 kMiner = key_with({0x00, 0x00, 0xab}, 0x33);
const std::string kSenderHex = "000fa0" + std::string(58, '1');
const std::string kRecipientHex = "ff01" + std::string(60, '2');
const std::string kMinerHex = "0000ab" + std::string(58, '3');
// sample_block's hash is 31 zero bytes then 0xc4, hence 62 '0's and "c4"; kPrevHashHex is 0x7f
// followed by zero bytes.
const std::string kBlockHashHex = std::string(62, '0') + "c4";
const std::string kPrevHashHex = "7f" + std::string(62, '0');

core::Transaction sample_tx() {
  core::Transaction tx;
  tx.version = 1;
  tx.sender = kSender;
  tx.recipient = kRecipient;
  // UINT64_MAX, so writer and reader must carry the full 64-bit value as a JSON number.
  tx.amount = 18'446'744'073'709'551'615u;
  tx.fee = 1;
  tx.sequence = 5;
  tx.timestamp_ms = 1'765'700'000'123;
  // prev_tx_hash, data, dede_proof and signature are set but absent from tx_keys, so the
  // transaction record does not write them.
  tx.prev_tx_hash.fill(9);
  tx.data = {1, 2, 3};
  tx.dede_proof.fill(7);
  tx.dede_steps = 2000;
  tx.signature.fill(8);
  return tx;
}

core::Block sample_block(size_t tx_count) {
  core::Block block;
  block.index = 42;
  block.prev_hash = key_with({0x7f}, 0);
  block.timestamp = 1'765'700'001'000;
  block.miner = kMiner;
  block.nonce = 987654321;
  // All zero except the last byte and not the header's hash, so the converter test can tell the
  // stored hash was copied through.
  block.hash = key_with({}, 0);
  block.hash[31] = 0xc4;
  block.reward = 15'850'000;
  // tx_count copies of one transaction; the block record writes only their count.
  block.transactions.assign(tx_count, sample_tx());
  return block;
}

// The keys of the sample transaction up to dede_steps.
std::string tx_keys(const std::string& hash) {
  // Addresses are expected as "ovk1" followed by the key's hex, and the converter test compares
  // the same fields with address_from_pubkey, so together they need it to give that text for these
  // keys.
  return "\"hash\":\"" + hash + "\",\"sender\":\"" + kSenderHex + "\",\"sender_address\":\"ovk1" + kSenderHex +
         "\",\"recipient\":\"" + kRecipientHex + "\",\"recipient_address\":\"ovk1" + kRecipientHex +
         "\",\"amount\":18446744073709551615,\"fee\":1,\"sequence\":5,\"timestamp_ms\":1765700000123,"
         "\"dede_steps\":2000";
}

// The block record has no transaction list, only tx_count 2; the zero-transaction case swaps its
// closing "2}" for "0}".
const std::string kBlockJson = "{\"index\":42,\"hash\":\"" + kBlockHashHex + "\",\"prev_hash\":\"" + kPrevHashHex +
                               "\",\"timestamp\":1765700001000,\"miner\":\"" + kMinerHex +
                               "\",\"miner_address\":\"ovk1" + kMinerHex +
                               "\",\"nonce\":987654321,\"reward\":15850000,\"tx_count\":2}";

struct RecordCase {
  std::string label;
  std::function<std::string()> write;
  // Reads the text back and writes it again (empty for bodies that are not
  // one record).
  std::function<std::string(const std::string&)> reread;
  std::string expected;
};

template <class T>
RecordCase record_case(std::string label, T value, std::string expected) {
  return {std::move(label),
          [value] {
            std::string out;
            json_write(out, value);
            return out;
          },
          [](const std::string& text) {
            T read{};
            core::JsonError error;
            // A failed read becomes text in place of the output, so the comparison fails and
            // prints the decoder's error.
            if (!core::json_decode(text, read, error)) return "unreadable: " + error.to_string();
            std::string out;
            json_write(out, read);
            return out;
          },
          std::move(expected)};
}

RecordCase body_case(std::string label, std::function<std::string()> write, std::string expected) {
  // No reader: a bare list or a null body has no single record type to read back into.
  return {std::move(label), std::move(write), nullptr, std::move(expected)};
}

TEST(RpcRecordsTest, EachRecordWritesItsKeysInOrder) {
  const core::Transaction tx = sample_tx();
  const std::string id = tx.hash_hex();
  // block_index follows dede_steps, and a transaction outside any block writes it as null; a
  // history entry from tx_with_block writes its index even when it is 0.
  const std::string pending = "{" + tx_keys(id) + ",\"block_index\":null}";
  TxResponse in_block = tx_to_response(tx);
  in_block.block_index = 7;
  const BlockResponse block = block_to_response(sample_block(2));
  // Positional: balance 500, sequence 4, blocks_mined 2, tx_count 3, first_seen 10, last_seen 20,
  // last_tx_hash, then pending_sequence 6, the order account_json expects.
  const AccountResponse account{kSenderHex, "ovk1" + kSenderHex, 500, 4, 2, 3, 10, 20, kBlockHashHex, 6};
  const std::string account_json = "{\"pubkey\":\"" + kSenderHex + "\",\"address\":\"ovk1" + kSenderHex +
                                   "\",\"balance\":500,\"sequence\":4,\"blocks_mined\":2,\"tx_count\":3,"
                                   "\"first_seen\":10,\"last_seen\":20,\"last_tx_hash\":\"" +
                                   kBlockHashHex + "\",\"pending_sequence\":6}";
  // The user agent holds a quote, a backslash and a newline, which peer_json expects as
  // backslash-quote, two backslashes and backslash-n.
  const PeerResponse peer{"peer:8333", "inbound", 1, "olvek \"x\"\\1.0\n", 65};
  const std::string peer_json =
      "{\"addr\":\"peer:8333\",\"direction\":\"inbound\",\"version\":1,"
      "\"user_agent\":\"olvek \\\"x\\\"\\\\1.0\\n\",\"connected_secs\":65}";

  const std::vector<RecordCase> cases = {
      record_case("status", StatusResponse{12, kBlockHashHex, 14, 3, 1, 2, 9, 6, 20'000'000'000'000, 12},
                  "{\"chain_height\":12,\"best_hash\":\"" + kBlockHashHex +
                      "\",\"difficulty\":14,\"peer_count\":3,\"inbound_peers\":1,\"outbound_peers\":2,"
                      "\"mempool_size\":9,\"account_count\":6,\"total_supply\":20000000000000,\"total_tx_count\":12}"),
      record_case("block", block, kBlockJson),
      record_case("block without transactions", block_to_response(sample_block(0)),
                  kBlockJson.substr(0, kBlockJson.size() - 2) + "0}"),
      record_case("blocks page: list before total", BlocksResponse{{block}, 43},
                  "{\"blocks\":[" + kBlockJson + "],\"total\":43}"),
      record_case("empty blocks page", BlocksResponse{}, "{\"blocks\":[],\"total\":0}"),
      record_case("pending transaction", tx_to_response(tx), pending),
      record_case("transaction in a block", in_block, "{" + tx_keys(id) + ",\"block_index\":7}"),
      record_case("pending history entry", tx_with_block(tx, 0), "{" + tx_keys(id) + ",\"block_index\":0}"),
      record_case("history entry", tx_with_block(tx, 42), "{" + tx_keys(id) + ",\"block_index\":42}"),
      record_case("mempool: count before list", MempoolResponse{2, {tx_to_response(tx), in_block}},
                  "{\"count\":2,\"transactions\":[" + pending + ",{" + tx_keys(id) + ",\"block_index\":7}]}"),
      record_case("account history", AccountTxsResponse{{tx_with_block(tx, 0)}, 1},
                  "{\"transactions\":[{" + tx_keys(id) + ",\"block_index\":0}],\"total\":1}"),
      record_case("account", account, account_json),
      record_case("account without activity", AccountResponse{kSenderHex, "ovk1" + kSenderHex, 0, 0, 0, 0, 0, 0, "", 0},
                  "{\"pubkey\":\"" + kSenderHex + "\",\"address\":\"ovk1" + kSenderHex +
                      "\",\"balance\":0,\"sequence\":0,\"blocks_mined\":0,\"tx_count\":0,"
                      "\"first_seen\":0,\"last_seen\":0,\"last_tx_hash\":\"\",\"pending_sequence\":0}"),
      record_case("accounts page", AccountsResponse{{account, account}, 7},
                  "{\"accounts\":[" + account_json + "," + account_json + "],\"total\":7}"),
      record_case("peer with quotes and a backslash in its user agent", peer, peer_json),
      record_case("peers", PeersResponse{{peer}, 1}, "{\"peers\":[" + peer_json + "],\"total\":1}"),
      record_case("supply point", SupplyPoint{3, 1'765'700'002'000, 15'850'000, 20'000'047'550'000},
                  "{\"block_index\":3,\"timestamp_ms\":1765700002000,\"reward\":15850000,"
                  "\"cumulative_supply\":20000047550000}"),
      record_case("submitted transaction", SubmitTxResponse{id, false, "Invalid sequence: expected 5, got 9"},
                  "{\"hash\":\"" + id + "\",\"accepted\":false,\"message\":\"Invalid sequence: expected 5, got 9\"}"),
      record_case("submitted block", SubmitBlockResponse{true, "Block 43 accepted"},
                  "{\"accepted\":true,\"message\":\"Block 43 accepted\"}"),
      body_case(
          "bare list of transactions",
          [&] {
            std::string out;
            core::json_write(out, std::vector<TxResponse>{tx_to_response(tx), tx_to_response(tx)});
            return out;
          },
          "[" + pending + "," + pending + "]"),
      body_case(
          "empty bare list",
          [] {
            std::string out;
            core::json_write(out, std::vector<SupplyPoint>{});
            return out;
          },
          "[]"),
      body_case(
          "a route that finds nothing",
          [] {
            std::string out;
            write_body(out, std::optional<BlockResponse>{});
            return out;
          },
          "null"),
      body_case(
          "a route that finds its record",
          [&] {
            std::string out;
            write_body(out, std::optional<BlockResponse>{block});
            return out;
          },
          kBlockJson),
  };
  // Every case must write exactly its expected text, and a case with a reader must also read that
  // text and write it back unchanged.
  for (const auto& c : cases) {
    EXPECT_EQ(c.write(), c.expected) << c.label;
    if (c.reread) {
      EXPECT_EQ(c.reread(c.expected), c.expected) << c.label;
    }
  }
}

TEST(RpcRecordsTest, ConvertersShowTheCoreFields) {
  const core::Transaction tx = sample_tx();
  const TxResponse r = tx_to_response(tx);
  EXPECT_EQ(r.hash, tx.hash_hex());
  EXPECT_EQ(r.sender_address, core::address_from_pubkey(kSender));
  EXPECT_EQ(r.recipient_address, core::address_from_pubkey(kRecipient));
  EXPECT_EQ(r.block_index, std::nullopt);

  const BlockResponse b = block_to_response(sample_block(3));
  EXPECT_EQ(b.hash, kBlockHashHex);  // the stored hash, not the header's
  EXPECT_EQ(b.miner_address, core::address_from_pubkey(kMiner));
  EXPECT_EQ(b.tx_count, 3u);
}

TEST(RpcRecordsTest, NullableBlockIndexReadsBothWays) {
  // The other keys are valid, so each case tests only block_index: null and a number read, a
  // missing key is an error even though the value may be null, and a quoted number is refused.
  const std::string keys = tx_keys(std::string(64, 'a'));
  const struct {
    std::string text;
    std::optional<uint64_t> block_index;
    const char* error;  // nullptr: reads
  } cases[] = {
      {"{" + keys + ",\"block_index\":null}", std::nullopt, nullptr},
      {"{" + keys + ",\"block_index\":9}", 9, nullptr},
      {"{" + keys + "}", std::nullopt, "missing field `block_index`"},
      {"{" + keys + ",\"block_index\":\"9\"}", std::nullopt, "invalid type: string \"9\", expected u64"},
  };
  for (const auto& c : cases) {
    TxResponse read;
    core::JsonError error;
    bool ok = core::json_decode(c.text, read, error);
    if (c.error == nullptr) {
      ASSERT_TRUE(ok) << error.to_string();
      EXPECT_EQ(read.block_index, c.block_index);
    } else {
      ASSERT_FALSE(ok);
      EXPECT_EQ(error.message, c.error);
    }
  }
  // A history entry is never null.
  TxWithBlock entry;
  core::JsonError error;
  EXPECT_FALSE(core::json_decode("{" + keys + ",\"block_index\":null}", entry, error));
}

TEST(RpcRecordsTest, PaginationQuery) {
  // Only the exact lower-case keys offset and limit count; other keys, their values and empty
  // segments are skipped, and keys and values are percent-decoded before matching and parsing.
  const std::string refused = "Failed to deserialize query string: ";
  // A key without '=' reads as an empty value, and a value runs to the end of its segment, so
  // "1=2" fails as a digit; %2B decodes to a plus sign that may lead digits but is refused alone.
  const auto kMax = UINT64_MAX;
  const struct {
    const char* query;
    std::optional<uint64_t> offset;
    std::optional<uint64_t> limit;
    std::string refusal;  // empty: accepted
  } cases[] = {
      {"", {}, {}, ""},
      {"offset=5&limit=10", 5, 10, ""},
      {"limit=10&offset=0", 0, 10, ""},
      {"limit=3", {}, 3, ""},
      {"x=1&y&z=", {}, {}, ""},
      {"Offset=1&LIMIT=2", {}, {}, ""},
      {"&&offset=1&&", 1, {}, ""},
      {"x=%zz&limit=4&x=1&x=abc", {}, 4, ""},  // other keys' values are not examined
      {"off%73et=3&li%6Dit=%34", 3, 4, ""},
      {"offset=0007", 7, {}, ""},
      {"offset=%2B5", 5, {}, ""},
      {"offset=18446744073709551615", kMax, {}, ""},
      {"offset=abc", {}, {}, refused + "offset: invalid digit found in string"},
      {"offset=-1", {}, {}, refused + "offset: invalid digit found in string"},
      {"offset=1.5", {}, {}, refused + "offset: invalid digit found in string"},
      {"offset=+5", {}, {}, refused + "offset: invalid digit found in string"},  // "+" is a blank
      {"offset=%2B", {}, {}, refused + "offset: invalid digit found in string"},
      {"offset=%", {}, {}, refused + "offset: invalid digit found in string"},
      {"offset=1=2", {}, {}, refused + "offset: invalid digit found in string"},
      {"limit=", {}, {}, refused + "limit: cannot parse integer from empty string"},
      {"limit", {}, {}, refused + "limit: cannot parse integer from empty string"},
      {"offset=18446744073709551616", {}, {}, refused + "offset: number too large to fit in target type"},
      {"offset=184467440737095516150", {}, {}, refused + "offset: number too large to fit in target type"},
      {"offset=99999999999999999999x", {}, {}, refused + "offset: number too large to fit in target type"},
      {"offset=1844674407370955161x", {}, {}, refused + "offset: invalid digit found in string"},
      {"offset=1&offset=2", {}, {}, refused + "duplicate field `offset`"},
      {"limit=5&limit=x", {}, {}, refused + "duplicate field `limit`"},
      {"limit=x&limit=5", {}, {}, refused + "limit: invalid digit found in string"},
      {"limit=1&offset=x&limit=1", {}, {}, refused + "offset: invalid digit found in string"},
  };
  // Overflow is reported once the digits pass 64 bits: twenty nines overflow before the trailing x
  // is reached, while nineteen digits fit and the x then fails as a digit. Fields are handled in
  // query order and the first problem wins, so a second limit is a duplicate before its value is
  // read, but a bad earlier value is reported first.
  for (const auto& c : cases) {
    auto parsed = parse_pagination(c.query);
    if (c.refusal.empty()) {
      ASSERT_TRUE(parsed.ok()) << c.query << ": " << parsed.error();
      EXPECT_EQ(*parsed, (PaginationParams{c.offset, c.limit})) << c.query;
    } else {
      ASSERT_FALSE(parsed.ok()) << c.query;
      EXPECT_EQ(parsed.error(), c.refusal) << c.query;
    }
  }
}

TEST(RpcRecordsTest, ClientReadsTheAccountSequence) {
  const struct {
    const char* body;
    std::optional<uint64_t> sequence;
  } cases[] = {
      {"{\"pubkey\":\"ab\",\"balance\":5,\"sequence\":4,\"nested\":{\"sequence\":9}}", 4},
      {" {\"sequence\":18446744073709551615} \n", UINT64_MAX},
      {"{\"sequence\":0}", 0},
      {"null", {}},
      {"", {}},
      {"Rate limit exceeded \xe2\x80\x94 max 120 requests per minute.", {}},
      {"[4]", {}},
      {"{\"balance\":5}", {}},
      {"{\"sequence\":\"4\"}", {}},
      {"{\"sequence\":-1}", {}},
      {"{\"sequence\":4.0}", {}},
      {"{\"sequence\":18446744073709551616}", {}},
      {"{\"sequence\":null}", {}},
      {"{\"sequence\":4", {}},
      {"{\"sequence\":4} x", {}},
      {"{\"sequence\":4,\"sequence\":6}", 6},
      {"{\"sequence\":4,\"sequence\":true}", {}},
  };
  // Only the top-level sequence counts, with whitespace around the body allowed; a missing,
  // quoted, negative, fractional, too large or null value, a truncated body, trailing text or a
  // non-object gives nothing. With a repeated key the last one decides, so a last value that is
  // not a number gives nothing.
  for (const auto& c : cases) EXPECT_EQ(read_account_sequence(c.body), c.sequence) << c.body;
}

// send's sequence: the end of the account's pending chain, or from a node
// that does not give it the account's own.
TEST(RpcRecordsTest, ClientReadsThePendingSequence) {
  // pending_sequence wins wherever it appears; when it is absent or not a number, sequence is
  // used, and a body that does not parse gives nothing.
  const struct {
    const char* body;
    std::optional<uint64_t> sequence;
  } cases[] = {
      {"{\"sequence\":4,\"pending_sequence\":7}", 7},
      {"{\"pending_sequence\":7,\"sequence\":4}", 7},
      {"{\"sequence\":4}", 4},
      {"{\"sequence\":4,\"pending_sequence\":\"7\"}", 4},
      {"null", {}},
      {"{\"pending_sequence\":7", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(read_account_pending_sequence(c.body), c.sequence) << c.body;
}

TEST(RpcRecordsTest, ClientReadsTheSubmissionReply) {
  const struct {
    const char* body;
    SubmitTxReply reply;
  } cases[] = {
      {"{\"hash\":\"ab\",\"accepted\":true,\"message\":\"Transaction accepted\"}", {true, "Transaction accepted"}},
      {"{\"hash\":\"ab\",\"accepted\":false,\"message\":\"Insufficient balance\"}", {false, "Insufficient balance"}},
      {"{\"accepted\":\"true\",\"message\":\"a \\\"quoted\\\" \\u00b5\"}", {false, "a \"quoted\" \xc2\xb5"}},
      {"{\"accepted\":1,\"message\":7}", {false, std::nullopt}},
      {"{\"message\":\"no verdict\"}", {false, "no verdict"}},
      {"{}", {false, std::nullopt}},
      {"null", {false, std::nullopt}},
      {"length limit exceeded", {false, std::nullopt}},
      {"{\"accepted\":true,\"message\":\"x\"", {false, std::nullopt}},
  };
  for (const auto& c : cases) EXPECT_EQ(read_submit_tx_reply(c.body), c.reply) << c.body;
}

}  // namespace
}  // namespace olvek::node::rpc
