// Who holds a chain store. The store admits one process at a time: while it
// is open for writing, RocksDB holds a POSIX record lock on "{store}/LOCK".
// Another process can see that lock, and the id of the process holding it,
// without taking it; a read-only open takes no lock.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <optional>

namespace olvek::core {

struct StoreHolder {
  pid_t pid = 0;  // 0 when the holder's id cannot be seen from here (another PID namespace)
};

// The process holding the store at `store_dir` open for writing; nothing when
// none does, the store or its lock file is missing, or the lock cannot be
// read. A lock this process holds itself is not seen.
std::optional<StoreHolder> store_holder(const std::filesystem::path& store_dir);

}  // namespace olvek::core
