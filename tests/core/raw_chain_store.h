// Writes a chain store directly in the store's layout, without the chain's
// checks or header hashes: long chains for tests and benchmarks in a moment,
// where what is read matters and how it was mined does not.
#pragma once

#include <rocksdb/db.h>
#include <rocksdb/write_batch.h>

#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/block.h"
#include "core/block_rules.h"
#include "core/bytes.h"
#include "core/genesis.h"
#include "core/hash.h"

namespace olvek::core::testing {

// The genesis block, then `blocks` at their own indexes (1, 2, ... as a
// chain has them), the tip height the last one's and the difficulty given,
// kept after every retarget height as well. The store must not exist yet.
inline void write_raw_chain(const std::filesystem::path& store, const std::vector<Block>& blocks,
                            uint32_t difficulty = 1) {
  rocksdb::Options options;
  options.create_if_missing = true;
  options.error_if_exists = true;
  rocksdb::DB* raw = nullptr;
  rocksdb::Status opened = rocksdb::DB::Open(options, store.string(), &raw);
  if (!opened.ok()) throw std::runtime_error(opened.ToString());
  std::unique_ptr<rocksdb::DB> db(raw);
  auto key = [](uint64_t height) {
    std::string k = "b:";
    k.resize(10);
    store_u64_le(reinterpret_cast<uint8_t*>(k.data() + 2), height);
    return k;
  };
  auto value = [](const Bytes& bytes) { return std::string(bytes.begin(), bytes.end()); };
  rocksdb::WriteBatch batch;
  batch.Put(key(0), value(genesis_block().encode_binary()));
  std::string d(4, '\0');
  for (int i = 0; i < 4; ++i) d[i] = static_cast<char>(difficulty >> (8 * i));
  uint64_t height = 0;
  for (const Block& block : blocks) {
    batch.Put(key(block.index), value(block.encode_binary()));
    if (block.index % RETARGET_INTERVAL == 0) {
      std::string retarget = key(block.index);
      retarget[0] = 'd';
      batch.Put(retarget, d + std::string(block.hash.begin(), block.hash.end()));
    }
    height = block.index;
  }
  std::string h(8, '\0');
  store_u64_le(reinterpret_cast<uint8_t*>(h.data()), height);
  batch.Put("meta:h", h);
  batch.Put("meta:d", d);
  rocksdb::Status written = db->Write(rocksdb::WriteOptions(), &batch);
  if (!written.ok()) throw std::runtime_error(written.ToString());
}

// A block linked to `previous`, with a hash of its header bytes (cheap, and
// unique; no difficulty is met).
inline Block raw_block_on(const Block& previous, const Hash32& miner, std::vector<Transaction> txs, uint64_t timestamp,
                          uint64_t reward) {
  Block block;
  block.index = previous.index + 1;
  block.prev_hash = previous.hash;
  block.timestamp = timestamp;
  block.miner = miner;
  block.reward = reward;
  block.transactions = std::move(txs);
  auto header = block.header_bytes();
  block.hash = sha3_256(ByteView(header.data(), header.size()));
  return block;
}

}  // namespace olvek::core::testing
