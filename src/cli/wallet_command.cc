/*
 * Implements the two wallet subcommands. Generate refuses an occupied wallet path, makes a key
 * pair, creates the private directories and then the file, and prints the address and location.
 * Info reads a wallet file and prints its address and hex public key. Failures come back as a
 * CommandError; success is an empty CommandResult.
 */
#include "cli/wallet_command.h"

#include "cli/data_dir.h"
#include "core/bytes.h"
#include "core/wallet.h"

namespace olvek::cli {

namespace fs = std::filesystem;

CommandResult wallet_generate(bool testnet, std::FILE* out) {
  fs::path path = wallet_path(testnet);
  if (path_exists(path)) {
    // When dangling_link has a message for the path, it replaces the generic one.
    std::string what = dangling_link(path).value_or("A wallet already exists at " + path.string());
    return CommandError{what + "; it was left untouched. Move it elsewhere first to generate a new one.", {}};
  }
  core::Wallet wallet = core::Wallet::generate();
  if (CommandResult done = create_private_directories(path.parent_path()); !done) return done;
  if (CommandResult done = create_wallet_file(path, wallet); !done) return done;
  std::fprintf(out, "Wallet generated!\nAddress: %s\nSaved to: %s\n", wallet.address().c_str(), path.c_str());
  if (testnet) std::fputs("\n[TESTNET] Network: testnet\n", out);
  return {};
}

CommandResult wallet_info(bool testnet, const std::optional<fs::path>& key, std::FILE* out) {
  // An explicit path wins, and wallet_path is still evaluated either way.
  fs::path path = key.value_or(wallet_path(testnet));
  if (!path_exists(path)) {
    std::fprintf(out, "No wallet found at %s. Run: %s\n", path.c_str(),
                 testnet ? "olvek --testnet wallet generate" : "olvek wallet generate");
    return {};
  }
  auto loaded = read_wallet_file(path);
  // A wallet file that cannot be used returns its stored error before anything is printed.
  if (auto* failure = std::get_if<WalletFileFailure>(&loaded)) return failure->error;
  const core::Wallet& wallet = std::get<core::Wallet>(loaded);
  std::fprintf(out, "Address: %s\nPublic key: %s\n", wallet.address().c_str(),
               core::to_hex(wallet.public_key()).c_str());
  if (testnet) std::fputs("Network: testnet\n", out);
  return {};
}

}  // namespace olvek::cli
