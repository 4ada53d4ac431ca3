// The per-interval leak report: merged totals per stack, the frame texts, and the exact
// bytes of the report. Everything that touches the eBPF maps or the symbol library goes
// through the two small interfaces below, so the report can be built and tested without them.
#pragma once

#include <algorithm>
#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "console.h"
#include "leakwatch/report_layout.h"

namespace leakwatch {

inline constexpr int DISTRIBUTION_LEN = 40;
inline constexpr int PROCESS_NUM = 20;

// One processor's share of a stack's totals, laid out as the eBPF record acc_alloc_msg.
struct AccAllocMsg {
  std::int64_t alloc_size;
  std::int64_t alloc_count;
  std::int32_t alloc_distribution[DISTRIBUTION_LEN];
};
static_assert(sizeof(AccAllocMsg) == 176, "must match the eBPF record");

// One entry of acc_allocs: a stack's totals in one process (pid 0: kernel stacks, which no
// process holds), per processor.
struct AccEntry {
  std::uint64_t stack_id;
  std::vector<AccAllocMsg> per_cpu;
  std::uint32_t pid = 0;
};

// The merged totals of one stack.
struct MemAlloc {
  std::int64_t alloc_size = 0;
  std::int64_t alloc_count = 0;
  std::array<std::int64_t, DISTRIBUTION_LEN> alloc_distribution{};
  std::int64_t pid = 0;
};

// One entry's merged totals; totals.pid is its process, or for kernel stacks (process 0) the
// one that last allocated on the stack.
struct MergedStack {
  std::uint64_t stack_id;
  MemAlloc totals;
  std::uint32_t process = 0;
};

// A stack's totals summed over the processes that hold blocks on it and still run, with
// those processes, the one holding the most bytes first (totals.pid names it).
struct OwnedStack {
  std::uint64_t stack_id = 0;
  MemAlloc totals;
  std::vector<int> owners;
};

// The allocations the eBPF program could not record, from its error counters.
struct LostAllocations {
  std::uint64_t stack = 0;     // their stack did not fit the stack map
  std::uint64_t map_full = 0;  // a map was full
};

// What the report reads of the eBPF maps. Failures are thrown (std::runtime_error).
class MapReader {
 public:
  virtual ~MapReader() = default;
  virtual std::vector<AccEntry> acc_allocs() = 0;
  // allocs_pid[stack id]; also called inside merge workers.
  virtual std::optional<std::uint32_t> alloc_pid(std::uint64_t stack_id) = 0;
  // The stack's addresses, innermost first.
  virtual std::vector<std::uint64_t> stack_addresses(std::uint64_t stack_id) = 0;
  // Removes a stack's entry of a process that has ended, so that short-lived processes
  // do not fill the map.
  virtual void forget(std::uint64_t /*stack_id*/, std::uint32_t /*pid*/) {}
  virtual LostAllocations lost_allocations() { return {}; }
};

// Which processes still run, and through which of their threads their memory map is read.
class ProcessTable {
 public:
  virtual ~ProcessTable() = default;
  // A thread of the running process (the pid itself while its main thread runs); nothing
  // once the process has ended or is ending.
  virtual std::optional<int> live_task(int pid) = 0;
  // Whether that thread still runs with the process's memory.
  virtual bool task_runs(int pid, int task) = 0;
};

// The processes of /proc (proc_stat.h).
class ProcProcesses : public ProcessTable {
 public:
  std::optional<int> live_task(int pid) override;
  bool task_runs(int pid, int task) override;
};

// Asks the table once per process and remembers the answer: one report's view of which
// processes run.
class ProcessesOnce : public ProcessTable {
 public:
  explicit ProcessesOnce(ProcessTable& table) : table_(table) {}
  std::optional<int> live_task(int pid) override;
  bool task_runs(int pid, int task) override { return table_.task_runs(pid, task); }

