// A long chain with payments for the REST benchmarks, written straight into
// a chain store (core/raw_chain_store.h): blocks 1..count-1 mined by
// PAYMENT_MINERS keys, each with two transfers among PAYMENT_ACCOUNTS
// accounts funded from the premine.
#pragma once

#include <filesystem>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "core/block.h"
#include "core/bytes.h"
#include "core/genesis.h"
#include "core/raw_chain_store.h"
#include "core/transaction.h"

namespace olvek::bench {

inline constexpr int PAYMENT_ACCOUNTS = 100;
inline constexpr int PAYMENT_MINERS = 20;

// Account n; the first PAYMENT_MINERS of them also mine. Account 0 is the
// busiest.
inline core::Hash32 payment_account(int n) {
  core::Hash32 key{};
  key[0] = 0xa5;
  core::store_u64_le(key.data() + 8, static_cast<uint64_t>(n));
  return key;
}

struct PaymentChain {
  uint64_t transactions = 0;
  std::string first_tx_id;  // a transaction of block 1
};

// Writes the chain of `count` blocks, genesis included, as the store at
// `store`, which must not exist yet. With `all_to_busiest` every payment
// goes to account 0, whose history then holds two entries per block.
inline PaymentChain write_payment_chain(const std::filesystem::path& store, uint64_t count,
                                        bool all_to_busiest = false) {
  constexpr uint64_t kStart = 1'765'700'000'000;
  std::mt19937_64 rng(count);
  std::map<core::Hash32, uint64_t> balance{{core::PREMINE_KEY, core::PREMINE_BALANCE}};
  std::map<core::Hash32, uint64_t> sequence;
  std::vector<core::Block> blocks;
  core::Block previous = core::genesis_block();
  PaymentChain made;
  for (uint64_t h = 1; h < count; ++h) {
    core::Hash32 miner = payment_account(static_cast<int>(rng() % PAYMENT_MINERS));
    balance[miner] += core::BLOCK_REWARD;
    std::vector<core::Transaction> txs;
    for (int i = 0; i < 2; ++i) {
      core::Hash32 from = h < 50 ? core::PREMINE_KEY : payment_account(static_cast<int>(rng() % PAYMENT_ACCOUNTS));
      if (balance[from] < 1000) from = core::PREMINE_KEY;
      core::Transaction tx;
      tx.version = 1;
      tx.sender = from;
      tx.recipient = payment_account(all_to_busiest ? 0 : static_cast<int>(rng() % PAYMENT_ACCOUNTS));
      tx.amount = balance[from] / 8;
      tx.fee = 1;
      tx.sequence = ++sequence[from];
      tx.timestamp_ms = kStart + h * 1000;
      tx.dede_steps = core::DEDE_STEPS;
      balance[from] -= tx.amount + tx.fee;
      balance[tx.recipient] += tx.amount;
      txs.push_back(tx);
    }
    if (h == 1) made.first_tx_id = txs[0].hash_hex();
    made.transactions += txs.size();
    previous = core::testing::raw_block_on(previous, miner, std::move(txs), kStart + h * 1000, core::BLOCK_REWARD);
    blocks.push_back(previous);
  }
  core::testing::write_raw_chain(store, blocks);
  return made;
}

}  // namespace olvek::bench
