#include "node/rpc/submission.h"

#include <optional>
#include <string>
#include <utility>

#include "core/clock.h"
#include "core/ledger.h"
#include "node/async/log.h"
#include "node/mempool.h"
#include "node/peers/broadcast.h"
#include "node/sync/mined_block.h"

namespace olvek::node::rpc {

namespace asio = boost::asio;

namespace {

constexpr std::string_view kMicroOvk = " \xC2\xB5OVK";

// The ledger's refusal in the REST texts: "Invalid sequence: ..." where the
// ledger's own says "Invalid sequence number: ...", the balances with units.
std::string ledger_refusal_text(const core::OlvekError& refusal) {
  if (refusal.kind == core::OlvekError::Kind::InsufficientBalance) {
    return "Insufficient balance: have " + std::to_string(refusal.first) + std::string(kMicroOvk) + ", need " +
           std::to_string(refusal.second) + std::string(kMicroOvk);
  }
  if (refusal.kind == core::OlvekError::Kind::InvalidSequence) {
    return "Invalid sequence: expected " + std::to_string(refusal.first) + ", got " + std::to_string(refusal.second);
  }
  return core::to_string(refusal);
}

}  // namespace

asio::awaitable<Response> submit_tx(const OlvekNode& node, const RequestView& request) {
  const core::Transaction& tx = std::get<core::Transaction>(request.body);
  SubmitTxResponse reply{tx.hash_hex(), false, {}};
  Admission admission =
      co_await insert(*node.ledger, *node.mempool, *node.proof_verifier, tx, core::monotonic_ms(*node.options->clock));
  admission.held.reset();
  switch (admission.outcome) {
    case Admission::Outcome::Misplaced:
      reply.message = ledger_refusal_text(admission.misplaced);
      co_return json_response(reply, 400);
    case Admission::Outcome::Taken:
      reply.message = "Sequence " + std::to_string(tx.sequence) + " already taken by pending transaction " +
                      admission.holder.substr(0, 16);
      co_return json_response(reply, 400);
    case Admission::Outcome::Refused:
    case Admission::Outcome::Vetoed:  // never: no admission rule is given here
      reply.message = "Invalid transaction: " + admission.refusal;
      co_return json_response(reply, 400);
    case Admission::Outcome::TooLarge:
      reply.message = "Transaction not admitted: " + admission.refusal;
      co_return json_response(reply, 400);
    case Admission::Outcome::Full:
      reply.message = "Transaction not admitted: " + admission.refusal;
      co_return json_response(reply, 503);
    case Admission::Outcome::AlreadyPresent:
      reply.message = "Duplicate transaction";
      co_return json_response(reply);
    case Admission::Outcome::Stored:
      break;
  }
  broadcast_tx(*node.peer_manager, tx);
  log_info("Accepted tx " + reply.hash.substr(0, 16) + " into mempool");
  reply.accepted = true;
  reply.message = "Transaction accepted";
  co_return json_response(reply);
}

asio::awaitable<Response> submit_block(const OlvekNode& node, const RequestView& request) {
  bool accepted = co_await submit_mined_block(node, std::get<core::Block>(request.body));
  co_return json_response(SubmitBlockResponse{accepted, accepted ? "Block accepted" : "Block rejected"},
                          accepted ? 200 : 400);
}

}  // namespace olvek::node::rpc