 private:
  ProcessTable& table_;
  std::map<int, std::optional<int>> seen_;
};

// Kernel stacks are held by no process: every pid counts as running, through itself.
class KernelStacks : public ProcessTable {
 public:
  std::optional<int> live_task(int pid) override { return pid; }
  bool task_runs(int, int) override { return true; }
};

// The fields of a symbol record that the report prints.
struct FrameSymbol {
  std::string module;
  std::string symbolName;
  std::string fileName;
  std::uint32_t lineNum = 0;
  std::uint64_t offset = 0;
};

class SymbolResolver {
 public:
  virtual ~SymbolResolver() = default;
  virtual void record_module(int pid) = 0;
  // Nothing when the symbol library has no record for the address.
  virtual std::optional<FrameSymbol> get_symbol(int pid, std::uint64_t address) = 0;
};

// One reported stack.
struct StackInfo {
  std::string stack_name;
  std::int64_t stack_id = 0;
  std::int64_t alloc_size = 0;
  std::int64_t alloc_count = 0;
  std::string alloc_distribution;
  std::int64_t pid = 0;
  std::string stack_info;
};

// ---- pure formatting -------------------------------------------------------------------
const char* BucketLabel(int index);
std::string DistributionText(const std::array<std::int64_t, DISTRIBUTION_LEN>& buckets);
std::string HexOffset(std::uint64_t offset);
// Control characters of the library's texts are written as \xNN escapes, so that a frame
// never spans report lines.
std::string FrameText(const FrameSymbol& symbol);
// The text with each byte that does not belong to a well-formed UTF-8 sequence replaced by
// U+FFFD, for symbol texts the library gives in another encoding.
std::string ReplaceInvalidUtf8(std::string_view text);
// The text for an address the symbol library has no record of.
std::string UnresolvedFrameText();
// Splits after every WRAP_WIDTH characters (UTF-8 code points), continuing on lines that
// start with PREFIX_SPACES blanks.
std::string WrapText(const std::string& text);
std::string FrameLine(std::uint64_t address, const std::string& wrappedText);
// The first frame text whose first word is not "[unknown]"; nothing when there is none.
std::optional<std::string> StackName(const std::vector<std::string>& frameTexts);

struct ReportWrite {
  zelvo_utils::Output::Kind kind;
  std::string text;
};
// The writes of report number k (from 0); empty when nothing is printed. Lost allocations
// get a line of their own after the title rule, only when there are any.
std::vector<ReportWrite> FormatReport(int k, const std::string& localTime,
                                      const std::vector<StackInfo>& stacks, bool stopFlag,
                                      const LostAllocations& lost = {});
// The bytes those writes put on standard output.
std::string RenderReport(const std::vector<ReportWrite>& writes);

// ---- merge and selection ---------------------------------------------------------------
// The chunk size for n entries: ceiling(n / PROCESS_NUM).
std::size_t ChunkSize(std::size_t entries);
// Sums one entry over its processors; nothing when it holds no outstanding bytes.
std::optional<MemAlloc> SumShares(const AccEntry& entry);
// Stacks sorted by alloc_size, largest first (stable), cut to top.
template <typename Stack>
std::vector<Stack> SelectTop(std::vector<Stack> stacks, std::int64_t top) {
  std::stable_sort(stacks.begin(), stacks.end(),
                   [](const Stack& a, const Stack& b) { return a.totals.alloc_size > b.totals.alloc_size; });
  if (top < 0) top = 0;
  if (stacks.size() > static_cast<std::size_t>(top)) stacks.resize(static_cast<std::size_t>(top));
  return stacks;
}

// Sums each stack's merged totals (one per stack and process, totals.pid the process) over
// the processes that still run, in the order in which the stacks first come; a stack none of
// whose processes runs is left out. Each process is asked for every stack it holds blocks
// on (ProcessesOnce asks once).
std::vector<OwnedStack> CombineOwners(const std::vector<MergedStack>& merged, ProcessTable& processes);

// Builds the report stacks from the selection, each resolved through a thread of one of its
// processes that still runs once its frames are read (the next process when it has ended
// meanwhile; the stack is left out when none is left). Nothing when targetEnded() holds once
// the stacks are built, or when a stack lost its processes while the target ended: a report
// of a target that ended while it was built would tell of blocks that were never freed as
// gone.
std::optional<std::vector<StackInfo>> BuildStacks(const std::vector<OwnedStack>& selected, MapReader& maps,
                                                  SymbolResolver& symbols, ProcessTable& processes,
                                                  const std::function<bool()>& targetEnded);

}  // namespace leakwatch
