/*
 * Counts the CPUs in this process's affinity mask, falling back to hardware_concurrency when that
 * call fails, never below one.
 */
#include "node/async/cores.h"

#include <sched.h>

#include <algorithm>
#include <thread>

namespace olvek::node {

size_t usable_cores() {
  cpu_set_t usable;
  if (sched_getaffinity(0, sizeof usable, &usable) == 0) return std::max(1, CPU_COUNT(&usable));
  return std::max(1u, std::thread::hardware_concurrency());
}

}  // namespace olvek::node
