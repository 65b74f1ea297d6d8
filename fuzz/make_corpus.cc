// Writes the seed corpora of the fuzz targets from real encodings: signed and
// proved transactions, blocks with their header hashes, every peer message
// kind, framed streams, a ledger map, a wallet file, a status snapshot and
// address texts. The output is the same on every run; regenerate with
//
//   build-fuzz/fuzz/make_corpus fuzz/corpus
//
// Inputs that a fuzzer found are kept beside these as regress-* files.
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "cli/pool_protocol.h"
#include "core/block.h"
#include "core/finality.h"
#include "core/genesis.h"
#include "core/hash.h"
#include "core/ledger.h"
#include "core/transaction.h"
#include "core/wallet.h"
#include "node/rpc/records.h"
#include "node/state_file.h"
#include "node/wire/frame_io.h"
#include "node/wire/protocol.h"

using namespace olvek;
using node::Message;
namespace fs = std::filesystem;

namespace {

fs::path g_root;

void put(const std::string& target, const std::string& name, std::string_view bytes) {
  fs::path dir = g_root / target;
  fs::create_directories(dir);
  std::ofstream(dir / name, std::ios::binary).write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

void put(const std::string& target, const std::string& name, const core::Bytes& bytes) {
  put(target, name, std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

core::SigningKey key(uint8_t fill) {
  std::array<uint8_t, 32> seed;
  seed.fill(fill);
  return core::SigningKey(seed);
}

// Built as the wallet builds one, at a fixed time.
core::Transaction signed_tx(const core::SigningKey& signer, uint64_t sequence, core::Bytes data) {
  core::Transaction tx;
  tx.version = 1;
  tx.sender = signer.public_key;
  tx.recipient = key(0x42).public_key;
  tx.amount = 2'500'000;
  tx.fee = 1'000;
  tx.sequence = sequence;
  tx.timestamp_ms = 1772975800000;
  tx.prev_tx_hash = core::sha3_256(core::as_bytes("previous"));
  tx.data = std::move(data);
  tx.dede_steps = core::DEDE_STEPS;
  tx.dede_proof = core::Vozada256::hash(tx.to_bytes_for_dede(), tx.dede_steps);
  tx.signature = signer.sign(tx.signing_message());
  return tx;
}

core::Block block_after(const core::Block& previous, std::vector<core::Transaction> txs) {
  core::Block block;
  block.index = previous.index + 1;
  block.prev_hash = previous.hash;
  block.timestamp = previous.timestamp + 60'000;
  block.miner = key(0x07).public_key;
  block.nonce = 12345;
  block.reward = 15'850'000;
  block.transactions = std::move(txs);
  block.hash = block.hash_header();
  return block;
}

template <class R>
std::string json(const R& record) {
  std::string out;
  record.serialize(out);
  return out;
}

// A REST answer for the rest_replies target: the record's place in that
// target's list as one byte, then its body.
template <class R>
std::string reply(uint8_t kind, const R& record) {
  std::string out(1, static_cast<char>(kind));
  node::rpc::json_write(out, record);
  return out;
}

// The array form of a record: its object's values in order, as the readers
// also accept. Only for objects whose values hold no braces.
std::string array_form(const std::string& object) {
  std::string out = "[";
  bool in_key = false, after_colon = false;
  int depth = 0;
  for (size_t i = 1; i + 1 < object.size(); ++i) {
    char c = object[i];
    if (depth == 0 && c == '"' && !after_colon) {
      in_key = !in_key;
      continue;
    }
    if (in_key) continue;
    if (depth == 0 && c == ':') {
      after_colon = true;
      continue;
    }
    if (c == '[' || c == '{') ++depth;
    if (c == ']' || c == '}') --depth;
    if (depth == 0 && c == ',') after_colon = false;
    out += c;
  }
  return out + "]";
}

std::string frames(const std::vector<Message>& messages) {
  std::string out = "seed";  // the four bytes that seed the piece sizes
  for (const Message& m : messages) {
    node::Frame frame = node::encode_frame(m).value();
    out.append(reinterpret_cast<const char*>(frame.bytes().data()), frame.bytes().size());
  }
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: make_corpus DIRECTORY\n");
    return 2;
  }
  g_root = argv[1];

  const core::SigningKey alice = key(0x11);
  const core::Transaction tx = signed_tx(alice, 1, {});
  const core::Transaction with_data = signed_tx(alice, 2, {0, 1, 2, 0xfe, 0xff, 'o', 'v', 'k'});
  const core::Block genesis = core::genesis_block();
  const core::Block one = block_after(genesis, {});
  const core::Block two = block_after(one, {tx, with_data});

  // Transactions as JSON: object and array form, spaced, with unknown keys.
  put("transaction_json", "object", json(tx));
  put("transaction_json", "object-data", json(with_data));
  put("transaction_json", "array", array_form(json(tx)));
  std::string spaced = json(tx);
  spaced.insert(1, " \"memo\" : {\"nested\": [1, [2, {\"x\": null}], \"s\\u00e9\"]} ,\n\t");
  put("transaction_json", "unknown-keys", spaced);

  // Blocks as JSON: without the optional list, with transactions, array form.
  put("block_json", "genesis", json(genesis));
  put("block_json", "empty", json(one));
  put("block_json", "two-txs", json(two));
  std::string no_list = json(one);
  no_list.erase(no_list.find(",\"transactions\""), std::string::npos);
  put("block_json", "no-list", no_list + "}");
  put("block_json", "array-no-list", array_form(no_list + "}"));

  // Storage forms.
  put("record_binary", "genesis", genesis.encode_binary());
  put("record_binary", "two-txs", two.encode_binary());
  core::Bytes tx_bytes;
  with_data.encode_binary(tx_bytes);
  put("record_binary", "transaction", tx_bytes);

  // The ledger map, as "ledger.bin" holds it.
  core::Ledger ledger = core::Ledger::premine();
  ledger.apply_coinbase(one.miner, one.reward);
  put("ledger_map", "premine", core::encode_ledger_map(core::Ledger::premine().accounts));
  put("ledger_map", "two-accounts", core::encode_ledger_map(ledger.accounts));

  // The wallet file as `wallet generate` writes it, and in array form.
  core::WalletFile wallet{core::Wallet::from_hex(std::string(64, 'a')).value().to_file()};
  put("wallet_file", "pretty", wallet.to_pretty_json());
  put("wallet_file", "array", "[\"" + wallet.private_key_hex + "\"]");
  put("wallet_file", "spaced-key", "{\"private_key_hex\":\"  " + std::string(64, 'B') + "\\n\"}");

  // Every message kind.
  core::TxAck ack{tx.hash(), alice.public_key, {}, 1772975800500};
  ack.signature = alice.sign(ack.signing_message());
  const std::vector<Message> kinds = {
      {Message::Hello{1, 8333, "olvek/0.2.0"}},
      {Message::GetPeers{}},
      {Message::Peers{{node::parse_socket_addr("198.51.100.7:8333").value(),
                       node::parse_socket_addr("[2001:db8::5]:8333").value(),
                       node::parse_socket_addr("[fe80::1%3]:8333").value(),
                       node::parse_socket_addr("[::ffff:10.0.0.1]:0").value()}}},
      {Message::Tx{tx}},
      {Message::GetTxHashes{}},
      {Message::TxHashes{{tx.hash_hex(), with_data.hash_hex()}}},
      {Message::GetTxs{{tx.hash_hex()}}},
      {Message::Ping{1772975800000000000}},
      {Message::Pong{1772975800000000000}},
      {Message::GetChainHeight{}},
      {Message::ChainHeight{1200}},
      {Message::GetBlocks{1, 100}},
      {Message::Blocks{{one, two}}},
      {Message::NewBlock{two}},
      {Message::TxAck{ack}},
      {Message::GetTxStatus{tx.hash_hex()}},
      {Message::TxStatus{tx.hash_hex(), 3, true}},
  };
  for (const Message& m : kinds) put("message", std::string(node::kind_name(m.kind())), json(m));
  put("message", "Ping-array", "{\"Ping\":[7]}");
  put("message", "GetPeers-null", "{\"GetPeers\":null}");
  put("message", "Hello-escapes",
      "{\"Hello\":{\"user_agent\":\"a\\\\b\\u001b[31m\\u202e\xc3\xa9\",\"version\":1,"
      "\"listen_port\":1}}");

  // Framed streams: a conversation, and one with a refused length at the end.
  put("frame_reader", "conversation", frames({kinds[0], kinds[1], kinds[2], kinds[7], kinds[13]}));
  put("frame_reader", "small-frames", frames({kinds[9], kinds[10], kinds[8], kinds[4]}));
  put("frame_reader", "too-large", frames({kinds[7]}) + std::string("\x00\x10\x00\x01", 4) + "xyz");

  // "node-state.json" as the status task writes it, and in array form.
  node::NodeStateFile state{1200, core::to_hex(two.hash), 5, 2, 3, 17, 20'000'015'850'000, 3600, 1772975800};
  put("state_file", "written", state.to_json());
  put("state_file", "array", array_form(state.to_json()));

  // The REST API's answers, in the order of the rest_replies target's list.
  namespace rpc = node::rpc;
  rpc::TxResponse pending = rpc::tx_to_response(tx), mined = rpc::tx_to_response(with_data);
  mined.block_index = 2;
  rpc::AccountResponse account{core::to_hex(alice.public_key),
                               core::address_from_pubkey(alice.public_key),
                               5'000'000,
                               2,
                               0,
                               2,
                               1772975800000,
                               1772975860000,
                               with_data.hash_hex(),
                               3};
  rpc::PeerResponse peer{"peer:8333", "outbound", 1, "olvek/0.2.0", 42};
  put("rest_replies", "status",
      reply(0, rpc::StatusResponse{2, core::to_hex(two.hash), 14, 3, 1, 2, 1, 3, 20'000'030'699'000, 2}));
  put("rest_replies", "block", reply(1, rpc::block_to_response(two)));
  put("rest_replies", "blocks", reply(2, rpc::BlocksResponse{{rpc::block_to_response(one)}, 3}));
  put("rest_replies", "tx-pending", reply(3, pending));
  put("rest_replies", "tx-mined", reply(3, mined));
  put("rest_replies", "tx-with-block", reply(4, rpc::tx_with_block(tx, 2)));
  put("rest_replies", "mempool", reply(5, rpc::MempoolResponse{1, {pending}}));
  put("rest_replies", "account-txs", reply(6, rpc::AccountTxsResponse{{rpc::tx_with_block(tx, 0)}, 1}));
  put("rest_replies", "account", reply(7, account));
  put("rest_replies", "accounts", reply(8, rpc::AccountsResponse{{account}, 1}));
  put("rest_replies", "peer", reply(9, peer));
  put("rest_replies", "peers", reply(10, rpc::PeersResponse{{peer}, 1}));
  put("rest_replies", "supply-point", reply(11, rpc::SupplyPoint{1, 1772975760000, 15'850'000, 20'000'015'850'000}));
  put("rest_replies", "submit-tx", reply(12, rpc::SubmitTxResponse{tx.hash_hex(), true, "Transaction accepted"}));
  put("rest_replies", "submit-tx-refused",
      reply(12, rpc::SubmitTxResponse{tx.hash_hex(), false, "Invalid sequence: expected 1, got 3"}));
  put("rest_replies", "submit-block", reply(13, rpc::SubmitBlockResponse{true, "Block accepted"}));
  put("rest_replies", "null", std::string("\x07null", 5));
  put("rest_replies", "plain-text", "\x0clength limit exceeded");

  // Request bodies of the two POST routes, as the rest_body target takes them:
  // the route's record as one byte (even: transaction), the Content-Type
  // value and a line feed, then the body.
  const std::string as_tx(1, '\0'), as_block(1, '\1');
  put("rest_body", "submit-tx", as_tx + "application/json\n" + json(tx));
  put("rest_body", "submit-block", as_block + "application/vnd.olvek+json; charset=utf-8\n" + json(two));
  put("rest_body", "text-plain", as_tx + "text/plain\n" + json(tx));
  put("rest_body", "unfit", as_tx + "Application/JSON\n{\"version\":1}");
  put("rest_body", "malformed", as_block + "application/json\n{\"index\":1,");

  // Paging queries and numbers.
  const char* queries[] = {"offset=0&limit=10", "limit=%2B5&offset=+7", "18446744073709551615",
                           "offset=1&offset=2", "a=1&&limit=3&b",       "of%66set=20000000000000000000"};
  for (size_t i = 0; i < std::size(queries); ++i) put("rest_query", "query-" + std::to_string(i), queries[i]);

  // A pool's replies, as a pool writes them.
  std::string work, share_reply;
  cli::json_write(work, cli::WorkResp{3, core::to_hex(two.hash), 1772975880000, core::to_hex(alice.public_key), 14, 8});
  cli::json_write(share_reply, cli::ShareResp{true, false, "Share accepted"});
  put("pool_replies", "work", work);
  put("pool_replies", "work-array", array_form(work));
  put("pool_replies", "no-work",
      "{\"block_index\":0,\"prev_hash\":\"\",\"timestamp\":0,\"pool_pubkey\":\"\","
      "\"difficulty\":0,\"share_difficulty\":0,\"height\":3}");
  put("pool_replies", "share-reply", share_reply);
  put("pool_replies", "share-block", "[true,true,\"Block found \\u2605\"]");

  // Address texts of every form the parsers take.
  const char* addrs[] = {
      "198.51.100.7:8333",   "[2001:db8::5]:8333",     "[fe80::1%3]:8333", "[::ffff:1.2.3.4]:0", "[::]:65535",
      "[1:2:3:4:5:6:7:8]:1", "[1::2:3:4:5:6:7]:08333", "[::1.2.3.4]:1",    "[ABCD:0:0::0001]:9", "0.0.0.0:0",
      "2001:db8::5",         "255.255.255.255"};
  for (size_t i = 0; i < std::size(addrs); ++i) put("socket_addr", "addr-" + std::to_string(i), addrs[i]);
  return 0;
}
