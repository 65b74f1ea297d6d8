// `send DEST AMOUNT`: pays AMOUNT OVK from the local wallet to DEST through
// the local node's REST API. It asks the node for the wallet's account to
// learn the next sequence number, builds, proves and signs the transaction
// itself and posts it; the node's verdict is shown. It never talks to peers
// and never opens the chain store or the ledger file.
#pragma once

#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>
#include <string_view>

#include "cli/command_error.h"
#include "cli/http_client.h"

namespace olvek::cli {

// The node `send` talks to: fixed, whatever port a node's REST API was given.
inline constexpr std::string_view LOCAL_NODE_URL = "http://127.0.0.1:8082";

// Where the requests go. Tests point it at a server of their own; the
// command line always uses the defaults.
struct SendSettings {
  std::string node_url{LOCAL_NODE_URL};
  HttpSettings http;
};

// amount × 1,000,000 in floating point, truncated toward zero: 0 for NaN and
// everything not above 0, 18446744073709551615 from 2^64 on (infinity too).
uint64_t micro_ovk(double amount);

// Why `amount` cannot be sent, or nothing when it can: not a finite number,
// not above 0, below one µOVK, or more µOVK than 64 bits hold.
std::optional<std::string> amount_refusal(double amount);

// The number in plain decimal notation, never with an exponent, with the
// fewest digits that read back as the same number: "10.5", "10", "1000" for
// 1e3, "0.0000005", "-0"; "inf", "-inf" and "NaN".
std::string plain_decimal(double value);

// Runs the command. An amount that cannot be sent (exit status 2) and a
// destination that is no address are refused before the wallet is loaded or
// anything is printed. Every outcome but "Broadcasted successfully!" is
// returned as the command's error: an unreachable node, a failed build, a
// failed submission and the node's refusal.
CommandResult send_command(bool testnet, std::string_view dest, double amount, const SendSettings& settings = {},
                           std::FILE* out = stdout);

}  // namespace olvek::cli
