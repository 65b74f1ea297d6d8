// Notices: what the chain core tells of its own work, a line each ("[CHAIN]
// Loaded from RocksDB — height: 12, diff: 14 bits", "[REJECT] block #5: bad
// reward 15850001 expected 15850000"). The core writes to no stream of its
// own: whoever opens a chain store or loads a ledger gives the sink, as a
// LevelDB user gives its info_log (the node its logger, node/async/log.h; a
// command standard error). Without a sink the notices go nowhere.
#pragma once

#include <cstdint>
#include <functional>
#include <string_view>

namespace olvek::core {

enum class NoticeLevel : uint8_t {
  Info,  // what was done: a store opened, a ledger loaded or rebuilt
  Warn,  // what was refused or found wrong: a block, a revert, a file
};

// A notice's text carries no line feed.
using Notices = std::function<void(NoticeLevel level, std::string_view text)>;

// Gives `text` to the sink, when there is one.
void notice(const Notices& notices, NoticeLevel level, std::string_view text);

// Each notice a line on standard error (core/console.h), as the commands
// that open a store beside a running node show them.
Notices notices_on_stderr();

}  // namespace olvek::core
