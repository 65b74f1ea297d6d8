// The block-letter banner that opens the welcome screen, `status`,
// `node start` and `bench`.
#pragma once

#include <string>

namespace olvek::cli {

// A line break, six lines of block-letter art (each one blank, the art and a
// line break, all of one width), then " [TESTNET]" when `testnet`, then a
// line break.
std::string banner(bool testnet);

}  // namespace olvek::cli
