// How the node shares out the process's file descriptors. A fixed number is
// kept for the node's own files and its outbound peers; what is left bounds
// the inbound peers and the REST connections together, so that no number of
// peers or clients can take the descriptor that a ledger save, a status file
// or a chain store write needs.
//
//   uint64_t limit = raise_descriptor_limit();       // at start
//   ConnectionLimits limits = size_connection_limits(limit);
//   if (limits.reduced) log_warn(connection_limits_line(limit, limits));
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "core/blockchain.h"
#include "node/peers/peer_table.h"

namespace olvek::node {

// Concurrent REST connections when descriptors are plenty: the API listens
// on loopback only, for the operator's own tools, which keep a connection
// or a few each.
inline constexpr size_t MAX_REST_CONNECTIONS = 256;

// Descriptors kept for all but inbound peers and REST connections:
//   80  the chain store: its table files (core::CHAIN_STORE_OPEN_FILES), and its log, manifest, write-ahead
//       log, lock and the files a flush or compaction writes
//   32  standard streams, the runtimes' event descriptors, the listeners,
//       the discovery socket, "ledger.bin", "node-state.json" and the
//       wallet with their temporary files and directory syncs, a connection
//       accepted and not yet admitted, one evicted for it and not yet closed
//   32  the outbound peers, and as many whose writers are still draining
inline constexpr size_t DESCRIPTORS_KEPT = core::CHAIN_STORE_OPEN_FILES + 16 + 32 + 2 * MAX_OUTBOUND_PEERS;

struct ConnectionLimits {
  size_t inbound_peers = MAX_INBOUND_PEERS;
  size_t rest_connections = MAX_REST_CONNECTIONS;
  bool reduced = false;  // below the defaults: the descriptor limit is too low for them
};

// The defaults when the limit leaves room for them beside DESCRIPTORS_KEPT;
// otherwise what is left, shared in the defaults' proportion (none when
// nothing is left).
ConnectionLimits size_connection_limits(uint64_t descriptor_limit);

// "Descriptor limit {limit}: at most {inbound} inbound peers and {rest} REST
// connections, {kept} descriptors kept for files and outbound peers".
std::string connection_limits_line(uint64_t descriptor_limit, const ConnectionLimits& limits);

// Raises the soft descriptor limit to the hard one, as far as the system
// lets it; the soft limit then (UINT64_MAX for none).
uint64_t raise_descriptor_limit();

}  // namespace olvek::node
