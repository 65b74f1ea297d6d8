// Where olvek keeps its files: one data directory per network, and in it the
// wallet file "wallet.key" that holds the user's secret key.
#pragma once

#include <cstdio>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "cli/command_error.h"
#include "core/bytes.h"
#include "core/wallet.h"

namespace olvek::cli {

// The user's home directory: $HOME when set and not empty, else the account
// database's entry; absent when neither is known.
std::optional<std::filesystem::path> home_dir();

// `home` (or "." when unknown) joined with ".olvek", or ".olvek-testnet".
std::filesystem::path data_dir_below(const std::optional<std::filesystem::path>& home, bool testnet);

// The data directory of this user and network. Creates nothing.
std::filesystem::path get_data_dir(bool testnet);

// get_data_dir(testnet) joined with "wallet.key". Creates nothing.
std::filesystem::path wallet_path(bool testnet);

// The public key an "ovk1" address names (upper- or lower-case hex digits),
// or absent when the text is no address.
std::optional<core::Hash32> parse_ovk1_address(std::string_view text);

// The wallet at wallet_path(testnet); when nothing is there, a new one is
// created, stored and announced with "Created new wallet at {}" on `out`.
// An unusable file stops the command: it throws std::runtime_error with the
// text of read_wallet_file's, create_private_directories' or
// create_wallet_file's failure, each naming its path.
core::Wallet load_or_create_wallet(bool testnet, std::FILE* out = stdout);

// ---- wallet files, shared with the commands that write one ----

// Whether anything is at the path. A symbolic link counts, also one that
// leads to no file: every command then meets the same wallet path.
bool path_exists(const std::filesystem::path& path);

// For a symbolic link at the path whose target cannot be reached, the text
// that says so: "{path} is a symbolic link to {target}: {cause}". The cause
// alone ("No such file or directory") would deny the entry the user sees.
std::optional<std::string> dangling_link(const std::filesystem::path& path);

// Creates the directory and every missing ancestor, each with mode 0700. A
// failure names the directory that could not be made: "Failed to create
// directory {dir}: {cause}".
CommandResult create_private_directories(const std::filesystem::path& directory);

// Writes the wallet's file record to a file that must not exist yet, with
// mode 0600 whatever the umask, never through a symbolic link, and synced to
// disk (core/file.h: create_file_exclusive). A file that fails half-way is
// removed again. A failure is "Failed to save wallet {path}: {cause}".
CommandResult create_wallet_file(const std::filesystem::path& path, const core::Wallet& wallet);

// The step at which reading a wallet file failed.
enum class WalletFileStep { Read, Parse, Key };

struct WalletFileFailure {
  WalletFileStep step;
  // "Failed to read wallet file {path}: ", "Failed to parse wallet file
  // {path}: " or "Invalid wallet key in {path}: " and the cause: the file
  // system's, the JSON reader's or the key's error text.
  CommandError error;
};

// Reads a wallet file as UTF-8 text, parses its record and restores the key.
// A file that cannot be read through a symbolic link is named by
// dangling_link ("Failed to read wallet file: {dangling_link}").
std::variant<core::Wallet, WalletFileFailure> read_wallet_file(const std::filesystem::path& path);

}  // namespace olvek::cli
