// The node's tasks are coroutines started with co_spawn and report_task_end
// as their completion handler, never detached alone, which would swallow what
// ended them. Which runtime runs which task: node/async/concurrency.h.
#pragma once

#include <exception>

namespace olvek::node {

// A task that ended by an exception (a task-stopping failure such as "rocksdb
// put block") prints the exception's text on a line of standard error; that
// task alone ends. A task that ended normally prints nothing.
void report_task_end(std::exception_ptr failure);

}  // namespace olvek::node
