// The function profiler behind perf_profile: a sampling profiler of the calling thread.
// While it runs, a wall-clock timer interrupts the thread every period and the handler
// counts the interrupted instruction address (a lock-free table, async-signal-safe); at
// the end each address is resolved to its function through the process's own symbol
// tables (elfutils libdwfl), so the time a function spent itself (its own instructions,
// also while it waits in a system call) is the count of its samples times the period.
// Nothing of the program is instrumented; functions of other threads are not seen.
//
//   {
//     SamplingProfiler profiler;          // starts sampling this thread
//     run_the_stage();
//     profiler.stop();
//     write(1, profiler.statistics());    // one line per function, most self time first
//   }
//
// One profiler samples at a time; a second one started meanwhile records nothing.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace travek::cli {

class SamplingProfiler {
 public:
  struct FunctionTime {
    std::string function;  // demangled name, or the address when it has no symbol
    std::string module;    // the file's last name
    std::uint64_t samples = 0;
  };

  SamplingProfiler() : SamplingProfiler(std::chrono::milliseconds(1)) {}
  explicit SamplingProfiler(std::chrono::microseconds period);
  ~SamplingProfiler();
  SamplingProfiler(const SamplingProfiler&) = delete;
  SamplingProfiler& operator=(const SamplingProfiler&) = delete;

  // Ends the sampling (also done by the destructor); the counts stay for the results.
  void stop();
  bool sampling() const { return active_; }

  // Self time per function, most samples first (ties by name).
  std::vector<FunctionTime> functions() const;
  // The table: a heading line, then "samples self(s) self% function [module]" per function.
  std::string statistics() const;
  std::chrono::microseconds period() const { return period_; }
  // Samples the table had no room for (counted, not resolved).
  std::uint64_t dropped() const { return dropped_; }

 private:
  std::chrono::microseconds period_;
  bool active_ = false;
  void* timer_ = nullptr;
  std::vector<std::pair<std::uintptr_t, std::uint64_t>> pcs_;  // address, samples
  std::uint64_t dropped_ = 0;
};

}  // namespace travek::cli
