// Settings that only a test build reads, so that a test can run the olvek
// executable itself as a node, with fast blocks, short periods and an IP
// address of its own, and point `send` at that node's REST port.
//
//   OLVEK_TEST_QUICK=1            the test difficulty (ChainParams::testing())
//                                 and the node's periods shortened to
//                                 fractions of a second
//   OLVEK_TEST_BIND=127.0.0.N     the node listens on and dials from this
//                                 loopback address, so nodes on one host meet
//                                 as separate hosts (per-IP limits, own
//                                 addresses)
//   OLVEK_TEST_NODE_URL=http://127.0.0.1:PORT
//                                 the node `send` talks to, in place of the
//                                 fixed local one
//   OLVEK_TEST_FULL_DISK=PATH     while a file is at PATH, the chain store's
//                                 writes fail as on a full disk
//                                 (core/full_disk.h)
//
// Only a test build (core/test_build.h) reads them; every other build compiles
// the reading out and so ignores the environment entirely.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "cli/send_command.h"
#include "node/node.h"
#include "node/wire/socket_addr.h"

namespace olvek::cli {

struct TestSettings {
  bool quick = false;
  std::optional<node::IpAddr> bind;  // a loopback address
  std::optional<std::string> node_url;
  std::optional<std::filesystem::path> full_disk_flag;
};

// The settings the environment holds, in a test build; nothing set in any
// other build. A value that cannot be read throws std::runtime_error naming
// the variable.
TestSettings test_settings();

// The node options of `node start`: production's, changed as `settings` say.
node::NodeOptions node_options(const TestSettings& settings);

// Where `send` goes: the local node, unless `settings` name another.
SendSettings send_settings(const TestSettings& settings);

}  // namespace olvek::cli
