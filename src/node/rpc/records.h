// The records of the REST API's answers and the paging query.
//
// Every answer that is not a refusal is one of these records, a list of them
// or the literal null, written as compact JSON: every key of a record always
// present, in the order of its declaration here, an absent value as null.
// Hashes and public keys are 64 lower-case hex digits, addresses "ovk1" and
// the key's hex, amounts raw µOVK counts, times milliseconds since the epoch.
//
//   std::string body;
//   json_write(body, StatusResponse{...});      // a record
//   core::json_write(body, block_txs);          // a list: "[" ... "," ... "]"
//   write_body(body, maybe_block);              // a record or null
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/block.h"
#include "core/expected.h"
#include "core/json.h"
#include "core/transaction.h"

namespace olvek::node::rpc {

// The node's summary.
struct StatusResponse {
  uint64_t chain_height = 0;  // index of the tip block
  std::string best_hash;      // hex of the tip block's hash
  uint32_t difficulty = 0;
  uint64_t peer_count = 0;
  uint64_t inbound_peers = 0;
  uint64_t outbound_peers = 0;
  uint64_t mempool_size = 0;
  uint64_t account_count = 0;
  uint64_t total_supply = 0;
  uint64_t total_tx_count = 0;  // the chain height, as the status route fills it

  bool operator==(const StatusResponse&) const = default;
};

struct BlockResponse {
  uint64_t index = 0;
  std::string hash;  // the stored header hash, not recomputed
  std::string prev_hash;
  uint64_t timestamp = 0;
  std::string miner;  // hex of the miner's public key
  std::string miner_address;
  uint64_t nonce = 0;
  uint64_t reward = 0;
  uint64_t tx_count = 0;

  bool operator==(const BlockResponse&) const = default;
};

// A page of blocks.
struct BlocksResponse {
  std::vector<BlockResponse> blocks;
  uint64_t total = 0;

  bool operator==(const BlocksResponse&) const = default;
};

// One transaction as the API shows it. Its version, previous-transaction
// hash, data, proof bytes and signature are not shown. BlockIndex is the type
// of the last key: nullable in TxResponse, a plain number in TxWithBlock.
template <class BlockIndex>
struct TxRecord {
  std::string hash;    // the transaction id
  std::string sender;  // hex of the sender's public key
  std::string sender_address;
  std::string recipient;
  std::string recipient_address;
  uint64_t amount = 0;
  uint64_t fee = 0;
  uint64_t sequence = 0;
  uint64_t timestamp_ms = 0;
  uint32_t dede_steps = 0;
  BlockIndex block_index{};

  bool operator==(const TxRecord&) const = default;
};

// block_index: the block holding the transaction; null for a pending one.
using TxResponse = TxRecord<std::optional<uint64_t>>;
// A transaction of an account's history: block_index 0 for a pending one.
using TxWithBlock = TxRecord<uint64_t>;

// The count comes before the list here, unlike the other list records.
struct MempoolResponse {
  uint64_t count = 0;
  std::vector<TxResponse> transactions;

  bool operator==(const MempoolResponse&) const = default;
};

struct AccountTxsResponse {
  std::vector<TxWithBlock> transactions;
  uint64_t total = 0;

  bool operator==(const AccountTxsResponse&) const = default;
};

struct AccountResponse {
  std::string pubkey;  // hex of the account's public key
  std::string address;
  uint64_t balance = 0;
  uint64_t sequence = 0;  // of the account's last applied outgoing transaction
  uint64_t blocks_mined = 0;
  uint64_t tx_count = 0;
  uint64_t first_seen = 0;   // 0 without activity
  uint64_t last_seen = 0;    // 0 without activity
  std::string last_tx_hash;  // latest transaction or block hash, or empty
  // Of the account's last pending outgoing transaction, or `sequence` when
  // none is pending: the next transaction takes the one after it.
  uint64_t pending_sequence = 0;

  bool operator==(const AccountResponse&) const = default;
};

struct AccountsResponse {
  std::vector<AccountResponse> accounts;
  uint64_t total = 0;

  bool operator==(const AccountsResponse&) const = default;
};

struct PeerResponse {
  std::string addr;       // "peer:" and the peer's port
  std::string direction;  // "inbound" or "outbound"
  uint8_t version = 0;    // from the peer's greeting; 0 before it
  std::string user_agent;
  uint64_t connected_secs = 0;

  bool operator==(const PeerResponse&) const = default;
};

struct PeersResponse {
  std::vector<PeerResponse> peers;
  uint64_t total = 0;

  bool operator==(const PeersResponse&) const = default;
};

// One point of the supply curve.
struct SupplyPoint {
  uint64_t block_index = 0;
  uint64_t timestamp_ms = 0;       // the block's time
  uint64_t reward = 0;             // added at this point
  uint64_t cumulative_supply = 0;  // after this point

