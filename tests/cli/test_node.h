// A node for the command tests: difficulty 1, no checkpoints, its chain
// store under a scratch directory and the periods of its companion tasks and
// miner in milliseconds.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <thread>

#include "core/chain_testing.h"
#include "core/eventually.h"
#include "node/node.h"

namespace olvek::cli::testing {

using namespace std::chrono_literals;

inline node::NodeOptions quick_options(const std::filesystem::path& temp_dir) {
  node::NodeOptions options;
  options.chain_params = core::ChainParams::testing();
  options.temp_dir = temp_dir;
  options.status_period = 5ms;
  options.miner_stats_period = 5ms;
  options.template_age = 20ms;
  options.no_peer_start = 0ms;
  return options;
}

// A node with or without a data directory, created with its notices kept off
// the test output.
inline node::OlvekNode test_node(const core::testing::ScratchDir& scratch,
                                 std::optional<std::filesystem::path> data_dir,
                                 const std::function<void(node::NodeOptions&)>& adjust = {}) {
  std::filesystem::create_directories(scratch.path / "tmp");
  node::NodeOptions options = quick_options(scratch.path / "tmp");
  if (adjust) adjust(options);
  node::NodeConfig config;
  config.data_dir = std::move(data_dir);
  config.port = 18333;
  ::testing::internal::CaptureStdout();
  ::testing::internal::CaptureStderr();
  node::OlvekNode node = node::OlvekNode::create(std::move(config), std::move(options));
  ::testing::internal::GetCapturedStderr();
  ::testing::internal::GetCapturedStdout();
  return node;
}

using core::testing::eventually;

// A stream whose text can be read once it is closed.
class CapturedStream {
 public:
  CapturedStream() : file_(::open_memstream(&buffer_, &size_)) {}
  ~CapturedStream() {
    close();
    std::free(buffer_);
  }
  std::FILE* file() const { return file_; }
  // Bytes written so far; safe while a writer runs (stdio locks the stream).
  long written() const { return std::ftell(file_); }
  // Closes the stream: call only once its writers are gone.
  std::string text() {
    close();
    return std::string(buffer_, size_);
  }

 private:
  void close() {
    if (file_ != nullptr) std::fclose(file_);
    file_ = nullptr;
  }
  char* buffer_ = nullptr;
  size_t size_ = 0;
  std::FILE* file_;
};

}  // namespace olvek::cli::testing
