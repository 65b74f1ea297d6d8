// The one error a command hands back to the entry, and its report form.
#pragma once

#include <string>
#include <vector>

#include "core/error.h"

namespace olvek::cli {

struct CommandError {
  std::string message;
  std::vector<std::string> causes;  // underlying failures, outermost first

  // "{strerror text} (os error N)".
  static CommandError os(int error_number);
  // The core error's display text.
  static CommandError core(const core::OlvekError& error);

  // The message, then for errors with causes an empty line, "Caused by:" and
  // the causes (indented by four blanks, or numbered when there are several).
  std::string report() const;
};

// What a command returns: true on success, or the error the entry reports.
using CommandResult = core::Expected<void, CommandError>;

}  // namespace olvek::cli
