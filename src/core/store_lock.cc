/*
 * Finds the process holding a store's LOCK file by asking about a record lock, never taking one.
 */
#include "core/store_lock.h"

#include <fcntl.h>
#include <unistd.h>

namespace olvek::core {

std::optional<StoreHolder> store_holder(const std::filesystem::path& store_dir) {
  const int fd = ::open((store_dir / "LOCK").c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  struct flock lock {};
  lock.l_type = F_WRLCK;
  lock.l_whence = SEEK_SET;
  // A zeroed whole-file write-lock query: F_UNLCK comes back when no other process's lock
  // conflicts, otherwise the holder's pid.
  const bool read = ::fcntl(fd, F_GETLK, &lock) == 0;
  ::close(fd);
  if (!read || lock.l_type == F_UNLCK) return std::nullopt;
  return StoreHolder{.pid = lock.l_pid};
}

}  // namespace olvek::core
