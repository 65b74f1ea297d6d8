/*
 * Turns OS error numbers and core errors into command errors, and renders the report the entry
 * prints: the message, then any causes, with each cause's later lines aligned under its first.
 */
#include "cli/command_error.h"

#include <cstdio>

#include "core/io_error.h"

namespace olvek::cli {

namespace {

// Every line after the first of `text` indented by `indent`.
std::string indent_following_lines(const std::string& text, const std::string& indent) {
  std::string out;
  for (char c : text) {
    out += c;
    if (c == '\n') out += indent;
  }
  return out;
}

}  // namespace

CommandError CommandError::os(int error_number) { return {core::os_error_text(error_number), {}}; }

CommandError CommandError::core(const core::OlvekError& error) { return {to_string(error), {}}; }

std::string CommandError::report() const {
  if (causes.empty()) return message;
  std::string out = message + "\n\nCaused by:";
  // A lone cause is not numbered; its later lines get the same four blanks as its first.
  if (causes.size() == 1) return out + "\n    " + indent_following_lines(causes.front(), "    ");
  for (size_t i = 0; i < causes.size(); ++i) {
    char index[24];
    // Numbers are right-aligned in five columns, so cause 0 begins "    0: " and its later lines
    // are indented seven blanks to line up.
    std::snprintf(index, sizeof index, "%5zu", i);
    out += "\n" + std::string(index) + ": " + indent_following_lines(causes[i], "       ");
  }
  return out;
}

std::string CommandError::line() const { return heading + report() + "\n"; }

}  // namespace olvek::cli
