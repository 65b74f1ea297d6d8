// What the pool client and a mining pool say to each other: the work
// request ("{pool}/pool/work?address={payout address}", answered by
// WorkResp) and the share submission (POST "{pool}/pool/share" with a
// ShareMsg, answered by ShareResp), and the identity the client mines under.
//
// Both replies are read strictly, in object or array form, whatever the
// HTTP status: every field present, a repeated key, a wrong type or a number
// out of range refuses the whole reply. Unknown keys are skipped.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/expected.h"
#include "core/json.h"
#include "core/wallet.h"

namespace olvek::cli {

// The block a pool is mining and what a share of it must meet.
struct WorkResp {
  uint64_t block_index = 0;  // 0: the pool has no work
  std::string prev_hash;     // 64 hex digits, sent back unchanged in shares
  uint64_t timestamp = 0;    // the block's time, ms since the epoch
  std::string pool_pubkey;   // 64 hex digits: the key the block pays
  uint32_t difficulty = 0;   // the block's difficulty at the pool; not used here
  uint32_t share_difficulty = 0;

  bool operator==(const WorkResp&) const = default;
};

// A header whose hash meets the share difficulty, as submitted.
struct ShareMsg {
  std::string miner_address;  // the payout address
  std::string miner_pubkey;
  std::string worker_name;
  uint64_t nonce = 0;
  uint64_t block_index = 0;  // of the work hashed
  uint64_t timestamp = 0;    // of the work hashed
  std::string prev_hash;     // of the work hashed, as received

  bool operator==(const ShareMsg&) const = default;
};

// The pool's verdict on a share.
struct ShareResp {
  bool accepted = false;
  bool is_block = false;
  std::string message;  // never shown: it is the pool's text

  bool operator==(const ShareResp&) const = default;
};

bool json_read(core::JsonReader& r, WorkResp& v);
bool json_read(core::JsonReader& r, ShareMsg& v);  // what a pool reads
bool json_read(core::JsonReader& r, ShareResp& v);
void json_write(std::string& out, const WorkResp& v);
void json_write(std::string& out, const ShareMsg& v);
void json_write(std::string& out, const ShareResp& v);

// A reply body read as the record, or the reader's error text ("missing field
// `share_difficulty` at line 1 column 120").
core::Expected<WorkResp, std::string> read_work(std::string_view body);
core::Expected<ShareResp, std::string> read_share_reply(std::string_view body);

// "{pool}/pool/work?address={address}": the pool URL as given, the address
// percent-encoded (everything but letters, digits and "-._~"), so no text
// given as the address can add to or end the query.
std::string work_url(std::string_view pool_url, std::string_view payout_address);
// "{pool}/pool/share".
std::string share_url(std::string_view pool_url);

// Whom the client mines for.
struct PoolIdentity {
  std::string miner_pubkey;    // --pubkey as typed, else the wallet's key in lower-case hex
  std::string payout_address;  // --address as typed, else the address of that key when it is 32 bytes of hex,
                               // else the wallet's address
};
PoolIdentity pool_identity(const std::optional<std::string>& address, const std::optional<std::string>& pubkey,
                           const core::Wallet& wallet);

}  // namespace olvek::cli
