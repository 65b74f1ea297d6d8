/*
 * Checks the binary record layout of Transaction and Block: field offsets, sizes, encoding in one
 * allocation, round trips, and how cut, padded and hostile input decodes. A block is a 136-byte
 * header ending in a u64 transaction count, followed by its transactions back to back.
 * Block::decode_binary takes a whole buffer, while Transaction::decode_binary moves a ByteCursor
 * past exactly its own bytes.
 */
#include <gtest/gtest.h>

#include <limits>

#include "core/block.h"
#include "core/chain_testing.h"
#include "core/codec.h"
#include "core/transaction.h"

namespace olvek::core {
namespace {

using testing::filled;

// Each field has its own fill byte, so a shifted field shows as the wrong byte at an offset; the
// record is 237 + data_len bytes.
Transaction sample_tx(size_t data_len) {
  Transaction tx;
  tx.version = 1;
  tx.sender = filled(0x11);
  tx.recipient = filled(0x22);
  tx.amount = 0x0102030405060708ULL;
  tx.fee = 9;
  tx.sequence = 3;
  tx.timestamp_ms = 1772975700123ULL;
  tx.prev_tx_hash = filled(0x33);
  tx.data.assign(data_len, 0xab);
  tx.dede_proof = filled(0x44);
  tx.dede_steps = 2000;
  tx.signature.fill(0x55);
  return tx;
}

Block sample_block(size_t tx_count) {
  Block b;
  b.index = 7;
  b.prev_hash = filled(0x66);
  b.timestamp = 1772975700000ULL;
  b.miner = filled(0x77);
  b.nonce = 0xdeadbeef;
  b.hash = filled(0x88);
  b.reward = 15850000;
  // Transaction i has i*5 data bytes, so three transactions take 237*3 + 0 + 5 + 10 bytes after
  // the header.
  for (size_t i = 0; i < tx_count; ++i) b.transactions.push_back(sample_tx(i * 5));
  return b;
}

TEST(RecordBinaryTest, TransactionLayoutIsFixed) {
  Transaction tx = sample_tx(0);
  Bytes out;
  tx.encode_binary(out);
  // With empty data, the u64 data length sits at 129, dede_proof at 137, the u32 dede_steps at
  // 169, and the signature fills 173 through 236.
  ASSERT_EQ(out.size(), 237u);
  EXPECT_EQ(out[0], 1);
  EXPECT_EQ(out[1], 0x11);
  EXPECT_EQ(out[33], 0x22);
  EXPECT_EQ(load_u64_le(&out[65]), tx.amount);
  EXPECT_EQ(load_u64_le(&out[73]), 9u);
  EXPECT_EQ(load_u64_le(&out[81]), 3u);
  EXPECT_EQ(load_u64_le(&out[89]), tx.timestamp_ms);
  EXPECT_EQ(out[97], 0x33);
  EXPECT_EQ(load_u64_le(&out[129]), 0u);  // data length: eight zero bytes
  EXPECT_EQ(out[137], 0x44);
  EXPECT_EQ(load_u32_le(&out[169]), 2000u);
  EXPECT_EQ(out[173], 0x55);
  EXPECT_EQ(out[236], 0x55);

  Bytes full;
  sample_tx(256).encode_binary(full);
  EXPECT_EQ(full.size(), 493u);
  EXPECT_EQ(load_u64_le(&full[129]), 256u);
}

TEST(RecordBinaryTest, EmptyBlockIs136BytesEndingInZeroCount) {
  Block b = sample_block(0);
  Bytes out = b.encode_binary();
  ASSERT_EQ(out.size(), 136u);
  EXPECT_EQ(load_u64_le(&out[0]), 7u);
  EXPECT_EQ(out[8], 0x66);
  EXPECT_EQ(load_u64_le(&out[40]), b.timestamp);
  EXPECT_EQ(out[48], 0x77);
  EXPECT_EQ(load_u64_le(&out[80]), 0xdeadbeefu);
  EXPECT_EQ(out[88], 0x88);
  EXPECT_EQ(load_u64_le(&out[120]), 15850000u);
  EXPECT_EQ(load_u64_le(&out[128]), 0u);
  auto back = Block::decode_binary(out);
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(*back, b);
}

TEST(RecordBinaryTest, SizesAndRoundTrips) {
  struct Case {
    size_t txs;
    size_t size;
  } cases[] = {{0, 136}, {1, 136 + 237}, {3, 136 + 237 * 3 + 0 + 5 + 10}};
  for (const Case& c : cases) {
    Block b = sample_block(c.txs);
    Bytes out = b.encode_binary();
    EXPECT_EQ(out.size(), c.size) << c.txs;
    // A capacity above the size would mean the buffer grew during encoding instead of being sized
    // once from the record's length.
    EXPECT_EQ(out.capacity(), c.size) << "one exact allocation";
    auto back = Block::decode_binary(out);
    ASSERT_TRUE(back.ok()) << c.txs;
    EXPECT_EQ(*back, b);
    EXPECT_EQ(back->encode_binary(), out);
  }
  Block ten;
  ten.transactions.push_back(sample_tx(10));
  EXPECT_EQ(ten.encode_binary().size(), 383u);
}

TEST(RecordBinaryTest, EveryTruncationFailsAndTrailingBytesAreIgnored) {
  Block b = sample_block(2);
  Bytes out = b.encode_binary();
  // Every prefix, the empty one included, must be refused, whether the cut falls in the header, a
  // length field or the data.
  for (size_t len = 0; len < out.size(); ++len) {
    Bytes cut(out.begin(), out.begin() + len);
    EXPECT_FALSE(Block::decode_binary(cut).ok()) << "length " << len;
  }
  Bytes longer = out;
  longer.insert(longer.end(), {1, 2, 3, 4, 5});
  auto back = Block::decode_binary(longer);
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(*back, b);
}

TEST(RecordBinaryTest, TransactionDecodeConsumesExactlyItsBytes) {
  Bytes out;
  sample_tx(3).encode_binary(out);
  sample_tx(0).encode_binary(out);
  out.push_back(0xff);
  ByteCursor in(out);
  auto first = Transaction::decode_binary(in);
  ASSERT_TRUE(first.ok());
  // sample_tx(3) is 237 + 3 = 240 bytes; the second record must start exactly there, and the 0xff
  // after it stays unread.
  EXPECT_EQ(in.position(), 240u);
  auto second = Transaction::decode_binary(in);
  ASSERT_TRUE(second.ok());
  EXPECT_EQ(*second, sample_tx(0));
  EXPECT_EQ(in.remaining(), 1u);
}

// A count far beyond the input must fail when the elements run out, not
// reserve room for the count (a reserve of 2^64-1 elements would throw).
TEST(RecordBinaryTest, HostileCountsFailWithoutReservingForThem) {
  const uint64_t counts[] = {5, 1000000, std::numeric_limits<uint64_t>::max()};
  for (uint64_t count : counts) {
    Bytes block = sample_block(2).encode_binary();
    // Offset 128 is the block's transaction count, and 129 below is the transaction's data length.
    // Even 5 overruns: the block holds two transactions, and the transaction's 4 data bytes are
    // followed by 100 fixed bytes, one short of what a length of 5 needs.
    store_u64_le(&block[128], count);
    EXPECT_FALSE(Block::decode_binary(block).ok()) << count;

    Bytes tx;
    sample_tx(4).encode_binary(tx);
    store_u64_le(&tx[129], count);
    ByteCursor in(tx);
    EXPECT_FALSE(Transaction::decode_binary(in).ok()) << count;
  }
}

// Decoding checks structure only, so these out-of-range-looking values come back unchanged.
TEST(RecordBinaryTest, FieldValuesAreNotJudged) {
  Block b = sample_block(1);
  b.transactions[0].version = 0xff;
  b.transactions[0].dede_steps = 0xffffffff;
  b.reward = 0;
  auto back = Block::decode_binary(b.encode_binary());
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(*back, b);
}

}  // namespace
}  // namespace olvek::core
