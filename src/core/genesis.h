// The fixed start of every chain: the genesis block, and AccountState, the
// one-account record the genesis ledger (and every ledger) is made of.
#pragma once

#include <cstdint>
#include <string_view>

#include "core/block.h"
#include "core/bytes.h"
#include "core/error.h"

namespace olvek::core {

class ByteCursor;

// Names the chain; its SHA3-256 is the genesis block's hash. The same on
// every node of one network.
inline constexpr std::string_view GENESIS_TAG = "Olvek genesis v1, premine 20M";
static_assert(GENESIS_TAG.size() == 29);

inline constexpr uint64_t GENESIS_TIMESTAMP_MS = 1772975700000ULL;  // 2026-03-08 13:15:00 UTC

// Height 0: zero prev_hash, miner, nonce and reward, no transactions, and
// sha3_256(GENESIS_TAG) as its hash (not a header hash; never validated).
Block genesis_block();

// One account of the ledger.
struct AccountState {
  uint64_t balance = 0;
  uint64_t sequence = 0;  // sequence of the last applied outgoing transaction
  Hash32 last_tx_hash{};  // last transaction or reward that touched the account

  bool operator==(const AccountState&) const = default;

  // balance, sequence, last_tx_hash: 48 bytes.
  void encode_binary(Bytes& out) const;
  static Result<AccountState> decode_binary(ByteCursor& in);
};

}  // namespace olvek::core
