/*
 * Turns a finished task's exception into one line on standard error: what() for a std::exception,
 * a fixed text for anything else.
 */
#include "node/async/task.h"

#include <stdexcept>
#include <string>

#include "core/console.h"

namespace olvek::node {

void report_task_end(std::exception_ptr failure) {
  if (!failure) return;
  try {
    std::rethrow_exception(failure);
  } catch (const std::exception& stopped) {
    core::write_stderr(std::string(stopped.what()) + "\n");
  } catch (...) {
    core::write_stderr("task failed\n");
  }
}

}  // namespace olvek::node