  bool operator==(const SupplyPoint&) const = default;
};

struct SubmitTxResponse {
  std::string hash;  // the transaction id
  bool accepted = false;
  std::string message;

  bool operator==(const SubmitTxResponse&) const = default;
};

struct SubmitBlockResponse {
  bool accepted = false;
  std::string message;

  bool operator==(const SubmitBlockResponse&) const = default;
};

// The query of the paged routes; each endpoint applies its own defaults and
// caps to absent or large values.
struct PaginationParams {
  std::optional<uint64_t> offset;
  std::optional<uint64_t> limit;

  bool operator==(const PaginationParams&) const = default;
};

// ---- Converters ---------------------------------------------------------------

// block_index absent; the caller sets it when it knows the block.
TxResponse tx_to_response(const core::Transaction& tx);
// The same keys, with the block that holds the transaction (0: pending).
TxWithBlock tx_with_block(const core::Transaction& tx, uint64_t block_index);
// tx_count is the length of the block's transaction list.
BlockResponse block_to_response(const core::Block& block);

// ---- The paging query ---------------------------------------------------------

// Reads the query part of a request's URI (the text after "?"; empty when
// there is none) as application/x-www-form-urlencoded pairs. Only the keys
// `offset` and `limit` count, compared exactly; other pairs are skipped
// unread. On refusal, the body of the 400 answer, e.g. "Failed to deserialize
// query string: offset: invalid digit found in string".
core::Expected<PaginationParams, std::string> parse_pagination(std::string_view query);

// ---- JSON ---------------------------------------------------------------------
// Lists of records are written by core::json_write of the vector. The readers
// are the strict record readers of core/json.h over the same tables.

void json_write(std::string& out, const StatusResponse& v);
void json_write(std::string& out, const BlockResponse& v);
void json_write(std::string& out, const BlocksResponse& v);
void json_write(std::string& out, const TxResponse& v);
void json_write(std::string& out, const TxWithBlock& v);
void json_write(std::string& out, const MempoolResponse& v);
void json_write(std::string& out, const AccountTxsResponse& v);
void json_write(std::string& out, const AccountResponse& v);
void json_write(std::string& out, const AccountsResponse& v);
void json_write(std::string& out, const PeerResponse& v);
void json_write(std::string& out, const PeersResponse& v);
void json_write(std::string& out, const SupplyPoint& v);
void json_write(std::string& out, const SubmitTxResponse& v);
void json_write(std::string& out, const SubmitBlockResponse& v);

bool json_read(core::JsonReader& r, StatusResponse& v);
bool json_read(core::JsonReader& r, BlockResponse& v);
bool json_read(core::JsonReader& r, BlocksResponse& v);
bool json_read(core::JsonReader& r, TxResponse& v);
bool json_read(core::JsonReader& r, TxWithBlock& v);
bool json_read(core::JsonReader& r, MempoolResponse& v);
bool json_read(core::JsonReader& r, AccountTxsResponse& v);
bool json_read(core::JsonReader& r, AccountResponse& v);
bool json_read(core::JsonReader& r, AccountsResponse& v);
bool json_read(core::JsonReader& r, PeerResponse& v);
bool json_read(core::JsonReader& r, PeersResponse& v);
bool json_read(core::JsonReader& r, SupplyPoint& v);
bool json_read(core::JsonReader& r, SubmitTxResponse& v);
bool json_read(core::JsonReader& r, SubmitBlockResponse& v);

// The answer of a route that finds nothing: the record, or null.
template <class T>
void write_body(std::string& out, const std::optional<T>& value) {
  if (value) {
    json_write(out, *value);
  } else {
    core::write_json_null(out);
  }
}

// ---- What a client reads --------------------------------------------------------
// A client of the API takes only the keys it needs and treats anything else
// (null, a body that is not JSON, a missing key, a value of another type) as
// their absence, so plain-text refusals and other servers' answers read too.

// The `sequence` of an AccountResponse body: an unsigned 64-bit integer, or
// absent (the node does not know the account: the body is null).
std::optional<uint64_t> read_account_sequence(std::string_view body);
// Its `pending_sequence`, or from a node without that field its `sequence`.
std::optional<uint64_t> read_account_pending_sequence(std::string_view body);

// What a SubmitTxResponse body says.
struct SubmitTxReply {
  bool accepted = false;               // true only for the boolean true
  std::optional<std::string> message;  // when it is a text

  bool operator==(const SubmitTxReply&) const = default;
};
SubmitTxReply read_submit_tx_reply(std::string_view body);

}  // namespace olvek::node::rpc
