/*
 * Checks the JSON wire form of Message and the text helpers beside it. Each sample from
 * every_kind() must be written to exactly its expected compact JSON and read back equal. kind_name
 * must follow the variant order. The reader must accept the looser spellings it allows and refuse
 * bad input with an exact Serialization error text. loggable_text must escape peer text and cut it
 * by code point.
 */
#include "node/wire/protocol.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "node/sample_messages.h"

namespace olvek::node {
namespace {

using testing::byte_array;
using testing::every_kind;

// Each sample marks its body's variant index as seen, so a Body alternative added without a sample
// in every_kind() fails the final loop.
TEST(ProtocolTest, EveryKindIsWrittenCompactlyAndReadBack) {
  const auto cases = every_kind();
  // One flag per alternative of Message::Body, indexed the same way as body.index().
  std::vector<bool> seen(std::variant_size_v<Message::Body>);
  for (const auto& c : cases) {
    seen[c.message.body.index()] = true;
    SCOPED_TRACE(kind_name(c.message.kind()));
    std::string json;
    c.message.serialize(json);
    // The match is byte for byte: the writer must produce this exact compact form, not just
    // something that parses to an equal message.
    EXPECT_EQ(json, c.json);
    auto read = Message::deserialize(core::as_bytes(json));
    // ASSERT stops this case on a failed read, because read.value() below would not hold a
    // message.
    ASSERT_TRUE(read) << read.error().text;
    EXPECT_EQ(read.value(), c.message);
  }
  for (size_t kind = 0; kind < seen.size(); ++kind) EXPECT_TRUE(seen[kind]) << "kind " << kind << " not covered";
}

// Kind values are the variant indices, so casting i to Kind and naming it must give the i-th name
// in this list.
TEST(ProtocolTest, KindNamesFollowTheFixedOrder) {
  const char* names[] = {"Hello", "GetPeers",    "Peers",          "Tx",          "GetTxHashes", "TxHashes", "GetTxs",
                         "Ping",  "Pong",        "GetChainHeight", "ChainHeight", "GetBlocks",   "Blocks",   "NewBlock",
                         "TxAck", "GetTxStatus", "TxStatus"};
  // A new Body alternative without a name here fails at this check, before the loop would read
  // past the array.
  ASSERT_EQ(std::size(names), std::variant_size_v<Message::Body>);
  for (size_t i = 0; i < std::size(names); ++i) EXPECT_EQ(kind_name(static_cast<Message::Kind>(i)), names[i]);
}

struct AcceptedCase {
  std::string json;
  Message expected;
};

TEST(ProtocolTest, ReaderAcceptsTheOtherForms) {
  const AcceptedCase cases[] = {
      {R"({"GetPeers":null})", {Message::GetPeers{}}},
      {" \t\r\n\"GetTxHashes\"\n", {Message::GetTxHashes{}}},
      {R"({ "GetChainHeight" : null })", {Message::GetChainHeight{}}},
      {R"({"Ping":{"nonce":7,"extra":[1,{"a":[[[]]]}],"extra":null}})", {Message::Ping{7}}},
      {R"({"Ping":{"skipped":)" + std::string(200000, '[') + std::string(200000, ']') + R"(,"nonce":9}})",
       {Message::Ping{9}}},
      {R"({"Ping":[7]})", {Message::Ping{7}}},
      {R"({"GetBlocks":{"to":5,"from":1}})", {Message::GetBlocks{1, 5}}},
      {R"({"Hello":[255,65535,""]})", {Message::Hello{255, 65535, ""}}},
      {R"({"G\u0065tBlocks":{"from":0,"to":0}})", {Message::GetBlocks{0, 0}}},
      {R"({"Peers":{"addrs":["[::1]:8333","127.0.0.1:8333"]}})",
       {Message::Peers{{parse_socket_addr("[::1]:8333").value(), parse_socket_addr("127.0.0.1:8333").value()}}}},
      {R"({"TxStatus":["a",1,true]})", {Message::TxStatus{"a", 1, true}}},
      {R"({"ChainHeight":18446744073709551615})", {Message::ChainHeight{UINT64_MAX}}},
      {R"({"Hello":{"version":1,"listen_port":1,"user_agent":")" + std::string(256, 'u') + R"("}})",
       {Message::Hello{1, 1, std::string(256, 'u')}}},
  };
  for (const auto& c : cases) {
    auto read = Message::deserialize(core::as_bytes(c.json));
    // The input is streamed so that a failing case can be told apart from the others.
    ASSERT_TRUE(read) << c.json << ": " << read.error().text;
    EXPECT_EQ(read.value(), c.expected) << c.json;
  }
}

struct RefusedCase {
  std::string json;
  std::string error;
};

TEST(ProtocolTest, ReaderRefusalsCarryTheReadersText) {
  // Every kind name in Kind order, backquoted; an unknown variant error must list all of them in
  // this form.
  const std::string names =
      "`Hello`, `GetPeers`, `Peers`, `Tx`, `GetTxHashes`, `TxHashes`, `GetTxs`, `Ping`, `Pong`, `GetChainHeight`, "
      "`ChainHeight`, `GetBlocks`, `Blocks`, `NewBlock`, `TxAck`, `GetTxStatus`, `TxStatus`";
  // i runs from 0 through MAX_PEER_ADDRS, which gives one address more than the limit; the error
  // text below reads 1041 against a limit of 1040. Every entry after the first gets a leading
  // comma.
  const std::string many_addrs = [] {
    std::string list;
    for (size_t i = 0; i <= MAX_PEER_ADDRS; ++i) list += (i ? ",\"1.2.3.4:" : "\"1.2.3.4:") + std::to_string(i) + "\"";
    return list;
  }();
  // The reader refuses a top-level sequence, an empty map and a second key in the outer map. Field
  // names are case-sensitive, so "Nonce" leaves nonce missing. -0 is read as a float, not as an
  // integer. Every error ends with the line and column where reading stopped, and the empty input
  // gives column 0.
  const RefusedCase cases[] = {
      {R"({"hello":{}})", "unknown variant `hello`, expected one of " + names + " at line 1 column 8"},
      {R"("Pingg")", "unknown variant `Pingg`, expected one of " + names + " at line 1 column 7"},
      {R"("Hello")", "invalid type: unit variant, expected struct variant"},
      {R"("ChainHeight")", "invalid type: unit variant, expected newtype variant"},
      {R"(["GetPeers"])", "expected value at line 1 column 1"},
      {R"({})", "expected value at line 1 column 2"},
      {"", "EOF while parsing a value at line 1 column 0"},
      {"\"GetPeers\"x", "trailing characters at line 1 column 11"},
      {R"({"GetPeers":1})", "invalid type: integer `1`, expected unit at line 1 column 13"},
      {R"({"Ping":{"nonce":1},"Pong":{"nonce":1}})", "expected value at line 1 column 19"},
      {R"({"Ping":{"nonce":7,"nonce":8}})", "duplicate field `nonce` at line 1 column 26"},
      {R"({"Ping":{}})", "missing field `nonce` at line 1 column 10"},
      {R"({"Ping":[]})", "invalid length 0, expected struct variant Message::Ping with 1 element at line 1 column 10"},
      {R"({"Ping":[7,8]})", "trailing characters at line 1 column 12"},
      {R"({"Ping":{"nonce":-0}})", "invalid type: floating point `-0.0`, expected u64 at line 1 column 19"},
      {R"({"Ping":{"nonce":-1}})", "invalid value: integer `-1`, expected u64 at line 1 column 19"},
      {R"({"Ping":{"nonce":7.0}})", "invalid type: floating point `7.0`, expected u64 at line 1 column 20"},
      {R"({"Ping":{"nonce":"7"}})", "invalid type: string \"7\", expected u64 at line 1 column 20"},
      {R"({"Ping":{"Nonce":7}})", "missing field `nonce` at line 1 column 19"},
      {R"({"Hello":{"version":256,"listen_port":8333,"user_agent":"x"}})",
       "invalid value: integer `256`, expected u8 at line 1 column 23"},
      {R"({"Hello":{"version":1,"listen_port":65536,"user_agent":"x"}})",
       "invalid value: integer `65536`, expected u16 at line 1 column 41"},
      {R"({"Hello":{"version":1,"user_agent":"x"}})", "missing field `listen_port` at line 1 column 39"},
      {R"({"Hello":[1,8333]})",
       "invalid length 2, expected struct variant Message::Hello with 3 elements at line 1 column 17"},
      {R"({"Hello":7})", "invalid type: integer `7`, expected struct variant Message::Hello at line 1 column 10"},
      {R"({"Hello":{"version":1,"listen_port":1,"user_agent":")" + std::string(257, 'u') + R"("}})",
       "invalid length 257, expected a string of at most 256 bytes at line 1 column 311"},
      {R"({"GetBlocks":[1]})",
       "invalid length 1, expected struct variant Message::GetBlocks with 2 elements at line 1 column 16"},
      {R"({"TxStatus":{"tx_hash":"a","acks":4294967296,"is_final":false}})",
       "invalid value: integer `4294967296`, expected u32 at line 1 column 44"},
      {R"({"TxStatus":{"tx_hash":"a","acks":1,"is_final":1}})",
       "invalid type: integer `1`, expected a boolean at line 1 column 48"},
      {R"({"TxStatus":[]})",
       "invalid length 0, expected struct variant Message::TxStatus with 3 elements at line 1 column 14"},
      {R"({"GetTxStatus":{"tx_hash":5}})", "invalid type: integer `5`, expected a string at line 1 column 27"},
      {R"({"Peers":{"addrs":["localhost:8333"]}})", "invalid socket address syntax at line 1 column 35"},
      {R"({"Peers":{"addrs":["127.0.0.1"]}})", "invalid socket address syntax at line 1 column 30"},
      {R"({"Peers":{"addrs":[5]}})", "invalid type: integer `5`, expected socket address at line 1 column 20"},
      {R"({"Peers":{"addrs":"1.2.3.4:5"}})",
       "invalid type: string \"1.2.3.4:5\", expected a sequence at line 1 column 29"},
      {R"({"Peers":{"addrs":[)" + many_addrs + "]}}",
       "invalid length 1041, expected a sequence of at most 1040 socket addresses at line 1 column 14524"},
      {R"({"TxHashes":{"hashes":[1]}})", "invalid type: integer `1`, expected a string at line 1 column 24"},
      {R"({"ChainHeight":-5})", "invalid value: integer `-5`, expected u64 at line 1 column 17"},
      {R"({"Blocks":{}})", "invalid type: map, expected a sequence at line 1 column 10"},
      {R"({"NewBlock":[]})", "invalid length 0, expected struct Block with 8 elements at line 1 column 14"},
      {R"({"Tx":{"tx":null}})", "invalid type: null, expected struct Transaction at line 1 column 16"},
      {R"({"TxAck":{"tx_hash":[],"peer_pubkey":[],"signature":[],"timestamp_ms":0}})",
       "invalid length 0, expected an array of length 32 at line 1 column 22"},
      {R"({"TxAck":{"tx_hash":)" + byte_array(32, 0) + R"(,"peer_pubkey":)" + byte_array(32, 0) + R"(,"signature":)" +
           byte_array(63, 0) + R"(,"timestamp_ms":0}})",
       "invalid length 63, expected an array of length 64 at line 1 column 305"},
      {R"({"TxAck":{"tx_hash":)" + byte_array(32, 0) + R"(,"peer_pubkey":)" + byte_array(32, 0) + R"(,"signature":)" +
           byte_array(64, 0) + "}}",
       "missing field `timestamp_ms` at line 1 column 308"},
      {R"({"TxAck":[]})", "invalid length 0, expected struct TxAck with 4 elements at line 1 column 11"},
  };
  for (const auto& c : cases) {
    auto read = Message::deserialize(core::as_bytes(c.json));
    // Output is cut to 200 characters, so the nesting and long-list inputs do not flood the
    // failure report.
    ASSERT_FALSE(read) << c.json.substr(0, 200);
    // Every refusal must carry the Serialization kind, not just some error.
    EXPECT_EQ(read.error().kind, core::OlvekError::Kind::Serialization);
    EXPECT_EQ(read.error().text, c.error) << c.json.substr(0, 200);
  }
}

struct LoggableCase {
  std::string text;
  // The limit on input code points shown; an escape may expand one of them into several output
  // characters.
  size_t max_chars;
  std::string shown;
};

TEST(ProtocolTest, PeerTextIsEscapedAndCutByCodePoint) {
  const LoggableCase cases[] = {
      {"olvek/0.2.0", 16, "olvek/0.2.0"},
      {std::string(64, 'a'), 16, std::string(16, 'a')},
      {"abcde", 16, "abcde"},
      {"\xc3\xa9\xc3\xa9\xc3\xa9", 2, "\xc3\xa9\xc3\xa9"},  // never half a character
      {"\xf0\x9f\x98\x80x", 1, "\xf0\x9f\x98\x80"},         // four-byte character
      {"a\nb\r\tc\\", 16, "a\\nb\\r\\tc\\\\"},
      {"\x1b[31mred", 16, "\\u{1b}[31mred"},
      {"\x7f\xc2\x85", 16, "\\u{7f}\\u{85}"},
      {"\xe2\x80\xae"
       "evil",
       16, "\\u{202e}evil"},                          // right-to-left override
      {"\xe2\x80\xa8", 16, "\\u{2028}"},              // line separator
      {"\xff\xfe", 16, "\\x{ff}\\x{fe}"},             // not UTF-8
      {"\xc3", 16, "\\x{c3}"},                        // cut short
      {"\xc0\xaf", 16, "\\x{c0}\\x{af}"},             // overlong
      {"\xed\xa0\x80", 16, "\\x{ed}\\x{a0}\\x{80}"},  // surrogate
      {"\xff"
       "abc",
       2, "\\x{ff}a"},
      {"", 16, ""},
      {"abc", 0, ""},
  };
  for (const auto& c : cases) EXPECT_EQ(loggable_text(c.text, c.max_chars), c.shown) << c.text;
}

}  // namespace
}  // namespace olvek::node
