// The eBPF allocation tracker: its program text, the probe table, and the completion of the
// text with the settings of one run.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "common/posix.h"

namespace leakwatch {

// Values shared with the eBPF program (its TRACE_MODE).
enum class TraceMode : int { kKernel = 0, kPid = 1, kApp = 2 };

// One row of a uprobe table: the C library function, the handler, whether it is a return
// probe, and whether a failed attachment is ignored.
struct ProbeRow {
  std::string function;
  std::string handler;
  bool isReturn = false;
  bool mayFail = false;
};

// One row of a kprobe table (this tool has none; the life cycle still walks the list).
struct KprobeRow {
  std::string event;
  std::string eventPattern;
  std::string handler;
  bool isReturn = false;
  bool mayFail = false;
};

// The holder of a tool's eBPF texts and probe tables.
struct BpfSource {
  std::string source;
  std::string kernel_source;
  std::vector<ProbeRow> uprobe_func_list;
  std::vector<KprobeRow> kprobe_func_list;
};

struct MemleakSource {
  static const std::string source;
  static const std::vector<ProbeRow> uprobe_func_list;
  // The kernel part for the kmem events this kernel offers (events that do not exist are
  // left out, so the program still compiles and every existing allocator stays covered).
  static std::string KernelSourceFor(const std::vector<std::string>& offeredEvents);
  static std::vector<std::string> KernelEventNames();
};

struct ProgramSettings {
  TraceMode mode = TraceMode::kKernel;
  // The traced process (PID_TRACE), as the sampler knows it.
  std::int64_t targetPid = -1;
  // The sampler's own pid namespace when it is not the initial one (travek::NestedPidNamespace):
  // the kernel's process ids are then not the sampler's.
  std::optional<travek::PidNamespaceId> pidNamespace;
  bool workaroundMissingFree = false;
  std::int64_t sampleRate = 1;
  long pageSize = 4096;
  std::optional<std::int64_t> minSize;
  std::optional<std::int64_t> maxSize;
  std::vector<std::string> kernelEvents;  // offered kmem events (kernel mode only)
};

// The program text with every marker replaced, the kernel part appended in kernel mode.
std::string BuildProgramText(const ProgramSettings& settings);

// The kmem events whose format file exists under one of the tracing roots
// (/sys/kernel/tracing, /sys/kernel/debug/tracing).
std::vector<std::string> OfferedKernelEvents(const std::vector<std::string>& tracingRoots);

}  // namespace leakwatch
