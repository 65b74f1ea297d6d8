// `wallet generate` and `wallet info`.
#pragma once

#include <cstdio>
#include <filesystem>
#include <optional>

#include "cli/command_error.h"

namespace olvek::cli {

// Creates a new key pair and stores it at wallet_path(testnet); refuses when a
// wallet file is already there, since it may hold the only copy of its key.
CommandResult wallet_generate(bool testnet, std::FILE* out = stdout);

// Shows the address and public key of the wallet file at `key`, or at
// wallet_path(testnet) when `key` is absent. A missing file is no error.
CommandResult wallet_info(bool testnet, const std::optional<std::filesystem::path>& key, std::FILE* out = stdout);

}  // namespace olvek::cli
