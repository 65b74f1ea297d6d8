/*
 * Reads and writes the pool's messages through field tables, and builds the two request URLs and
 * the identity the client mines under. Each message type has a constant table of JSON keys bound
 * to a named record. The json_read and json_write overloads hand that record to the core reader
 * and writer. read_work and read_share_reply decode a whole reply body through one template, which
 * turns any decode failure into the reader's error text. pool_identity settles the public key
 * first, because the payout address may be derived from it.
 */
#include "cli/pool_protocol.h"

#include <boost/url/encode.hpp>
#include <boost/url/rfc/unreserved_chars.hpp>

#include "core/bytes.h"

namespace olvek::cli {

namespace {

using core::json_field;

// Each entry ties a member to the JSON key it is read from and written under; the same table
// serves both directions, so renaming a key here changes what is sent as well as what is accepted.
constexpr core::JsonField<WorkResp> kWorkFields[] = {
    json_field<&WorkResp::block_index>("block_index"), json_field<&WorkResp::prev_hash>("prev_hash"),
    json_field<&WorkResp::timestamp>("timestamp"),     json_field<&WorkResp::pool_pubkey>("pool_pubkey"),
    json_field<&WorkResp::difficulty>("difficulty"),   json_field<&WorkResp::share_difficulty>("share_difficulty"),
};
constexpr core::JsonRecord<WorkResp> kWork{"struct WorkResp", kWorkFields};

constexpr core::JsonField<ShareMsg> kShareFields[] = {
    json_field<&ShareMsg::miner_address>("miner_address"), json_field<&ShareMsg::miner_pubkey>("miner_pubkey"),
    json_field<&ShareMsg::worker_name>("worker_name"),     json_field<&ShareMsg::nonce>("nonce"),
    json_field<&ShareMsg::block_index>("block_index"),     json_field<&ShareMsg::timestamp>("timestamp"),
    json_field<&ShareMsg::prev_hash>("prev_hash"),
};
constexpr core::JsonRecord<ShareMsg> kShare{"struct ShareMsg", kShareFields};

constexpr core::JsonField<ShareResp> kShareReplyFields[] = {
    json_field<&ShareResp::accepted>("accepted"),
    json_field<&ShareResp::is_block>("is_block"),
    json_field<&ShareResp::message>("message"),
};
constexpr core::JsonRecord<ShareResp> kShareReply{"struct ShareResp", kShareReplyFields};

// Decodes into a default-built record; on failure only the error text is returned, so a caller
// never sees a partly filled record.
template <class T>
core::Expected<T, std::string> read_reply(std::string_view body) {
  T value;
  core::JsonError error;
  if (!core::json_decode(body, value, error)) return error.to_string();
  return value;
}

}  // namespace

bool json_read(core::JsonReader& r, WorkResp& v) { return core::read_record(r, kWork, v); }
bool json_read(core::JsonReader& r, ShareMsg& v) { return core::read_record(r, kShare, v); }
bool json_read(core::JsonReader& r, ShareResp& v) { return core::read_record(r, kShareReply, v); }
void json_write(std::string& out, const WorkResp& v) { core::write_record(out, kWork, v); }
void json_write(std::string& out, const ShareMsg& v) { core::write_record(out, kShare, v); }
void json_write(std::string& out, const ShareResp& v) { core::write_record(out, kShareReply, v); }

core::Expected<WorkResp, std::string> read_work(std::string_view body) { return read_reply<WorkResp>(body); }

core::Expected<ShareResp, std::string> read_share_reply(std::string_view body) { return read_reply<ShareResp>(body); }

// The pool URL is appended to as given, with no slash handling; only the address is
// percent-encoded, so "ab c" is sent as "ab%20c".
std::string work_url(std::string_view pool_url, std::string_view payout_address) {
  return std::string(pool_url) +
         "/pool/work?address=" + boost::urls::encode(payout_address, boost::urls::unreserved_chars);
}

std::string share_url(std::string_view pool_url) { return std::string(pool_url) + "/pool/share"; }

PoolIdentity pool_identity(const std::optional<std::string>& address, const std::optional<std::string>& pubkey,
                           const core::Wallet& wallet) {
  PoolIdentity id;
  // value_or takes its argument already computed, so the wallet's key is hex-encoded even when
  // --pubkey is given.
  id.miner_pubkey = pubkey.value_or(core::to_hex(wallet.public_key()));
  if (address) {
    id.payout_address = *address;
  } else if (auto key = core::hash32_from_hex(id.miner_pubkey)) {
    id.payout_address = core::address_from_pubkey(*key);
  } else {
    id.payout_address = wallet.address();
  }
  return id;
}

}  // namespace olvek::cli
