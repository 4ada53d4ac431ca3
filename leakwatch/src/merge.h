// The per-processor merge: sums each stack's per-processor shares in up to PROCESS_NUM
// worker processes, each with one contiguous chunk of the table.
#pragma once

#include <vector>

#include "report.h"

namespace leakwatch {

// Merges the entries (stacks without outstanding bytes left out) in worker processes and
// returns the totals in table order, each with its process (kernel stacks: the pid read again
// from allocs_pid).
// While it runs, SIGTERM first stops every live worker and then ends the sampler by that
// signal. Throws std::runtime_error when a worker cannot be started or fails.
std::vector<MergedStack> AccumulatePercpuData(const std::vector<AccEntry>& entries, MapReader& maps);

// The number of workers the last merge started (for tests and debug lines).
int LastMergeWorkerCount();

// SIGTERM to every live worker of the running merge (none outside a merge);
// async-signal-safe.
void SignalLiveMergeWorkers();

}  // namespace leakwatch
