// The wallet file record as JSON. Its one value is key material, so the
// reader never quotes a string it meets in an error.
#include "core/json.h"
#include "core/wallet.h"

namespace olvek::core {
namespace {

constexpr JsonField<WalletFile> kWalletFileFields[] = {
    json_field<&WalletFile::private_key_hex>("private_key_hex"),
};

constexpr JsonRecord<WalletFile> kWalletFile{"struct WalletFile", kWalletFileFields};

}  // namespace

std::string WalletFile::to_pretty_json() const {
  std::string out = "{\n  \"private_key_hex\": ";
  json_write(out, private_key_hex);
  out += "\n}";
  return out;
}

Result<WalletFile> WalletFile::from_json(std::string_view text) {
  WalletFile file;
  JsonReader r(text, {.quote_strings = false});
  if (!read_record(r, kWalletFile, file) || !r.finish()) return OlvekError::serialization(r.error().to_string());
  return file;
}

}  // namespace olvek::core
