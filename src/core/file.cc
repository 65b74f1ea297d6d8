#include "core/file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

namespace olvek::core {

namespace fs = std::filesystem;

namespace {

// Closes a descriptor when it leaves scope, unless close() already took it.
struct FileDescriptor {
  int fd = -1;
  ~FileDescriptor() {
    if (fd >= 0) ::close(fd);
  }
  // close(2), reporting its error: a failed close can mean a failed write.
  int close() {
    int result = ::close(fd);
    fd = -1;
    return result == 0 ? 0 : errno;
  }
};

// The errno value of the first failure of writing `content`, syncing it and
// closing the file, or 0.
int write_sync_close(FileDescriptor& file, ByteView content) {
  while (!content.empty()) {
    ssize_t n = ::write(file.fd, content.data(), content.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return errno;
    content = content.subspan(static_cast<size_t>(n));
  }
  if (::fsync(file.fd) != 0) return errno;
  return file.close();
}

// Makes a new or renamed directory entry durable.
int sync_directory_of(const fs::path& path) {
  fs::path directory = path.parent_path();
  FileDescriptor dir{::open(directory.empty() ? "." : directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)};
  if (dir.fd < 0) return errno;
  if (::fsync(dir.fd) != 0) return errno;
  return dir.close();
}

FileWriteError failure(FileStep step, int error) { return {step, IoError::from_os(error)}; }

}  // namespace

IoResult<std::string> read_file(const fs::path& path) {
  FileDescriptor file{::open(path.c_str(), O_RDONLY | O_CLOEXEC)};
  if (file.fd < 0) return IoError::from_os(errno);
  std::string content;
  struct stat info {};
  if (::fstat(file.fd, &info) == 0 && info.st_size > 0) content.reserve(static_cast<size_t>(info.st_size));
  char buffer[1 << 16];
  for (;;) {
    ssize_t n = ::read(file.fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return IoError::from_os(errno);
    if (n == 0) return content;
    content.append(buffer, static_cast<size_t>(n));
  }
}

FileWriteResult replace_file(const fs::path& path, const fs::path& temporary, ByteView content) {
  FileDescriptor file{::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666)};
  if (file.fd < 0) return failure(FileStep::Write, errno);
  if (int error = write_sync_close(file, content)) {
    ::unlink(temporary.c_str());
    return failure(FileStep::Write, error);
  }
  if (::rename(temporary.c_str(), path.c_str()) != 0) {
    int error = errno;
    ::unlink(temporary.c_str());
    return failure(FileStep::Rename, error);
  }
  if (int error = sync_directory_of(path)) return failure(FileStep::SyncDirectory, error);
  return {};
}

FileWriteResult create_file_exclusive(const fs::path& path, ByteView content, mode_t mode) {
  FileDescriptor file{::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode)};
  if (file.fd < 0) return failure(FileStep::Write, errno);
  // The umask may have taken bits away.
  int error = ::fchmod(file.fd, mode) == 0 ? 0 : errno;
  if (error == 0) error = write_sync_close(file, content);
  if (error != 0) {
    ::unlink(path.c_str());  // ours: O_EXCL made it
    return failure(FileStep::Write, error);
  }
  if (int sync_error = sync_directory_of(path)) return failure(FileStep::SyncDirectory, sync_error);
  return {};
}

IoResult<fs::path> keep_aside(const fs::path& path, const fs::path& aside) {
  for (unsigned n = 0;; ++n) {
    fs::path candidate = aside;
    if (n > 0) candidate += "." + std::to_string(n);
    // RENAME_NOREPLACE: the check for a free name and the rename are one step.
    if (::renameat2(AT_FDCWD, path.c_str(), AT_FDCWD, candidate.c_str(), RENAME_NOREPLACE) == 0) return candidate;
    if (errno != EEXIST) return IoError::from_os(errno);
  }
}

}  // namespace olvek::core
