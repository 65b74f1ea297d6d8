/*
 * Builds the genesis block from defaults, the fixed timestamp and GENESIS_TAG's hash.
 */
#include "core/genesis.h"

#include "core/hash.h"

namespace olvek::core {

Block genesis_block() {
  Block block;
  block.timestamp = GENESIS_TIMESTAMP_MS;
  block.hash = sha3_256(as_bytes(GENESIS_TAG));
  return block;
}

}  // namespace olvek::core
