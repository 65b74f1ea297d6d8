// The two routes that change the node: a signed transaction for the mempool
// and a mined block for the chain, each read from its JSON body by the
// server before the handler runs.
#pragma once

#include "node/rpc/request.h"

namespace olvek::node::rpc {

// SubmitTxResponse, its hash the transaction's id in every answer. Checked
// in this order by the mempool's admission (node/mempool.h: insert), which
// takes a sender's transaction only as the next link of its pending chain:
//   400 "Transaction not admitted: too large for a block ({n} bytes
//       encoded, at most {room})": no block could carry it, nothing locked
//   200 "Duplicate transaction", accepted false: already pending, nothing
//       verified or sent
//   400 "Sequence {sequence} already taken by pending transaction {16 hex
//       digits}": another pending transaction of the sender holds it
//   400 "Insufficient balance: have {balance} µOVK, need {amount + fee}"
//       (the balance its account has left after its pending transactions,
//       the sum saturating at 2^64 - 1; a sender without an account has 0
//       and is refused even when it needs 0)
//   400 "Invalid sequence: expected {the next after the account's and its
//       pending transactions'}, got {sequence}"
//   503 "Transaction not admitted: mempool full (...)": no room, not even by
//       eviction, nothing verified
//   400 "Invalid transaction: {mempool's refusal}" (step cap, signature,
//       proof; verified by the proof verifier with no mempool lock held)
//   200 "Transaction accepted": admitted, queued as Tx for every peer, and
//       logged "Accepted tx {16 hex digits} into mempool"
// Locks: ledger and mempool read, then ledger read and mempool write, then
// the peer table.
boost::asio::awaitable<Response> submit_tx(const OlvekNode& node, const RequestView& request);

// SubmitBlockResponse: 200 "Block accepted" when submit_mined_block
// applied the block, else 400 "Block rejected". A refused block changes
// nothing.
boost::asio::awaitable<Response> submit_block(const OlvekNode& node, const RequestView& request);

}  // namespace olvek::node::rpc
