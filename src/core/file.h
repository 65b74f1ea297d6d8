// The one file layer: every file this system reads or writes goes through
// these functions, so every file it writes has the same durability. A write
// that succeeded has its content and its name on stable storage (file and
// directory synced); a write that failed leaves what was there before.
//
// Failures carry the operating system's error as an IoError
// ("No such file or directory (os error 2)").
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <string>

#include "core/bytes.h"
#include "core/expected.h"
#include "core/io_error.h"

namespace olvek::core {

// The whole content of the file at `path`, symbolic links followed. A missing
// file is an error like any other, with os_code ENOENT.
IoResult<std::string> read_file(const std::filesystem::path& path);

// The step of a write that failed.
enum class FileStep : uint8_t {
  Write,          // creating, writing or syncing the new file
  Rename,         // moving it in place under its name
  SyncDirectory,  // syncing the directory: the new file is already in place
};

struct FileWriteError {
  FileStep step = FileStep::Write;
  IoError error;
};

using FileWriteResult = Expected<void, FileWriteError>;

// Replaces the file at `path` whole: writes `content` to `temporary` (created
// or truncated, mode 0666 less the umask), syncs it, renames it over `path`
// and syncs the directory, so a reader sees the old file or the new one,
// never a part. A temporary file is removed again when the rename did not
// happen.
FileWriteResult replace_file(const std::filesystem::path& path, const std::filesystem::path& temporary,
                             ByteView content);

// Creates the file at `path` with exactly the permission bits `mode`, whatever
// the umask, then writes `content` and syncs the file and its directory.
// Nothing may be at the path yet, a symbolic link included (it is never
// followed). A file that fails before it is whole is removed again.
FileWriteResult create_file_exclusive(const std::filesystem::path& path, ByteView content, mode_t mode);

// Renames the file at `path` to `aside`, or, when something is there
// already, to the first free name of "{aside}.1", "{aside}.2", ..., so that
// no file kept aside earlier is ever replaced. Returns the name used.
IoResult<std::filesystem::path> keep_aside(const std::filesystem::path& path, const std::filesystem::path& aside);

}  // namespace olvek::core
