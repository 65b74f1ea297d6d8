// The options of `node start` given no flag, as the command line reads them.
#pragma once

#include "cli/command_line.h"

namespace olvek::cli {

inline NodeAction::Start node_start_defaults() {
  NodeAction::Start start;
  start.port = 8333;
  start.threads = 1;
  start.worker = "default";
  return start;
}

}  // namespace olvek::cli
