#include "core/failing_fsync.h"

#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>

namespace olvek::core::testing {

std::atomic<bool> directory_sync_fails{false};

}  // namespace olvek::core::testing

// Takes the place of the C library's fsync for this test binary.
extern "C" int fsync(int fd) {
  struct stat info;
  if (olvek::core::testing::directory_sync_fails && ::fstat(fd, &info) == 0 && S_ISDIR(info.st_mode)) {
    errno = EIO;
    return -1;
  }
  return static_cast<int>(::syscall(SYS_fsync, fd));
}
