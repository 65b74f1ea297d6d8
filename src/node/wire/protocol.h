// Message: the one record peers exchange, one per frame (node/wire/frame_io.h), in
// 17 kinds of fixed order, and its compact JSON form.
//
// Writing: a unit kind is its bare name ("GetPeers"); every other kind is an
// object with the kind's name as its one key, whose value is the record's
// fields in declared order ({"Ping":{"nonce":7}}) or, for a single-value kind,
// the value itself ({"ChainHeight":1200}). Socket addresses travel in their
// text form (node/wire/socket_addr.h), transactions and blocks in their own JSON
// forms, an acknowledgement as its four fields with byte arrays of numbers.
//
// Reading takes the same forms and also: a unit kind as {"GetPeers":null}, a
// record kind's fields as an array of their values in declared order, fields
// in any order, unknown keys of any value and depth (skipped without
// recursion), whitespace around tokens. It refuses a second key, a repeated
// or missing field, a number outside a field's unsigned width or not in plain
// digits, and anything after the value but whitespace.
//
// Bounds beyond the frame size, so that a peer cannot make us keep what no
// node sends: a Peers list holds at most MAX_PEER_ADDRS addresses (every
// peer a node's table can hold) and a user agent at most MAX_USER_AGENT_BYTES
// bytes. Longer ones are refused as invalid lengths.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/block.h"
#include "core/bytes.h"
#include "core/error.h"
#include "core/finality.h"
#include "core/transaction.h"
#include "node/wire/socket_addr.h"

namespace olvek::node {

// The longest compact JSON form a frame carries, on either side; one byte
// more is refused.
inline constexpr size_t MAX_MESSAGE_SIZE = 1'048'576;

inline constexpr size_t MAX_PEER_ADDRS = 16 + 1024;  // outbound plus inbound peers of one table
inline constexpr size_t MAX_USER_AGENT_BYTES = 256;

// The payload of each kind, named as Message::Hello and so on.
namespace messages {

struct Hello {
  uint8_t version = 0;
  uint16_t listen_port = 0;
  std::string user_agent;
  bool operator==(const Hello&) const = default;
};
struct GetPeers {
  bool operator==(const GetPeers&) const = default;
};
struct Peers {
  std::vector<SocketAddr> addrs;
  bool operator==(const Peers&) const = default;
};
struct Tx {
  core::Transaction tx;
  bool operator==(const Tx&) const = default;
};
struct GetTxHashes {
  bool operator==(const GetTxHashes&) const = default;
};
struct TxHashes {
  std::vector<std::string> hashes;  // transaction ids, 64 lower-case hex digits each
  bool operator==(const TxHashes&) const = default;
};
struct GetTxs {
  std::vector<std::string> hashes;
  bool operator==(const GetTxs&) const = default;
};
struct Ping {
  uint64_t nonce = 0;
  bool operator==(const Ping&) const = default;
};
struct Pong {
  uint64_t nonce = 0;
  bool operator==(const Pong&) const = default;
};
struct GetChainHeight {
  bool operator==(const GetChainHeight&) const = default;
};
struct ChainHeight {
  uint64_t height = 0;
  bool operator==(const ChainHeight&) const = default;
};
struct GetBlocks {
  uint64_t from = 0;  // both ends included
  uint64_t to = 0;
  bool operator==(const GetBlocks&) const = default;
};
struct Blocks {
  std::vector<core::Block> blocks;
  bool operator==(const Blocks&) const = default;
};
struct NewBlock {
  core::Block block;
  bool operator==(const NewBlock&) const = default;
};
struct TxAck {
  core::TxAck ack;
  bool operator==(const TxAck&) const = default;
};
struct GetTxStatus {
  std::string tx_hash;
  bool operator==(const GetTxStatus&) const = default;
};
struct TxStatus {
  std::string tx_hash;
  uint32_t acks = 0;
  bool is_final = false;
  bool operator==(const TxStatus&) const = default;
};

}  // namespace messages

struct Message {
  enum class Kind : uint8_t {
    Hello,
    GetPeers,
    Peers,
    Tx,
    GetTxHashes,
    TxHashes,
    GetTxs,
    Ping,
    Pong,
    GetChainHeight,
    ChainHeight,
    GetBlocks,
    Blocks,
    NewBlock,
    TxAck,
    GetTxStatus,
    TxStatus,
  };

  using Hello = messages::Hello;
  using GetPeers = messages::GetPeers;
  using Peers = messages::Peers;
  using Tx = messages::Tx;
  using GetTxHashes = messages::GetTxHashes;
  using TxHashes = messages::TxHashes;
  using GetTxs = messages::GetTxs;
  using Ping = messages::Ping;
  using Pong = messages::Pong;
  using GetChainHeight = messages::GetChainHeight;
  using ChainHeight = messages::ChainHeight;
  using GetBlocks = messages::GetBlocks;
  using Blocks = messages::Blocks;
  using NewBlock = messages::NewBlock;
  using TxAck = messages::TxAck;
  using GetTxStatus = messages::GetTxStatus;
  using TxStatus = messages::TxStatus;

  // In the order of Kind.
  using Body = std::variant<Hello, GetPeers, Peers, Tx, GetTxHashes, TxHashes, GetTxs, Ping, Pong, GetChainHeight,
                            ChainHeight, GetBlocks, Blocks, NewBlock, TxAck, GetTxStatus, TxStatus>;
  Body body;

  Kind kind() const { return static_cast<Kind>(body.index()); }
  bool operator==(const Message&) const = default;

  // Appends the compact JSON form; it cannot fail.
  void serialize(std::string& out) const;
  // Exactly one message, optionally surrounded by whitespace. A refusal is a
  // Serialization error carrying the JSON reader's text.
  static core::Result<Message> deserialize(core::ByteView json);
};

// "Hello", "GetPeers", ...: the kind's name as it travels.
std::string_view kind_name(Message::Kind kind);

// Text a peer chose, made safe for one log line: at most max_chars code
// points of it, with backslashes, control and bidirectional-override
// characters escaped ("\\", "\n", "\u{1b}") and bytes that are not UTF-8
// shown as "\x{ff}".
std::string loggable_text(std::string_view text, size_t max_chars);

}  // namespace olvek::node
