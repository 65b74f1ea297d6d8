/*
 * Carries out send in a fixed order. It checks the amount and the address, loads or creates the
 * wallet, and reads the wallet's account from the node to choose the sequence number. It then
 * builds and proves the transaction locally with a fee of one and posts its serialized form. Each
 * failure returns a CommandError at once, so nothing is built or submitted once an earlier step
 * has failed.
 */
#include "cli/send_command.h"

#include <optional>

#include "cli/amount.h"
#include "cli/data_dir.h"
#include "core/bytes.h"
#include "core/json.h"
#include "core/transaction.h"
#include "core/wallet.h"
#include "node/rpc/records.h"

namespace olvek::cli {

namespace {

constexpr uint64_t FEE = 1;
constexpr const char* BAD_ADDRESS = "Invalid address: must be ovk1 + 64 hex chars (68 total)";

// The sequence after the account's last one, counting its pending
// transactions; 1 for an account the node does not know (null) and for any
// answer that carries no sequence number.
uint64_t next_sequence(std::optional<uint64_t> last) {
  if (!last) return 1;
  // Saturates instead of wrapping: a last sequence of 4 gives 5, while UINT64_MAX stays UINT64_MAX
  // rather than becoming 0.
  return *last == UINT64_MAX ? UINT64_MAX : *last + 1;
}

// The port of an "http://host:port" URL as written.
std::string_view url_port(std::string_view url) {
  const size_t colon = url.rfind(':');
  return colon == std::string_view::npos ? std::string_view() : url.substr(colon + 1);
}

}  // namespace

CommandResult send_command(bool testnet, std::string_view dest, std::string_view amount, const SendSettings& settings,
                           std::FILE* out) {
  const core::Expected<uint64_t, std::string> micro = micro_ovk_from_text(amount);
  if (!micro) {
    return CommandError{.message = "Invalid amount " + std::string(amount) + ": " + micro.error(), .exit_status = 2};
  }
  std::optional<core::Hash32> recipient = parse_ovk1_address(dest);
  // The exit status is left at its default here, unlike the amount error, which sets 2.
  if (!recipient) return CommandError{BAD_ADDRESS, {}};
  core::Wallet wallet = load_or_create_wallet(testnet, out);
  std::string from = wallet.address();
  std::fprintf(out, "%sSending %s OVK (%llu \u00b5OVK) to %.*s\n", testnet ? "[TESTNET] " : "",
               ovk_text(*micro).c_str(), static_cast<unsigned long long>(*micro), static_cast<int>(dest.size()),
               dest.data());
  std::fprintf(out, "From: %s\n", from.c_str());

  HttpResult account = HttpClient(settings.http).get(settings.node_url + "/api/v1/accounts/" + from);
  // A transport failure and any status outside 200 to 299 both produce the same "cannot reach"
  // message.
  if (!account || account->status < 200 || account->status > 299) {
    return CommandError{"cannot reach node RPC at " + settings.node_url +
                            ". Is the node running? send needs its REST API: start the node with --rpc-port " +
                            std::string(url_port(settings.node_url)),
                        {}};
  }
  core::Result<core::Transaction> built = core::TxBuilder::build_and_prove(core::TxBuilder{
      .data = {},
      .signer = &wallet.signing_key,
      .recipient = *recipient,
      .amount = *micro,
      .fee = FEE,
      .sequence = next_sequence(node::rpc::read_account_pending_sequence(account->body)),
      .prev_tx_hash = {},
  });
  if (!built) return CommandError::core(built.error());
  const core::Transaction& tx = *built;
  std::fprintf(out, "Transaction created: %s\nDeDE proof: %s\n", tx.hash_hex().c_str(),
               core::to_hex(tx.dede_proof).c_str());

  std::string body;
  tx.serialize(body);
  HttpResult submitted = HttpClient(settings.http).post_json(settings.node_url + "/api/v1/submit_tx", std::move(body));
  // Only a transport failure ends here; any reply that arrives is judged by its body, whatever its
  // HTTP status.
  if (!submitted) return CommandError{.message = submitted.error().text, .heading = "Failed to submit to node: "};
  node::rpc::SubmitTxReply verdict = node::rpc::read_submit_tx_reply(submitted->body);
  // A refusal without a message is reported as "unknown error".
  if (!verdict.accepted) {
    return CommandError{.message = verdict.message.value_or("unknown error"), .heading = "Rejected by node: "};
  }
  std::fputs("Broadcasted successfully!\n", out);
  return {};
}

}  // namespace olvek::cli
