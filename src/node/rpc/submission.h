// The two routes that change the node: a signed transaction for the mempool
// and a mined block for the chain, each read from its JSON body by the
// server before the handler runs.
#pragma once

#include "node/rpc/request.h"

namespace olvek::node::rpc {

// SubmitTxResponse, its hash the transaction's id in every answer, its
// status, accepted and message the intake's for a REST transaction
// (node/sync/intake.h: admit, which lists them).
boost::asio::awaitable<Response> submit_tx(const OlvekNode& node, const RequestView& request);

// SubmitBlockResponse: 200 "Block accepted" when submit_mined_block
// applied the block, else 400 "Block rejected". A refused block changes
// nothing.
boost::asio::awaitable<Response> submit_block(const OlvekNode& node, const RequestView& request);

}  // namespace olvek::node::rpc
