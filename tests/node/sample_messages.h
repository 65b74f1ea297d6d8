// Sample messages for tests: one or more of every kind, each with its exact
// compact JSON, and the records they carry.
#pragma once

#include <string>
#include <vector>

#include "node/wire/protocol.h"

namespace olvek::node::testing {

// Fills sender, recipient and signature with seed, seed + 1 and seed + 2, so transactions from
// different seeds differ there; every other field is fixed. The uint8_t casts wrap, so seed 255
// gives a recipient filled with 0 and a signature filled with 1.
inline core::Transaction sample_tx(uint8_t seed) {
  core::Transaction tx;
  tx.version = 1;
  tx.sender.fill(seed);
  tx.recipient.fill(static_cast<uint8_t>(seed + 1));
  tx.amount = 1'000'000;
  tx.fee = 10;
  tx.sequence = 3;
  tx.timestamp_ms = 1765700000000;
  tx.data = {0, 255, 7};
  tx.dede_proof.fill(9);
  tx.dede_steps = 2000;
  tx.signature.fill(static_cast<uint8_t>(seed + 2));
  return tx;
}

// Every field but index and the transaction count is fixed; the nonce is UINT64_MAX, so the
// largest u64 appears in the block's serialised form.
inline core::Block sample_block(uint64_t index, size_t txs) {
  core::Block block;
  block.index = index;
  block.prev_hash.fill(4);
  block.timestamp = 1765700000123;
  block.miner.fill(5);
  block.nonce = UINT64_MAX;
  block.hash.fill(6);
  block.reward = 15'850'000;
  // Transaction i takes seed i cast to uint8_t, so the seeds repeat after 256 transactions.
  for (size_t i = 0; i < txs; ++i) block.transactions.push_back(sample_tx(static_cast<uint8_t>(i)));
  return block;
}

// Writes n copies of value as a JSON array: byte_array(3, 2) gives "[2,2,2]" and n = 0 gives "[]";
// the expected TxAck text spells its fixed-size fields this way.
inline std::string byte_array(size_t n, int value) {
  std::string out = "[";
  for (size_t i = 0; i < n; ++i) out += (i ? "," : "") + std::to_string(value);
  return out + "]";
}

// Returns what record.serialize appends to an empty string; the expected texts for Tx, Blocks and
// NewBlock embed it, so those cases check only the envelope around the record.
inline std::string serialized(const auto& record) {
  std::string out;
  record.serialize(out);
  return out;
}

// A message paired with the exact compact JSON it must serialise to.
struct WrittenCase {
  Message message;
  std::string json;
};

// Kinds without fields are expected as a bare quoted name such as "GetPeers". Peers, TxHashes and
// Blocks appear both empty and filled, TxStatus with zero acks and with UINT32_MAX, and Pong with
// UINT64_MAX, which prints as 18446744073709551615.
inline std::vector<WrittenCase> every_kind() {
  core::TxAck ack;
  ack.tx_hash.fill(1);
  ack.peer_pubkey.fill(2);
  ack.signature.fill(255);
  ack.timestamp_ms = 1765700000000;
  const core::Transaction tx = sample_tx(3);
  // genesis has index 0 and no transactions; full has index 1 and two.
  const core::Block genesis = sample_block(0, 0), full = sample_block(1, 2);
  // A 64-character hash text; TxHashes also carries the one-character "x", and the expected JSON
  // copies both as given.
  const std::string hex(64, 'a');
  return {
      {{Message::Hello{1, 8333, "olvek/0.2.0 \xc3\xa9\xe2\x9c\x93 \"q\"\\\n"}},
       R"({"Hello":{"version":1,"listen_port":8333,"user_agent":"olvek/0.2.0 )"
       "\xc3\xa9\xe2\x9c\x93"
       R"( \"q\"\\\n"}})"},
      {{Message::GetPeers{}}, R"("GetPeers")"},
      {{Message::Peers{{parse_socket_addr("198.51.100.7:8333").value(), parse_socket_addr("[2001:db8::5]:1").value(),
                        parse_socket_addr("[fe80::1%4]:8333").value(),
                        parse_socket_addr("[::ffff:10.0.0.1]:0").value()}}},
       R"({"Peers":{"addrs":["198.51.100.7:8333","[2001:db8::5]:1","[fe80::1%4]:8333","[::ffff:10.0.0.1]:0"]}})"},
      {{Message::Peers{}}, R"({"Peers":{"addrs":[]}})"},
      {{Message::Tx{tx}}, R"({"Tx":{"tx":)" + serialized(tx) + "}}"},
      {{Message::GetTxHashes{}}, R"("GetTxHashes")"},
      {{Message::TxHashes{{hex, "x"}}}, R"({"TxHashes":{"hashes":[")" + hex + R"(","x"]}})"},
      {{Message::TxHashes{}}, R"({"TxHashes":{"hashes":[]}})"},
      {{Message::GetTxs{{hex}}}, R"({"GetTxs":{"hashes":[")" + hex + R"("]}})"},
      {{Message::Ping{1765700000000000000}}, R"({"Ping":{"nonce":1765700000000000000}})"},
      {{Message::Pong{UINT64_MAX}}, R"({"Pong":{"nonce":18446744073709551615}})"},
      {{Message::GetChainHeight{}}, R"("GetChainHeight")"},
      {{Message::ChainHeight{1200}}, R"({"ChainHeight":1200})"},
      {{Message::GetBlocks{1201, 1300}}, R"({"GetBlocks":{"from":1201,"to":1300}})"},
      {{Message::Blocks{{genesis, full}}}, R"({"Blocks":[)" + serialized(genesis) + "," + serialized(full) + "]}"},
      {{Message::Blocks{}}, R"({"Blocks":[]})"},
      {{Message::NewBlock{full}}, R"({"NewBlock":)" + serialized(full) + "}"},
      {{Message::TxAck{ack}},
       R"({"TxAck":{"tx_hash":)" + byte_array(32, 1) + R"(,"peer_pubkey":)" + byte_array(32, 2) + R"(,"signature":)" +
           byte_array(64, 255) + R"(,"timestamp_ms":1765700000000}})"},
      {{Message::GetTxStatus{hex}}, R"({"GetTxStatus":{"tx_hash":")" + hex + R"("}})"},
      {{Message::TxStatus{"zz", 0, false}}, R"({"TxStatus":{"tx_hash":"zz","acks":0,"is_final":false}})"},
      {{Message::TxStatus{hex, UINT32_MAX, true}},
       R"({"TxStatus":{"tx_hash":")" + hex + R"(","acks":4294967295,"is_final":true}})"},
  };
}

}  // namespace olvek::node::testing
