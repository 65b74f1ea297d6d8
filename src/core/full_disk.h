// A test seam for the chain store: a RocksDB environment on the platform's
// file system whose writes fail as on a full disk while a flag file exists.
// Files open and sync as usual; every append to one fails with "No space
// left on device", worded as the platform's own failure is. Only a test
// build (core/test_build.h) has it; production opens its store without it.
#pragma once

#include <filesystem>
#include <memory>

namespace rocksdb {
class Env;
}

namespace olvek::core {

std::shared_ptr<rocksdb::Env> full_disk_env(std::filesystem::path flag);

}  // namespace olvek::core
