// A temporary home directory for tests that touch the data directory; HOME
// points at it while the fixture lives.
#pragma once

#include <stdlib.h>

#include <filesystem>
#include <optional>
#include <string>

#include "core/scratch_dir.h"

namespace olvek::cli {

using core::testing::file_bytes;
using core::testing::mode_of;
using core::testing::write_file;

struct TestHome {
  std::filesystem::path path;
  std::optional<std::string> saved_home;

  TestHome() {
    std::string pattern = (std::filesystem::temp_directory_path() / "olvek-home-XXXXXX").string();
    path = ::mkdtemp(pattern.data());
    if (const char* home = ::getenv("HOME")) saved_home = home;
    ::setenv("HOME", path.c_str(), 1);
  }
  ~TestHome() {
    if (saved_home) {
      ::setenv("HOME", saved_home->c_str(), 1);
    } else {
      ::unsetenv("HOME");
    }
    std::error_code ignored;
    std::filesystem::remove_all(path, ignored);
  }
  TestHome(const TestHome&) = delete;
  TestHome& operator=(const TestHome&) = delete;
};

}  // namespace olvek::cli
