// `olvek` without a subcommand: the welcome screen, and the first-run wizard
// that sets up a wallet and "config.toml" when there is no wallet yet.
#pragma once

#include <cstdio>
#include <filesystem>
#include <string>
#include <string_view>

#include "cli/command_error.h"

namespace olvek::cli {

// The streams the screen and the wizard talk through. Screens go to `out`;
// questions and their answers go to `err`; answers are read from `in`. A
// terminal `in` is read one key at a time for yes/no questions and without
// echo for the secret key; otherwise answers are lines.
struct Console {
  std::FILE* out = stdout;
  std::FILE* err = stderr;
  std::FILE* in = stdin;
  bool in_is_terminal = false;

  // The process's own standard streams, terminals detected.
  static Console standard();
};

// The banner, the version line, and then the wallet's box and the command
// list (its node start one that `send` can use), or the wizard when nothing
// exists at the wallet path. An unusable
// wallet file is returned as the error; the wizard is not run then.
CommandResult welcome_screen(bool testnet, Console& console);

// Creates or imports the wallet at `wallet_path` (never replacing a file that
// is there), asks whether to mine and for a known peer (asked again, with the
// reason, until the answer is empty or a peer `node start` would dial),
// writes "config.toml" in `data_dir` and shows the summary. Its suggested
// node start serves the REST API `send` talks to, mines and dials the peer
// as answered, each word safe to paste into a shell. It contacts nothing and
// claims no contact. A failed or ended input is returned as "IO error: {}"
// with that failure as its cause.
CommandResult run_wizard(bool testnet, const std::filesystem::path& data_dir, const std::filesystem::path& wallet_path,
                         Console& console);

// The text of "config.toml". `peer` (empty for none) is written as a TOML
// basic string, escaped, so what was typed cannot add keys or tables.
std::string config_toml(bool auto_mine, std::string_view peer);

}  // namespace olvek::cli
