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

// The node `send` talks to: fixed, whatever port a node's REST API was given,
// so the node it uses is one started with --rpc-port LOCAL_RPC_PORT.
inline constexpr std::string_view LOCAL_RPC_PORT = "8082";
inline constexpr std::string_view LOCAL_NODE_URL = "http://127.0.0.1:8082";
static_assert(LOCAL_NODE_URL.ends_with(LOCAL_RPC_PORT));

// Where the requests go. Tests point it at a server of their own; the
// command line always uses the defaults.
struct SendSettings {
  std::string node_url{LOCAL_NODE_URL};
  HttpSettings http;
};

// Runs the command with AMOUNT as typed (cli/amount.h). An amount that
// cannot be sent (exit status 2) and a destination that is no address are
// refused before the wallet is loaded or anything is printed. The node's REST
// API is reached at `settings.node_url`; when it cannot be, the error names
// the option a node needs to serve it there. Every outcome but "Broadcasted successfully!" is
// returned as the command's error: an unreachable node, a failed build, a
// failed submission and the node's refusal.
CommandResult send_command(bool testnet, std::string_view dest, std::string_view amount,
                           const SendSettings& settings = {}, std::FILE* out = stdout);

}  // namespace olvek::cli
