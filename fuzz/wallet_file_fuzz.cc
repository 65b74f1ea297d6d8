// The wallet file's reader and the key it holds, on any bytes. A record read
// is written back (pretty form) to text that reads as the same record; a key
// that restores is written as its 64 lower-case digits, which restore the
// same key pair. No refusal quotes the key material.
#include <cctype>

#include "core/wallet.h"
#include "fuzz/fuzz_check.h"

using namespace olvek;
using core::WalletFile;

namespace {

// The reader is told not to quote strings, and only strings can hold the
// key: no quotation mark may appear in its refusal.
void require_json_refusal_unquoted(const std::string& error) {
  fuzz::require(error.find('"') == std::string::npos, "a refusal of the file never quotes a string", error);
}

// A key that does not restore is refused in one of three fixed forms, the
// third naming one character.
void require_key_refusal_fixed(const std::string& error) {
  bool fixed = error == "Key error: Odd number of digits" || error == "Key error: private key must be 32 bytes" ||
               (error.starts_with("Key error: Invalid character '") && error.size() < 64);
  fuzz::require(fixed, "a refused key is named in a fixed form only", error);
}

std::string lower_trimmed(std::string_view hex) {
  std::string out;
  for (char c : hex) {
    if (std::isxdigit(static_cast<unsigned char>(c))) out += static_cast<char>(std::tolower(c));
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text = fuzz::as_text({data, size});
  core::Result<WalletFile> file = WalletFile::from_json(text);
  if (!file) {
    require_json_refusal_unquoted(core::to_string(file.error()));
    return 0;
  }
  std::string pretty = file->to_pretty_json();
  core::Result<WalletFile> again = WalletFile::from_json(pretty);
  fuzz::require(again && again->private_key_hex == file->private_key_hex && again->to_pretty_json() == pretty,
                "a wallet file read is written back to text that reads as the same record", pretty);

  core::Result<core::Wallet> wallet = core::Wallet::from_hex(file->private_key_hex);
  if (!wallet) {
    require_key_refusal_fixed(core::to_string(wallet.error()));
    return 0;
  }
  std::string written = wallet->to_file();
  fuzz::require(written == lower_trimmed(file->private_key_hex), "a key is written as its lower-case digits");
  core::Result<core::Wallet> restored = core::Wallet::from_hex(written);
  fuzz::require(restored && restored->public_key() == wallet->public_key(), "a written key restores the same key pair");
  return 0;
}
