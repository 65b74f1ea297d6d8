// The ledger map's storage form on any bytes, against a plain reading of the
// layout: a u64 count, then count entries of a 32-byte key, balance,
// sequence and last transaction hash; a key listed twice keeps its later
// state; trailing bytes are ignored. A decoded map encodes to a form that
// decodes to the same map.
#include <map>

#include "core/ledger.h"
#include "fuzz/fuzz_check.h"

using namespace olvek;

namespace {

constexpr size_t kEntrySize = 32 + 8 + 8 + 32;

// The accounts the layout describes, or nothing when the input ends early.
std::optional<std::map<core::Hash32, core::AccountState>> read_plainly(core::ByteView input) {
  if (input.size() < 8) return std::nullopt;
  uint64_t count = core::load_u64_le(input.data());
  if (count > (input.size() - 8) / kEntrySize) return std::nullopt;
  std::map<core::Hash32, core::AccountState> accounts;
  for (uint64_t i = 0; i < count; ++i) {
    const uint8_t* p = input.data() + 8 + i * kEntrySize;
    core::Hash32 key;
    core::AccountState state;
    std::copy(p, p + 32, key.begin());
    state.balance = core::load_u64_le(p + 32);
    state.sequence = core::load_u64_le(p + 40);
    std::copy(p + 48, p + 80, state.last_tx_hash.begin());
    accounts[key] = state;
  }
  return accounts;
}

std::map<core::Hash32, core::AccountState> ordered(const core::AccountMap& accounts) {
  std::map<core::Hash32, core::AccountState> out;
  for (const auto& [key, state] : accounts) out.emplace(key, state);
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  core::ByteView input(data, size);
  core::Result<core::AccountMap> decoded = core::decode_ledger_map(input);
  auto expected = read_plainly(input);
  fuzz::require(decoded.ok() == expected.has_value(), "the map decodes exactly when its layout is complete");
  if (!decoded) return 0;
  fuzz::require(ordered(*decoded) == *expected, "the map holds each key's last state");
  core::Bytes encoded = core::encode_ledger_map(*decoded);
  fuzz::require(encoded.size() == 8 + kEntrySize * decoded->size(), "the encoding has one entry per account");
  core::Result<core::AccountMap> again = core::decode_ledger_map(encoded);
  fuzz::require(again && ordered(*again) == *expected, "an encoded map decodes to the same map");
  return 0;
}
