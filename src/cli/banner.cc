#include "cli/banner.h"

namespace olvek::cli {

namespace {

// All six rows are 42 columns wide: O, L, V, E and K side by side.
constexpr const char* kArt[] = {
    " ██████╗ ██╗     ██╗   ██╗███████╗██╗  ██╗", "██╔═══██╗██║     ██║   ██║██╔════╝██║ ██╔╝",
    "██║   ██║██║     ██║   ██║█████╗  █████╔╝ ", "██║   ██║██║     ╚██╗ ██╔╝██╔══╝  ██╔═██╗ ",
    "╚██████╔╝███████╗ ╚████╔╝ ███████╗██║  ██╗", " ╚═════╝ ╚══════╝  ╚═══╝  ╚══════╝╚═╝  ╚═╝",
};

}  // namespace

std::string banner(bool testnet) {
  std::string text = "\n";
  for (const char* row : kArt) {
    text += ' ';
    text += row;
    text += '\n';
  }
  if (testnet) text += " [TESTNET]";
  text += '\n';
  return text;
}

void print_banner(bool testnet, std::FILE* out) {
  std::string text = banner(testnet);
  std::fwrite(text.data(), 1, text.size(), out);
}

}  // namespace olvek::cli
