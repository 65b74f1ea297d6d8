// The chain store's own log ("LOG" in the store's directory, where RocksDB
// notes its work), written by us in place of the library's writer. That
// writer stops the process with an assertion at the first line after a write
// of its failed, so a full disk ended the node inside the library before the
// store could report anything. A line this log cannot write is dropped.
//
// An earlier "LOG" is kept as "LOG.old.{microseconds since the epoch}", the
// library's own name for it, so its clean-up of old logs goes on as before.
#pragma once

#include <filesystem>
#include <memory>

namespace rocksdb {
class Logger;
}

namespace olvek::core {

// The log for the store at `store` (its directory, created when missing);
// nothing when even the file cannot be opened, and the store then keeps no
// log.
std::shared_ptr<rocksdb::Logger> open_store_log(const std::filesystem::path& store);

}  // namespace olvek::core
