/*
 * Builds a RocksDB environment for tests in which appends fail with a no-space error while a flag
 * file exists. FullDiskEnv sits on a composite env over FullDiskFileSystem. That file system wraps
 * the default one and hands back each newly created, reopened or reused writable file inside
 * FullWhileFlagged. Every wrapper shares one path object with the file system, and each append
 * looks the flag up again. Creating or deleting the flag therefore switches every open file at
 * once, without reopening the store.
 */
#include "core/full_disk.h"

#include <rocksdb/env.h>
#include <rocksdb/file_system.h>

#include <string>
#include <system_error>
#include <utility>

namespace olvek::core {

namespace {

using rocksdb::DataVerificationInfo;
using rocksdb::FileOptions;
using rocksdb::FSWritableFile;
using rocksdb::IODebugContext;
using rocksdb::IOOptions;
using rocksdb::IOStatus;
using rocksdb::Slice;

// Only the four append entry points are intercepted; sync, close, truncate and the rest pass
// straight to the wrapped file, which this wrapper owns.
class FullWhileFlagged final : public rocksdb::FSWritableFileOwnerWrapper {
 public:
  FullWhileFlagged(std::unique_ptr<FSWritableFile> file, std::string name,
                   std::shared_ptr<const std::filesystem::path> flag)
      : FSWritableFileOwnerWrapper(std::move(file)), name_(std::move(name)), flag_(std::move(flag)) {}

  IOStatus Append(const Slice& data, const IOOptions& options, IODebugContext* dbg) override {
    // The check comes before delegating, so a refused append writes no bytes to the wrapped file.
    if (full()) return no_space();
    return FSWritableFileOwnerWrapper::Append(data, options, dbg);
  }
  IOStatus Append(const Slice& data, const IOOptions& options, const DataVerificationInfo& info,
                  IODebugContext* dbg) override {
    if (full()) return no_space();
    return FSWritableFileOwnerWrapper::Append(data, options, info, dbg);
  }
  IOStatus PositionedAppend(const Slice& data, uint64_t offset, const IOOptions& options,
                            IODebugContext* dbg) override {
    if (full()) return no_space();
    return FSWritableFileOwnerWrapper::PositionedAppend(data, offset, options, dbg);
  }
  IOStatus PositionedAppend(const Slice& data, uint64_t offset, const IOOptions& options,
                            const DataVerificationInfo& info, IODebugContext* dbg) override {
    if (full()) return no_space();
    return FSWritableFileOwnerWrapper::PositionedAppend(data, offset, options, info, dbg);
  }

 private:
  bool full() const {
    // An error while checking counts as no flag, because exists with an error_code reports false
    // instead of throwing.
    std::error_code ignored;
    return std::filesystem::exists(*flag_, ignored);
  }
  // As the platform's file system words ENOSPC.
  IOStatus no_space() const {
    return IOStatus::NoSpace("While appending to file: " + name_, "No space left on device");
  }

  std::string name_;
  std::shared_ptr<const std::filesystem::path> flag_;
};

class FullDiskFileSystem final : public rocksdb::FileSystemWrapper {
 public:
  // The flag path is made shared once here and handed to every file wrapper, so all of them test
  // the same path.
  explicit FullDiskFileSystem(std::filesystem::path flag)
      : FileSystemWrapper(rocksdb::FileSystem::Default()),
        flag_(std::make_shared<const std::filesystem::path>(std::move(flag))) {}

  const char* Name() const override { return "OlvekFullDiskFileSystem"; }

  IOStatus NewWritableFile(const std::string& name, const FileOptions& options, std::unique_ptr<FSWritableFile>* file,
                           IODebugContext* dbg) override {
    return wrapped(name, FileSystemWrapper::NewWritableFile(name, options, file, dbg), file);
  }
  IOStatus ReopenWritableFile(const std::string& name, const FileOptions& options,
                              std::unique_ptr<FSWritableFile>* file, IODebugContext* dbg) override {
    return wrapped(name, FileSystemWrapper::ReopenWritableFile(name, options, file, dbg), file);
  }
  IOStatus ReuseWritableFile(const std::string& name, const std::string& old_name, const FileOptions& options,
                             std::unique_ptr<FSWritableFile>* file, IODebugContext* dbg) override {
    return wrapped(name, FileSystemWrapper::ReuseWritableFile(name, old_name, options, file, dbg), file);
  }

 private:
  IOStatus wrapped(const std::string& name, IOStatus opened, std::unique_ptr<FSWritableFile>* file) const {
    // A failed open is passed back as it is and nothing is wrapped; on success the opened file is
    // moved into the wrapper.
    if (opened.ok()) *file = std::make_unique<FullWhileFlagged>(std::move(*file), name, flag_);
    return opened;
  }

  std::shared_ptr<const std::filesystem::path> flag_;
};

// The store's environment on that file system. The library's own log
// writer is made on it too, as the platform's environment makes it on the
// platform's disk, so it meets the full disk like every other file.
class FullDiskEnv final : public rocksdb::EnvWrapper {
 public:
  explicit FullDiskEnv(std::filesystem::path flag)
      : EnvWrapper(rocksdb::NewCompositeEnv(std::make_shared<FullDiskFileSystem>(std::move(flag)))) {}

  const char* Name() const override { return "OlvekFullDiskEnv"; }
  // Making the logger on this env sends the info log's file through the full-disk file system too.
  rocksdb::Status NewLogger(const std::string& name, std::shared_ptr<rocksdb::Logger>* logger) override {
    return rocksdb::NewEnvLogger(name, this, logger);
  }
};

}  // namespace

// Each call builds an independent env, with its own file system wrapper, for the given flag path.
std::shared_ptr<rocksdb::Env> full_disk_env(std::filesystem::path flag) {
  return std::make_shared<FullDiskEnv>(std::move(flag));
}

}  // namespace olvek::core
