#include "node/rpc/submission.h"

#include <limits>
#include <optional>
#include <string>
#include <utility>

#include "core/ledger.h"
#include "node/log.h"
#include "node/mempool.h"
#include "node/peers/broadcast.h"
#include "node/sync/mined_block.h"

namespace olvek::node::rpc {

namespace asio = boost::asio;

namespace {

constexpr std::string_view kMicroOvk = " \xC2\xB5OVK";

uint64_t saturating_add(uint64_t a, uint64_t b) {
  return a > std::numeric_limits<uint64_t>::max() - b ? std::numeric_limits<uint64_t>::max() : a + b;
}

// Passes the ledger's tests, or refuses with their text.
core::CheckResult ledger_check(const core::Ledger& ledger, const core::Transaction& tx) {
  uint64_t need = saturating_add(tx.amount, tx.fee);
  uint64_t have = ledger.balance(tx.sender);
  if (have < need) {
    return "Insufficient balance: have " + std::to_string(have) + std::string(kMicroOvk) + ", need " +
           std::to_string(need) + std::string(kMicroOvk);
  }
  std::optional<core::AccountState> account = ledger.get_account(tx.sender);
  uint64_t expected = account ? account->sequence + 1 : 1;
  if (tx.sequence != expected) {
    return "Invalid sequence: expected " + std::to_string(expected) + ", got " + std::to_string(tx.sequence);
  }
  return {};
}

}  // namespace

asio::awaitable<Response> submit_tx(const OlvekNode& node, const RequestView& request) {
  const core::Transaction& tx = std::get<core::Transaction>(request.body);
  SubmitTxResponse reply{tx.hash_hex(), false, {}};
  core::CheckResult checked = ledger_check(*co_await node.ledger->lock_shared(), tx);
  if (!checked) {
    reply.message = checked.error();
    co_return json_response(reply, 400);
  }

  Admission admission = co_await insert(*node.mempool, tx);
  admission.held.reset();
  switch (admission.outcome) {
    case Admission::Outcome::Refused:
    case Admission::Outcome::Vetoed:  // never: no admission rule is given here
      reply.message = "Invalid transaction: " + admission.refusal;
      co_return json_response(reply, 400);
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
