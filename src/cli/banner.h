// The block-letter banner that opens the console screens (welcome screen,
// status, node start, bench).
#pragma once

#include <cstdio>
#include <string>

namespace olvek::cli {

// A line break, six lines of "OLVEK" in block letters (each indented by one
// blank), then " [TESTNET]" on testnet, then a line break.
std::string banner(bool testnet);

// Writes banner(testnet) to `out`.
void print_banner(bool testnet, std::FILE* out = stdout);

}  // namespace olvek::cli
