// Helpers for chain and ledger tests: scratch directories, fixed keys,
// transactions signed without a DeDE proof (block application checks only
// signatures) and blocks mined at a test difficulty.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/block.h"
#include "core/block_precheck.h"
#include "core/blockchain.h"
#include "core/branch.h"
#include "core/clock.h"
#include "core/hash.h"
#include "core/ledger.h"
#include "core/notices.h"
#include "core/scratch_dir.h"
#include "core/transaction.h"
#include "core/wallet.h"

namespace olvek::core::testing {

// A sink for the chain core's notices (core/notices.h) that keeps their
// texts, a line each, for the test to read. Copies of the sink share them.
class CapturedNotices {
 public:
  Notices sink() const {
    return [lines = lines_](NoticeLevel, std::string_view text) {
      std::lock_guard<std::mutex> hold(lines->mutex);
      lines->text.append(text).append("\n");
    };
  }
  // What was noticed since the last take.
  std::string take() {
    std::lock_guard<std::mutex> hold(lines_->mutex);
    return std::exchange(lines_->text, {});
  }

 private:
  struct Lines {
    std::mutex mutex;
    std::string text;
  };
  std::shared_ptr<Lines> lines_ = std::make_shared<Lines>();
};

// Opens a store, at difficulty 1 without checkpoints unless `params` say
// otherwise; its notices go to `notices` (nowhere without one).
inline Blockchain open_test_chain(const std::filesystem::path& path, const ChainParams& params = ChainParams::testing(),
                                  Notices notices = {}) {
  return Blockchain::load_or_create(path, params, std::move(notices));
}

// A hash whose 32 bytes are all `v`.
inline Hash32 filled(uint8_t v) {
  Hash32 h;
  h.fill(v);
  return h;
}

inline SigningKey test_key(uint8_t n) {
  std::array<uint8_t, 32> seed;
  seed.fill(n);
  return SigningKey(seed);
}

inline Transaction signed_tx(const SigningKey& from, const Hash32& to, uint64_t amount, uint64_t fee,
                             uint64_t sequence) {
  Transaction tx;
  tx.version = 1;
  tx.sender = from.public_key;
  tx.recipient = to;
  tx.amount = amount;
  tx.fee = fee;
  tx.sequence = sequence;
  tx.timestamp_ms = system_time_ms().value_or(0);
  tx.dede_steps = DEDE_STEPS;
  tx.signature = from.sign(tx.signing_message());
  return tx;
}

// Finds a nonce whose header hash meets the difficulty and stores the hash.
inline void mine(Block& block, uint32_t difficulty) {
  for (block.nonce = 0;; ++block.nonce) {
    block.hash = block.hash_header();
    if (meets_difficulty(block.hash, difficulty)) return;
  }
}

inline Block block_on(const Block& previous, const Hash32& miner, std::vector<Transaction> txs, uint64_t timestamp,
                      uint32_t difficulty) {
  Block block;
  block.index = previous.index + 1;
  block.prev_hash = previous.hash;
  block.timestamp = timestamp;
  block.miner = miner;
  block.reward = BLOCK_REWARD;
  block.transactions = std::move(txs);
  mine(block, difficulty);
  return block;
}

// A block on the chain's tip at its difficulty, stamped with the current time.
inline Block next_block(const Blockchain& chain, const Hash32& miner, std::vector<Transaction> txs = {}) {
  return block_on(chain.tip(), miner, std::move(txs), system_time_ms().value_or(0), chain.difficulty);
}

// Mines a block on the tip and applies it live; the test fails if it is refused.
inline Block extend(Blockchain& chain, Ledger& ledger, const Hash32& miner, std::vector<Transaction> txs = {}) {
  Block block = next_block(chain, miner, std::move(txs));
  Result<void> applied = chain.apply_block(block, ledger, block.timestamp);
  EXPECT_TRUE(applied.ok());
  return block;
}

// Removes the blocks above `target` with their effects, as a branch of no
// blocks from there takes their place (Blockchain::adopt, with its guards):
// the removed blocks, newest first.
inline Result<std::vector<Block>> revert_to_height(Blockchain& chain, uint64_t target, Ledger& ledger) {
  return chain.adopt(branch_from(chain, ledger, target).tail(), ledger);
}

// Removes the tip block; refused at height 0.
inline Result<Block> revert_tip(Blockchain& chain, Ledger& ledger) {
  if (chain.height == 0) return OlvekError::invalid_block();
  Result<std::vector<Block>> removed = revert_to_height(chain, chain.height - 1, ledger);
  if (!removed) return removed.error();
  return std::move(removed->front());
}

// The precheck of one block, its pieces run one after another here.
inline BlockPrecheck precheck_of(const Block& block) {
  BlockPrechecks work({&block, 1});
  for (size_t k = 0; k < work.pieces(); ++k) work.run_piece(k);
  return std::move(work).take().front();
}

// Two ledgers agree on every account, in any order.
inline ::testing::AssertionResult same_accounts(const Ledger& a, const Ledger& b) {
  if (a.accounts == b.accounts) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << "ledgers differ: " << a.accounts.size() << " vs " << b.accounts.size()
                                       << " accounts, supply " << a.total_supply() << " vs " << b.total_supply();
}

}  // namespace olvek::core::testing
