/*
 * Builds the API's response records from core transactions and blocks, and binds each record to a
 * field table that the shared JSON reader and writer use. It also parses the offset and limit
 * paging query. Finally, it reads a few fields back out of response bodies for a client, skipping
 * unknown keys and values of the wrong kind.
 */
#include "node/rpc/records.h"

#include <array>
#include <type_traits>

#include "core/bytes.h"
#include "core/wallet.h"
#include "node/rpc/target_text.h"

namespace olvek::node::rpc {

using core::json_field;
using core::JsonField;
using core::JsonReader;
using core::JsonRecord;

namespace {

// A JSON null empties the slot and is consumed. Any other value is read as an unsigned number into
// a newly engaged slot.
bool read_nullable(JsonReader& r, std::optional<uint64_t>& out) {
  if (r.peek_kind() == JsonReader::ValueKind::Null) {
    out.reset();
    return r.read_null();
  }
  return core::json_read(r, out.emplace());
}

void write_nullable(std::string& out, const std::optional<uint64_t>& value) {
  if (value) {
    core::json_write(out, *value);
  } else {
    core::write_json_null(out);
  }
}

template <class R>
constexpr JsonField<R> block_index_field() {
  if constexpr (std::is_same_v<decltype(R::block_index), uint64_t>) {
    return json_field<&R::block_index>("block_index");
  } else {
    return {"block_index", [](JsonReader& r, R& rec) { return read_nullable(r, rec.block_index); },
            [](std::string& out, const R& rec) { write_nullable(out, rec.block_index); }};
  }
}

constexpr JsonField<StatusResponse> kStatusFields[] = {
    json_field<&StatusResponse::chain_height>("chain_height"),
    json_field<&StatusResponse::best_hash>("best_hash"),
    json_field<&StatusResponse::difficulty>("difficulty"),
    json_field<&StatusResponse::peer_count>("peer_count"),
    json_field<&StatusResponse::inbound_peers>("inbound_peers"),
    json_field<&StatusResponse::outbound_peers>("outbound_peers"),
    json_field<&StatusResponse::mempool_size>("mempool_size"),
    json_field<&StatusResponse::account_count>("account_count"),
    json_field<&StatusResponse::total_supply>("total_supply"),
    json_field<&StatusResponse::total_tx_count>("total_tx_count"),
};

constexpr JsonField<BlockResponse> kBlockFields[] = {
    json_field<&BlockResponse::index>("index"),         json_field<&BlockResponse::hash>("hash"),
    json_field<&BlockResponse::prev_hash>("prev_hash"), json_field<&BlockResponse::timestamp>("timestamp"),
    json_field<&BlockResponse::miner>("miner"),         json_field<&BlockResponse::miner_address>("miner_address"),
    json_field<&BlockResponse::nonce>("nonce"),         json_field<&BlockResponse::reward>("reward"),
    json_field<&BlockResponse::tx_count>("tx_count"),
};

constexpr JsonField<BlocksResponse> kBlocksFields[] = {
    json_field<&BlocksResponse::blocks>("blocks"),
    json_field<&BlocksResponse::total>("total"),
};

// TxResponse and TxWithBlock differ only in the type of block_index.
template <class R>
constexpr JsonField<R> kTxFields[] = {
    json_field<&R::hash>("hash"),
    json_field<&R::sender>("sender"),
    json_field<&R::sender_address>("sender_address"),
    json_field<&R::recipient>("recipient"),
    json_field<&R::recipient_address>("recipient_address"),
    json_field<&R::amount>("amount"),
    json_field<&R::fee>("fee"),
    json_field<&R::sequence>("sequence"),
    json_field<&R::timestamp_ms>("timestamp_ms"),
    json_field<&R::dede_steps>("dede_steps"),
    block_index_field<R>(),
};

constexpr JsonField<MempoolResponse> kMempoolFields[] = {
    json_field<&MempoolResponse::count>("count"),
    json_field<&MempoolResponse::transactions>("transactions"),
};

constexpr JsonField<AccountTxsResponse> kAccountTxsFields[] = {
    json_field<&AccountTxsResponse::transactions>("transactions"),
    json_field<&AccountTxsResponse::total>("total"),
};

constexpr JsonField<AccountResponse> kAccountFields[] = {
    json_field<&AccountResponse::pubkey>("pubkey"),
    json_field<&AccountResponse::address>("address"),
    json_field<&AccountResponse::balance>("balance"),
    json_field<&AccountResponse::sequence>("sequence"),
    json_field<&AccountResponse::blocks_mined>("blocks_mined"),
    json_field<&AccountResponse::tx_count>("tx_count"),
    json_field<&AccountResponse::first_seen>("first_seen"),
    json_field<&AccountResponse::last_seen>("last_seen"),
    json_field<&AccountResponse::last_tx_hash>("last_tx_hash"),
    json_field<&AccountResponse::pending_sequence>("pending_sequence"),
};

constexpr JsonField<AccountsResponse> kAccountsFields[] = {
    json_field<&AccountsResponse::accounts>("accounts"),
    json_field<&AccountsResponse::total>("total"),
};

constexpr JsonField<PeerResponse> kPeerFields[] = {
    json_field<&PeerResponse::addr>("addr"),
    json_field<&PeerResponse::direction>("direction"),
    json_field<&PeerResponse::version>("version"),
    json_field<&PeerResponse::user_agent>("user_agent"),
    json_field<&PeerResponse::connected_secs>("connected_secs"),
};

constexpr JsonField<PeersResponse> kPeersFields[] = {
    json_field<&PeersResponse::peers>("peers"),
    json_field<&PeersResponse::total>("total"),
};

constexpr JsonField<SupplyPoint> kSupplyPointFields[] = {
    json_field<&SupplyPoint::block_index>("block_index"),
    json_field<&SupplyPoint::timestamp_ms>("timestamp_ms"),
    json_field<&SupplyPoint::reward>("reward"),
    json_field<&SupplyPoint::cumulative_supply>("cumulative_supply"),
};

constexpr JsonField<SubmitTxResponse> kSubmitTxFields[] = {
    json_field<&SubmitTxResponse::hash>("hash"),
    json_field<&SubmitTxResponse::accepted>("accepted"),
    json_field<&SubmitTxResponse::message>("message"),
};

constexpr JsonField<SubmitBlockResponse> kSubmitBlockFields[] = {
    json_field<&SubmitBlockResponse::accepted>("accepted"),
    json_field<&SubmitBlockResponse::message>("message"),
};

// Each record is paired with its field table under the name given here. The macro below uses these
// pairs for reading and writing.
constexpr JsonRecord<StatusResponse> kStatus{"struct StatusResponse", kStatusFields};
constexpr JsonRecord<BlockResponse> kBlock{"struct BlockResponse", kBlockFields};
constexpr JsonRecord<BlocksResponse> kBlocks{"struct BlocksResponse", kBlocksFields};
constexpr JsonRecord<TxResponse> kTx{"struct TxResponse", kTxFields<TxResponse>};
constexpr JsonRecord<TxWithBlock> kTxWithBlock{"struct TxWithBlock", kTxFields<TxWithBlock>};
constexpr JsonRecord<MempoolResponse> kMempool{"struct MempoolResponse", kMempoolFields};
constexpr JsonRecord<AccountTxsResponse> kAccountTxs{"struct AccountTxsResponse", kAccountTxsFields};
constexpr JsonRecord<AccountResponse> kAccount{"struct AccountResponse", kAccountFields};
constexpr JsonRecord<AccountsResponse> kAccounts{"struct AccountsResponse", kAccountsFields};
constexpr JsonRecord<PeerResponse> kPeer{"struct PeerResponse", kPeerFields};
constexpr JsonRecord<PeersResponse> kPeers{"struct PeersResponse", kPeersFields};
constexpr JsonRecord<SupplyPoint> kSupplyPoint{"struct SupplyPoint", kSupplyPointFields};
constexpr JsonRecord<SubmitTxResponse> kSubmitTx{"struct SubmitTxResponse", kSubmitTxFields};
constexpr JsonRecord<SubmitBlockResponse> kSubmitBlock{"struct SubmitBlockResponse", kSubmitBlockFields};

template <class R>
R tx_record(const core::Transaction& tx) {
  // Every field except block_index is filled. Setting that one is left to the caller.
  R record;
  record.hash = tx.hash_hex();
  record.sender = core::to_hex(tx.sender);
  record.sender_address = tx.sender_address();
  record.recipient = core::to_hex(tx.recipient);
  record.recipient_address = tx.recipient_address();
  record.amount = tx.amount;
  record.fee = tx.fee;
  record.sequence = tx.sequence;
  record.timestamp_ms = tx.timestamp_ms;
  record.dede_steps = tx.dede_steps;
  return record;
}

// ---- The paging query ---------------------------------------------------------

constexpr std::string_view kQueryRefusal = "Failed to deserialize query string: ";

std::string refusal(const std::string& reason) {
  // Every paging refusal begins with kQueryRefusal, followed by the field-specific reason.
  std::string text(kQueryRefusal);
  text += reason;
  return text;
}

// ---- What a client reads --------------------------------------------------------

// Reads the whole body as one JSON object, handing each key to entry (as
// core::read_map does); false for anything else.
template <class Entry>
bool read_object_body(std::string_view body, Entry&& entry) {
  // The top value must be an object, every entry must be handled, and finish must succeed
  // afterwards. A body that is not an object, or that fails anywhere, gives false.
  JsonReader r(body);
  return r.peek_kind() == JsonReader::ValueKind::Object &&
         core::read_map(r, [&](std::string_view key) { return entry(r, key); }) && r.finish();
}

// Reads the value into slot when it is of the kind wanted, else skips it and
// empties the slot: as in a parsed document, the last repeat of a key counts.
template <class T, class Read>
bool read_if(JsonReader& r, JsonReader::ValueKind wanted, std::optional<T>& slot, Read&& read) {
  // A value of the wrong kind is skipped rather than refused, and it clears anything an earlier
  // repeat of the key stored. For example, {"sequence":5,"sequence":"x"} leaves sequence absent.
  if (r.peek_kind() != wanted) {
    slot.reset();
    return r.skip_value();
  }
  return read(slot.emplace());
}

// The unsigned 64-bit integers under `keys` of an object body, each absent
// when missing or of another type.
template <size_t N>
std::array<std::optional<uint64_t>, N> read_u64_fields(std::string_view body,
                                                       const std::array<std::string_view, N>& keys) {
  std::array<std::optional<uint64_t>, N> values;
  bool ok = read_object_body(body, [&](JsonReader& r, std::string_view key) {
    // Keys not in `keys` are skipped, so extra fields in a body are ignored.
    for (size_t i = 0; i < N; ++i) {
      if (key == keys[i]) {
        return read_if(r, JsonReader::ValueKind::Number, values[i],
                       [&](uint64_t& n) { return r.read_unsigned(n, UINT64_MAX, "u64"); });
      }
    }
    return r.skip_value();
  });
  // Any failure while reading the object discards every value read so far and returns all fields
  // absent.
  return ok ? values : std::array<std::optional<uint64_t>, N>{};
}

}  // namespace

// ---- Converters ---------------------------------------------------------------

TxResponse tx_to_response(const core::Transaction& tx) { return tx_record<TxResponse>(tx); }

TxWithBlock tx_with_block(const core::Transaction& tx, uint64_t block_index) {
  auto record = tx_record<TxWithBlock>(tx);
  // Unlike tx_to_response, this always sets a block index, since TxWithBlock's field is a plain
  // number.
  record.block_index = block_index;
  return record;
}

BlockResponse block_to_response(const core::Block& block) {
  return BlockResponse{
      .index = block.index,
      .hash = core::to_hex(block.hash),
      .prev_hash = core::to_hex(block.prev_hash),
      .timestamp = block.timestamp,
      .miner = core::to_hex(block.miner),
      .miner_address = core::address_from_pubkey(block.miner),
      .nonce = block.nonce,
      .reward = block.reward,
      .tx_count = block.transactions.size(),
  };
}

// ---- The paging query ---------------------------------------------------------

core::Expected<PaginationParams, std::string> parse_pagination(std::string_view query) {
  PaginationParams params;
  // Pairs are split on '&', and empty pairs such as the one in "a&&b" are skipped. For example,
  // "offset=10&limit=5&x=1" yields offset 10 and limit 5, and the unknown x is ignored.
  while (!query.empty()) {
    size_t amp = query.find('&');
    std::string_view pair = query.substr(0, amp);
    query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
    if (pair.empty()) continue;
    size_t eq = pair.find('=');
    // The name is percent-decoded with '+' as a blank before comparison, so an encoded "limit"
    // still matches.
    std::string name = percent_decode(pair.substr(0, eq), Plus::Blank);
    std::optional<uint64_t>* field = name == "offset" ? &params.offset : name == "limit" ? &params.limit : nullptr;
    if (field == nullptr) continue;
    // A repeat is refused, so "limit=1&limit=2" answers "Failed to deserialize query string:
    // duplicate field `limit`".
    if (field->has_value()) return refusal("duplicate field `" + name + "`");
    // A pair with no '=' hands read_u64 an empty value.
    std::string value = eq == std::string_view::npos ? std::string() : percent_decode(pair.substr(eq + 1), Plus::Blank);
    uint64_t number = 0;
    // read_u64 returns a reason on failure and null on success. The reason is prefixed with the
    // field name.
    if (const char* reason = read_u64(value, number)) return refusal(name + ": " + reason);
    *field = number;
  }
  return params;
}

// ---- JSON ---------------------------------------------------------------------

#define OLVEK_RPC_RECORD_JSON(Type, table)                                                \
  void json_write(std::string& out, const Type& v) { core::write_record(out, table, v); } \
  bool json_read(JsonReader& r, Type& v) { return core::read_record(r, table, v); }

// Each use defines json_write and json_read for one record type over its table. The two directions
// therefore always share the same keys.
OLVEK_RPC_RECORD_JSON(StatusResponse, kStatus)
OLVEK_RPC_RECORD_JSON(BlockResponse, kBlock)
OLVEK_RPC_RECORD_JSON(BlocksResponse, kBlocks)
OLVEK_RPC_RECORD_JSON(TxResponse, kTx)
OLVEK_RPC_RECORD_JSON(TxWithBlock, kTxWithBlock)
OLVEK_RPC_RECORD_JSON(MempoolResponse, kMempool)
OLVEK_RPC_RECORD_JSON(AccountTxsResponse, kAccountTxs)
OLVEK_RPC_RECORD_JSON(AccountResponse, kAccount)
OLVEK_RPC_RECORD_JSON(AccountsResponse, kAccounts)
OLVEK_RPC_RECORD_JSON(PeerResponse, kPeer)
OLVEK_RPC_RECORD_JSON(PeersResponse, kPeers)
OLVEK_RPC_RECORD_JSON(SupplyPoint, kSupplyPoint)
OLVEK_RPC_RECORD_JSON(SubmitTxResponse, kSubmitTx)
OLVEK_RPC_RECORD_JSON(SubmitBlockResponse, kSubmitBlock)

#undef OLVEK_RPC_RECORD_JSON

// ---- What a client reads --------------------------------------------------------

std::optional<uint64_t> read_account_sequence(std::string_view body) {
  // Gives the body's sequence, or nothing when the body is not an object or sequence is missing or
  // not a number.
  return read_u64_fields<1>(body, {"sequence"})[0];
}

std::optional<uint64_t> read_account_pending_sequence(std::string_view body) {
  auto [sequence, pending] = read_u64_fields<2>(body, {"sequence", "pending_sequence"});
  // The pending sequence wins when present. {"sequence":3} gives 3, and
  // {"sequence":3,"pending_sequence":5} gives 5.
  return pending ? pending : sequence;
}

SubmitTxReply read_submit_tx_reply(std::string_view body) {
  std::optional<bool> accepted;
  std::optional<std::string> message;
  bool ok = read_object_body(body, [&](JsonReader& r, std::string_view key) {
    if (key == "accepted")
      return read_if(r, JsonReader::ValueKind::Bool, accepted, [&](bool& b) { return r.read_bool(b); });
    if (key == "message")
      return read_if(r, JsonReader::ValueKind::String, message, [&](std::string& s) { return r.read_string(s); });
    return r.skip_value();
  });
  // A body that cannot be read as an object gives a default-constructed reply.
  if (!ok) return {};
  // A missing or non-boolean accepted counts as false. The message stays absent unless it was a
  // string.
  return {accepted.value_or(false), std::move(message)};
}

}  // namespace olvek::node::rpc
