// The storage forms of Transaction and Block: fixed-width little-endian
// fields in declaration order, u64 element counts, no tags or padding.

#include <algorithm>

#include "core/block.h"
#include "core/codec.h"
#include "core/transaction.h"

namespace olvek::core {

namespace {

// Room reserved on the strength of a count before its elements arrive; past
// this the data grows as its bytes are actually read.
constexpr uint64_t kMaxReservedDataBytes = 1 << 20;

constexpr size_t kTransactionFixedSize = 237;
constexpr size_t kBlockFixedSize = 136;

OlvekError truncated(const char* what) {
  return OlvekError::serialization(std::string("unexpected end of input reading ") + what);
}

size_t transaction_size(const Transaction& tx) { return kTransactionFixedSize + tx.data.size(); }

}  // namespace

void Transaction::encode_binary(Bytes& out) const {
  put_u8(out, version);
  put_bytes(out, sender);
  put_bytes(out, recipient);
  put_u64_le(out, amount);
  put_u64_le(out, fee);
  put_u64_le(out, sequence);
  put_u64_le(out, timestamp_ms);
  put_bytes(out, prev_tx_hash);
  put_u64_le(out, data.size());
  put_bytes(out, data);
  put_bytes(out, dede_proof);
  put_u32_le(out, dede_steps);
  put_bytes(out, signature);
}

Result<Transaction> Transaction::decode_binary(ByteCursor& in) {
  Transaction tx;
  uint64_t data_len = 0;
  if (!in.read_u8(tx.version) || !in.read_array(tx.sender) || !in.read_array(tx.recipient) || !in.read_u64(tx.amount) ||
      !in.read_u64(tx.fee) || !in.read_u64(tx.sequence) || !in.read_u64(tx.timestamp_ms) ||
      !in.read_array(tx.prev_tx_hash) || !in.read_u64(data_len)) {
    return truncated("transaction");
  }
  // The bytes themselves bound the allocation: a length beyond what remains
  // fails before anything is reserved.
  if (data_len > in.remaining()) return truncated("transaction data");
  tx.data.reserve(std::min(data_len, kMaxReservedDataBytes));
  if (!in.read_bytes(static_cast<size_t>(data_len), tx.data) || !in.read_array(tx.dede_proof) ||
      !in.read_u32(tx.dede_steps) || !in.read_array(tx.signature)) {
    return truncated("transaction");
  }
  return tx;
}

Bytes Block::encode_binary() const {
  size_t size = kBlockFixedSize;
  for (const Transaction& tx : transactions) size += transaction_size(tx);
  Bytes out;
  out.reserve(size);
  put_u64_le(out, index);
  put_bytes(out, prev_hash);
  put_u64_le(out, timestamp);
  put_bytes(out, miner);
  put_u64_le(out, nonce);
  put_bytes(out, hash);
  put_u64_le(out, reward);
  put_u64_le(out, transactions.size());
  for (const Transaction& tx : transactions) tx.encode_binary(out);
  return out;
}

Result<Block> Block::decode_binary(ByteView bytes) {
  ByteCursor in(bytes);
  Block block;
  uint64_t count = 0;
  if (!in.read_u64(block.index) || !in.read_array(block.prev_hash) || !in.read_u64(block.timestamp) ||
      !in.read_array(block.miner) || !in.read_u64(block.nonce) || !in.read_array(block.hash) ||
      !in.read_u64(block.reward) || !in.read_u64(count)) {
    return truncated("block");
  }
  // No more transactions than the remaining bytes can hold are reserved for.
  block.transactions.reserve(std::min<uint64_t>(count, in.remaining() / kTransactionFixedSize));
  for (uint64_t i = 0; i < count; ++i) {
    Result<Transaction> tx = Transaction::decode_binary(in);
    if (!tx) return tx.error();
    block.transactions.push_back(std::move(tx).value());
  }
  return block;
}

}  // namespace olvek::core
