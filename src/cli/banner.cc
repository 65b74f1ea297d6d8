/*
 * Builds the welcome banner from fixed block-letter art, adds " [TESTNET]" after the art only when
 * asked, and always ends with a line break.
 */
#include "cli/banner.h"

namespace olvek::cli {

std::string banner(bool testnet) {
  std::string text =
      "\n"
      "  ██████╗ ██╗     ██╗   ██╗███████╗██╗  ██╗\n"
      " ██╔═══██╗██║     ██║   ██║██╔════╝██║ ██╔╝\n"
      " ██║   ██║██║     ██║   ██║█████╗  █████╔╝ \n"
      " ██║   ██║██║     ╚██╗ ██╔╝██╔══╝  ██╔═██╗ \n"
      " ╚██████╔╝███████╗ ╚████╔╝ ███████╗██║  ██╗\n"
      "  ╚═════╝ ╚══════╝  ╚═══╝  ╚══════╝╚═╝  ╚═╝\n";
  if (testnet) text += " [TESTNET]";
  return text + "\n";
}

}  // namespace olvek::cli
