// The cores this process may run on: the one count that sizes the main
// runtime's threads (`node start`), the download's prechecks
// (node/async/parallel.h) and the proof checks with their scratchpads
// (node/proof_verifier.h).
#pragma once

#include <cstddef>

namespace olvek::node {

// The processors in the process's affinity (sched_getaffinity, as the
// calling thread has it), at least one, read afresh at each call. Not
// hardware_concurrency(), which counts every processor of the machine, also
// those that `taskset` or a container keeps the process off.
size_t usable_cores();

}  // namespace olvek::node
