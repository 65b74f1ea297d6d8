// The pending transactions of the node's last run taken back when it starts
// to run: "mempool.bin" (node/pending_file.h) read, and each of its
// transactions admitted again through the node's intake as the pending
// file's (node/sync/intake.h: the same checks as any transaction, against
// the chain as it now stands; one that no longer fits is passed over with
// its own line). Each sender's are admitted in sequence order, the senders
// side by side, so that their proofs are checked together.
//
// One line says what came of it: INFO "[MEMPOOL] {n} of {m} pending
// transactions admitted again from mempool.bin"; for a file that is not
// there, INFO "[MEMPOOL] No pending transactions to take back: mempool.bin
// is not there"; for one that cannot be read or does not decode, WARN
// "[MEMPOOL] mempool.bin passed over: {why}". None of them stops the node.
// Then the pending saver starts writing the file.
#pragma once

#include <boost/asio/awaitable.hpp>

#include "node/node.h"

namespace olvek::node {

// Nothing without a data directory.
boost::asio::awaitable<void> restore_pending(OlvekNode node);

}  // namespace olvek::node
