// Running a node: the listener, the seed dials, the background tasks and the
// accept loop.
#pragma once

#include <boost/asio/awaitable.hpp>

#include "node/node.h"
#include "node/wire/asio_error.h"

namespace olvek::node {

// Listens for peers on the configured port (port 0: one the system picks,
// then the node's port for everything the peers are told), takes back the
// pending transactions of the last run (node/sync/pending_restore.h), dials
// the seeds, starts the outbound maintainer, the stale-peer reaper, the
// download's watch and, when configured, the discovery responder, then
// accepts inbound peers for as long as the process lives; with every inbound
// slot held, a newcomer takes the slot of the peer node/peers/eviction.h
// chooses, whose connection is ended. Returns only with the error of the
// bind ("Failed to listen for peers on {address}: {cause}") or of an accept
// that cannot be retried; the tasks it started keep running.
boost::asio::awaitable<IoError> run_node(OlvekNode node);

// What a node that stops keeps, each written and waited for: "ledger.bin"
// as the ledger stands and "mempool.bin" with the pending transactions
// (once run_node has taken back what it held). A plain thread's call, never
// a runtime thread's, with no node lock held.
void save_for_stop(const OlvekNode& node);

}  // namespace olvek::node
