// The per-interval leak report: merged totals per stack, the frame texts, and the exact
// bytes of the report. Everything that touches the eBPF maps or the symbol library goes
// through the two small interfaces below, so the report can be built and tested without them.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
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

struct AccEntry {
  std::uint64_t stack_id;
  std::vector<AccAllocMsg> per_cpu;
};

// The merged totals of one stack.
struct MemAlloc {
  std::int64_t alloc_size = 0;
  std::int64_t alloc_count = 0;
  std::array<std::int64_t, DISTRIBUTION_LEN> alloc_distribution{};
  std::int64_t pid = 0;
};

struct MergedStack {
  std::uint64_t stack_id;
  MemAlloc totals;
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
// The writes of report number k (from 0); empty when nothing is printed.
std::vector<ReportWrite> FormatReport(int k, const std::string& localTime,
                                      const std::vector<StackInfo>& stacks, bool stopFlag);
// The bytes those writes put on standard output.
std::string RenderReport(const std::vector<ReportWrite>& writes);

// ---- merge and selection ---------------------------------------------------------------
// The chunk size for n entries: ceiling(n / PROCESS_NUM).
std::size_t ChunkSize(std::size_t entries);
// Sums one entry over its processors; nothing when it holds no outstanding bytes.
std::optional<MemAlloc> SumShares(const AccEntry& entry);
// Stacks sorted by alloc_size, largest first (stable), cut to top.
std::vector<MergedStack> SelectTop(std::vector<MergedStack> merged, std::int64_t top);

// Builds the report stacks from the selection. targetEnded is asked before each stack.
std::vector<StackInfo> BuildStacks(const std::vector<MergedStack>& selected, MapReader& maps,
                                   SymbolResolver& symbols,
                                   const std::function<bool()>& targetEnded);

}  // namespace leakwatch
