// The one error a command hands back to the entry, and its report form.
#pragma once

#include <string>
#include <vector>

#include "core/error.h"

namespace olvek::cli {

struct CommandError {
  std::string message;
  std::vector<std::string> causes = {};  // underlying failures, outermost first
  // What the entry writes before the report: "Error: ", or the command's own
  // heading for an outcome it names itself ("Rejected by node: ").
  std::string heading = "Error: ";
  // 2 for input the command refuses to act on, as the command line does;
  // 1 for everything else.
  int exit_status = 1;

  // "{strerror text} (os error N)".
  static CommandError os(int error_number);
  // The core error's display text.
  static CommandError core(const core::OlvekError& error);

  // The message, then for errors with causes an empty line, "Caused by:" and
  // the causes (indented by four blanks, or numbered when there are several).
  std::string report() const;
  // The heading, the report and a line break: what the entry writes.
  std::string line() const;
};

// What a command returns: true on success, or the error the entry reports.
using CommandResult = core::Expected<void, CommandError>;

}  // namespace olvek::cli
