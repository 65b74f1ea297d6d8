// A temporary file that a command under test writes to in place of standard
// output or standard error.
#pragma once

#include <unistd.h>

#include <cstdio>
#include <string>

namespace olvek::cli {

struct Captured {
  std::FILE* file = std::tmpfile();
  ~Captured() { std::fclose(file); }
  Captured() = default;
  Captured(const Captured&) = delete;
  Captured& operator=(const Captured&) = delete;

  // What the file received so far. It is read at its own offsets, so a
  // command's threads may go on writing meanwhile.
  std::string text() const {
    std::fflush(file);
    std::string all;
    char chunk[4096];
    for (ssize_t n; (n = ::pread(fileno(file), chunk, sizeof chunk, static_cast<off_t>(all.size()))) > 0;)
      all.append(chunk, static_cast<size_t>(n));
    return all;
  }
};

}  // namespace olvek::cli
