/*
 * Handlers for the two routes that change the node: each takes the body the server has already
 * parsed for its route, passes it to the node's intake or mined-block path, and turns the result
 * into a JSON answer.
 */
#include "node/rpc/submission.h"

#include <utility>

#include "node/sync/intake.h"
#include "node/sync/mined_block.h"

namespace olvek::node::rpc {

namespace asio = boost::asio;

asio::awaitable<Response> submit_tx(const OlvekNode& node, const RequestView& request) {
  const core::Transaction& tx = std::get<core::Transaction>(request.body);
  // The hash is set before admission, so the reply names the transaction whatever the intake
  // decides.
  SubmitTxResponse reply{tx.hash_hex(), false, {}};
  Intake intake = co_await admit(node, tx, TxOrigin::rest());
  reply.accepted = intake.accepted();
  reply.message = std::move(intake.message);
  co_return json_response(reply, intake.status);
}

asio::awaitable<Response> submit_block(const OlvekNode& node, const RequestView& request) {
  bool accepted = co_await submit_mined_block(node, std::get<core::Block>(request.body));
  co_return json_response(SubmitBlockResponse{accepted, accepted ? "Block accepted" : "Block rejected"},
                          accepted ? 200 : 400);
}

}  // namespace olvek::node::rpc
