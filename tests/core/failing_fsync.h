// Fault injection for saves: while a FailingDirectorySync lives, fsync of a
// directory fails with EIO in this process. The test binary defines fsync
// itself (failing_fsync.cc), so every caller meets it, and passes every other
// call straight to the system.
#pragma once

#include <atomic>

namespace olvek::core::testing {

extern std::atomic<bool> directory_sync_fails;

struct FailingDirectorySync {
  FailingDirectorySync() { directory_sync_fails = true; }
  ~FailingDirectorySync() { directory_sync_fails = false; }
  FailingDirectorySync(const FailingDirectorySync&) = delete;
  FailingDirectorySync& operator=(const FailingDirectorySync&) = delete;
};

}  // namespace olvek::core::testing
