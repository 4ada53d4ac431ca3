/*
 * Reduces allocation totals to stacks and turns those into the text of a report. SumShares folds
 * the processor shares of one entry into one total, and CombineOwners joins the totals that
 * different processes hold on the same stack. BuildStacks resolves the frames of the selected
 * stacks through a thread that is still running, using FrameText, WrapText and FrameLine for each
 * address and StackName for the title. FormatReport lays the resulting StackInfo records out as
 * writes, which RenderReport joins into bytes. Processes may end at any point in between, so the
 * process table is asked both before and after frames are read.
 */
#include "report.h"

#include <algorithm>
#include <cstdio>
#include <map>

#include "common/utf8.h"
#include "proc_stat.h"

namespace leakwatch {
namespace {

// Entry i runs from 2^i to 2^(i+1) bytes, except that entry 0 starts at 0: entry 9 is 512B-1KB,
// entry 39 is 512GB-1TB. DistributionText pairs labels and counts by position, so the order must
// follow the bucket index.
const char* const kBucketLabels[DISTRIBUTION_LEN] = {
    "0B-2B",       "2B-4B",       "4B-8B",       "8B-16B",      "16B-32B",
    "32B-64B",     "64B-128B",    "128B-256B",   "256B-512B",   "512B-1KB",
    "1KB-2KB",     "2KB-4KB",     "4KB-8KB",     "8KB-16KB",    "16KB-32KB",
    "32KB-64KB",   "64kB-128KB",  "128KB-256KB", "256KB-512KB", "512KB-1MB",
    "1MB-2MB",     "2MB-4MB",     "4MB-8MB",     "8MB-16MB",    "16MB-32MB",
    "32MB-64MB",   "64MB-128MB",  "128MB-256MB", "256MB-512MB", "512MB-1GB",
    "1GB-2GB",     "2GB-4GB",     "4GB-8GB",     "8GB-16GB",    "16GB-32GB",
    "32GB-64GB",   "64GB-128GB",  "128GB-256GB", "256GB-512GB", "512GB-1TB",
};

// Width is counted in bytes, and a text that is already wider is returned whole.
std::string LeftJustify(const std::string& text, std::size_t width) {
  return text.size() >= width ? text : text + std::string(width - text.size(), ' ');
}

std::string Repeat(const std::string& piece, int times) {
  std::string out;
  for (int i = 0; i < times; ++i) out += piece;
  return out;
}

bool IsContinuationByte(unsigned char byte) { return (byte & 0xC0) == 0x80; }

// A symbol name, module path or source file name may hold any byte; a line end among them
// would cut a stack block of the report apart and make its reader take frame text for
// field lines.
std::string EscapeControls(const std::string& text) {
  std::string out;
  out.reserve(text.size());
  for (const char c : text) {
    // Where char is signed, bytes from 0x80 up would compare as negative and be escaped too, which
    // would break up UTF-8 text. With the conversion only real control bytes match; a line feed
    // becomes \x0a.
    const auto byte = static_cast<unsigned char>(c);
    if (byte < 0x20 || byte == 0x7f) {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\x%02x", byte);
      out += buf;
    } else {
      out += c;
    }
  }
  return out;
}

}  // namespace

const char* BucketLabel(int index) {
  return index >= 0 && index < DISTRIBUTION_LEN ? kBucketLabels[index] : "";
}

// Buckets without a positive count are left out: 2 in bucket 3 and 1 in bucket 5 give "8B-16B 2
// 32B-64B 1".
std::string DistributionText(const std::array<std::int64_t, DISTRIBUTION_LEN>& buckets) {
  std::string out;
  for (int i = 0; i < DISTRIBUTION_LEN; ++i) {
    if (buckets[i] <= 0) continue;
    if (!out.empty()) out += ' ';
    out += kBucketLabels[i];
    out += ' ';
    out += std::to_string(buckets[i]);
  }
  return out;
}

std::string HexOffset(std::uint64_t offset) {
  char buf[24];
  std::snprintf(buf, sizeof buf, "0x%llx", static_cast<unsigned long long>(offset));
  return buf;
}

std::string FrameText(const FrameSymbol& symbol) {
  const std::string filePart = (symbol.fileName == "UKNOWN" || symbol.fileName == "UNKNOWN")
                                   ? std::string("unknown")
                                   : symbol.fileName + ":" + std::to_string(symbol.lineNum);
  const std::string modulePart = symbol.module == "[kernel]"
                                     ? std::string("[kernel]")
                                     : "[" + symbol.module + "] [" + filePart + "]";
  if (symbol.symbolName == "UNKNOWN") return EscapeControls("[unknown] " + modulePart);
  return EscapeControls(symbol.symbolName + "+" + HexOffset(symbol.offset) + " " + modulePart);
}

std::string ReplaceInvalidUtf8(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    const std::size_t length = travek::Utf8SequenceLength(text, i);
    // Only the one offending byte is replaced and the scan resumes right after it, so a
    // well-formed character that follows is kept.
    if (length == 0) {
      out += "\xEF\xBF\xBD";  // U+FFFD
      ++i;
    } else {
      out.append(text, i, length);
      i += length;
    }
  }
  return out;
}

std::string UnresolvedFrameText() { return "[unknown]"; }

// A character is one byte plus the continuation bytes after it, so no break falls inside a UTF-8
// sequence. A text of exactly WRAP_WIDTH characters leaves the loop before a break is added and
// gets no empty continuation line. WRAP_WIDTH must be positive, or start would never advance.
std::string WrapText(const std::string& text) {
  std::string out;
  std::size_t start = 0;
  for (;;) {
    // Walk WRAP_WIDTH code points from start; stop early at the end of the text.
    std::size_t at = start;
    int chars = 0;
    while (at < text.size() && chars < WRAP_WIDTH) {
      ++at;
      while (at < text.size() && IsContinuationByte(static_cast<unsigned char>(text[at]))) ++at;
      ++chars;
    }
    if (at >= text.size()) break;  // the rest is no longer than WRAP_WIDTH characters
    out.append(text, start, at - start);
    out += '\n';
    out.append(PREFIX_SPACES, ' ');
    start = at;
  }
  out.append(text, start, std::string::npos);
  return out;
}

std::string FrameLine(std::uint64_t address, const std::string& wrappedText) {
  char buf[24];
  // The address is padded with leading zeros to ADDRESS_DIGITS. That width must stay below 24,
  // because snprintf cuts whatever does not fit the buffer.
  std::snprintf(buf, sizeof buf, "%0*llx", layout::ADDRESS_DIGITS, static_cast<unsigned long long>(address));
  return std::string(layout::ADDRESS_PREFIX) + buf + std::string(layout::FRAME_GAP) + wrappedText;
}

std::optional<std::string> StackName(const std::vector<std::string>& frameTexts) {
  for (const auto& text : frameTexts) {
    // Without a blank, find gives npos and the whole text is compared, so the bare "[unknown]" of
    // UnresolvedFrameText is skipped too.
    if (text.substr(0, text.find(' ')) != "[unknown]") return text;
  }
  return std::nullopt;
}

std::vector<ReportWrite> FormatReport(int k, const std::string& localTime,
                                      const std::vector<StackInfo>& stacks, bool stopFlag,
                                      const LostAllocations& lost) {
  using Kind = zelvo_utils::Output::Kind;
  using namespace layout;
  std::vector<ReportWrite> writes;
  // After a stop an empty report prints nothing at all, not even the lost allocations; without the
  // stop flag it still gets its title and the line saying there are no stacks.
  if (stopFlag && stacks.empty()) return writes;
  writes.push_back({Kind::kMessage, std::string(BOLD) + std::string(TITLE) +
                                        LeftJustify(std::to_string(k + 1), TITLE_NUMBER_WIDTH) +
                                        std::string(RESET) + std::string(TIME_LABEL) + localTime});
  writes.push_back({Kind::kMessage, Repeat(std::string(TITLE_RULE_CHAR), RULE_WIDTH) + "\n"});
  if (lost.stack + lost.map_full > 0) {
    writes.push_back({Kind::kMessage, lost_allocations_line(lost.stack, lost.map_full) + "\n"});
  }
  if (stacks.empty()) {
    writes.push_back({Kind::kMessage, std::string(NO_STACKS_PREFIX) + std::string(HEADER_PHRASE) + ".\n"});
    return writes;
  }
  writes.push_back({Kind::kMessage, std::string(TOP_PREFIX) + std::to_string(stacks.size()) + " " +
                                        std::string(HEADER_PHRASE) + ":\n"});
  int j = 1;
  for (const auto& stack : stacks) {
    writes.push_back({Kind::kBold, std::string(TOP_PREFIX) + std::to_string(j++) + std::string(STACK_TITLE_SUFFIX)});
    writes.push_back({Kind::kMessage, Repeat(std::string(STACK_RULE_CHAR), RULE_WIDTH)});
    std::string block;
    block += padded_label(Format::STACK_NAME) + stack.stack_name + "\n";
    block += padded_label(Format::STACK_ID) + std::to_string(stack.stack_id) + "\n";
    block += padded_label(Format::ALLOC_SIZE) + std::to_string(stack.alloc_size) + std::string(SIZE_UNIT) + "\n";
    block += padded_label(Format::ALLOC_COUNT) + std::to_string(stack.alloc_count) + "\n";
    block += padded_label(Format::ALLOC_DISTRIBUTION) + stack.alloc_distribution + "\n";
    block += padded_label(Format::ALLOC_PID) + std::to_string(stack.pid) + "\n";
    block += "\n";
    block += std::string(FRAMES_LINE) + "\n";
    // The frames already hold the line breaks between them; only the last one is ended here.
    block += stack.stack_info;
    block += "\n";
    writes.push_back({Kind::kMessage, block});
  }
  return writes;
}

std::string RenderReport(const std::vector<ReportWrite>& writes) {
  std::string out;
  for (const auto& write : writes) out += zelvo_utils::Output::Render(write.kind, write.text);
  return out;
}

// Rounds up, so 41 entries give chunks of 3, and 0 entries give 0.
std::size_t ChunkSize(std::size_t entries) { return (entries + PROCESS_NUM - 1) / PROCESS_NUM; }

std::optional<MemAlloc> SumShares(const AccEntry& entry) {
  MemAlloc sum;
  for (const auto& share : entry.per_cpu) {
    sum.alloc_size += share.alloc_size;
    sum.alloc_count += share.alloc_count;
    for (int i = 0; i < DISTRIBUTION_LEN; ++i) sum.alloc_distribution[i] += share.alloc_distribution[i];
  }
  // Frees that ran on another processor than their allocation drive single shares below
  // zero; only the sum counts, and a negative sum means nothing is outstanding.
  sum.alloc_size = std::max<std::int64_t>(sum.alloc_size, 0);
  sum.alloc_count = std::max<std::int64_t>(sum.alloc_count, 0);
  for (auto& bucket : sum.alloc_distribution) bucket = std::max<std::int64_t>(bucket, 0);
  // Bytes decide alone: shares of 96 and -96 cancel out and the entry is dropped, whatever its
  // count or buckets say. In a returned sum pid is still 0, left for the caller to fill in.
  if (sum.alloc_size == 0) return std::nullopt;
  return sum;
}

std::optional<int> ProcProcesses::live_task(int pid) {
  const pid_t task = LiveTaskOf(pid);
  if (task < 0) return std::nullopt;
  return task;
}

bool ProcProcesses::task_runs(int pid, int task) { return TaskRuns(pid, task); }

std::optional<int> ProcessesOnce::live_task(int pid) {
  // An answer of "ended" is remembered like any other, and a remembered thread is handed out again
  // even if it has ended since. The map has no lock, so calls from several threads need one
  // outside.
  auto known = seen_.find(pid);
  if (known == seen_.end()) known = seen_.emplace(pid, table_.live_task(pid)).first;
  return known->second;
}

// If pid 10 holds 100 bytes on a stack and pid 11 holds 300, the result is one stack with 400
// bytes, owners 11 then 10, and totals.pid 11.
std::vector<OwnedStack> CombineOwners(const std::vector<MergedStack>& merged, ProcessTable& processes) {
  std::vector<OwnedStack> owned;
  std::map<std::uint64_t, std::size_t> at;
  std::vector<std::vector<std::pair<std::int64_t, int>>> shares;  // per stack: bytes, pid
  for (const auto& stack : merged) {
    const int pid = static_cast<int>(stack.totals.pid);
    if (!processes.live_task(pid)) continue;
    // The size before the push is the index the new stack will get. Indices are stored because
    // growing the vector may move its elements; owned and shares must grow together, as one index
    // serves both.
    auto [slot, added] = at.emplace(stack.stack_id, owned.size());
    if (added) {
      owned.push_back({stack.stack_id, {}, {}});
      shares.emplace_back();
    }
    // Taken only after the push, which could have left an earlier reference dangling.
    MemAlloc& sum = owned[slot->second].totals;
    sum.alloc_size += stack.totals.alloc_size;
    sum.alloc_count += stack.totals.alloc_count;
    for (int i = 0; i < DISTRIBUTION_LEN; ++i) sum.alloc_distribution[i] += stack.totals.alloc_distribution[i];
    shares[slot->second].emplace_back(stack.totals.alloc_size, pid);
  }
  for (std::size_t i = 0; i < owned.size(); ++i) {
    std::stable_sort(shares[i].begin(), shares[i].end(), [](const auto& a, const auto& b) { return a.first > b.first; });
    for (const auto& [bytes, pid] : shares[i]) owned[i].owners.push_back(pid);
    // The owner list cannot be empty here: the round that adds a stack also records its first
    // share.
    owned[i].totals.pid = owned[i].owners.front();
  }
  return owned;
}

// Owners are tried in their given order, each through up to three threads, and the first thread
// still running after all frames were read settles the stack. A stack that no owner can settle is
// skipped, unless the target has ended, which discards the whole report.
std::optional<std::vector<StackInfo>> BuildStacks(const std::vector<OwnedStack>& selected, MapReader& maps,
                                                  SymbolResolver& symbols, ProcessTable& processes,
                                                  const std::function<bool()>& targetEnded) {
  // A thread that ends while its frames are read gives way to another of its process, a
  // few times at most.
  constexpr int kTriesPerProcess = 3;
  std::vector<StackInfo> stacks;
  for (const auto& stack : selected) {
    const auto stackId = static_cast<std::int64_t>(stack.stack_id);
    // An id with its top bit set turns negative in the signed conversion and is skipped.
    if (stackId < 0 || stack.totals.alloc_size <= 0) continue;
    const std::vector<std::uint64_t> addresses = maps.stack_addresses(stack.stack_id);
    std::optional<int> through;
    std::vector<std::string> texts;
    std::string frames;
    for (const int owner : stack.owners) {
      for (int attempt = 0; attempt < kTriesPerProcess && !through; ++attempt) {
        const std::optional<int> task = processes.live_task(owner);
        if (!task) break;
        symbols.record_module(*task);
        // Each attempt starts afresh, so frames read through a thread that ended do not mix with
        // those of the next.
        texts.clear();
        frames.clear();
        for (const std::uint64_t address : addresses) {
          const std::optional<FrameSymbol> symbol = symbols.get_symbol(*task, address);
          // A frame without a record is one unresolved frame; it must not fail the whole
          // report.
          std::string text = symbol ? FrameText(*symbol) : UnresolvedFrameText();
          if (!frames.empty()) frames += '\n';
          frames += FrameLine(address, WrapText(text));
          // The unwrapped text is kept for StackName, since a wrapped one would put line breaks
          // into the title. It is moved only after FrameLine has used it.
          texts.push_back(std::move(text));
        }
        // Frames read from a process that ended meanwhile may be unresolved only for that.
        if (processes.task_runs(owner, *task)) through = owner;
      }
      if (through) break;
    }
    if (!through) {
      if (targetEnded()) return std::nullopt;
      continue;
    }
    std::optional<std::string> name = StackName(texts);
    // A stack with no named frame, or with no addresses at all, is left out.
    if (!name) continue;
    StackInfo info;
    info.stack_name = *name;
    info.stack_id = stackId;
    info.alloc_size = stack.totals.alloc_size;
    info.alloc_count = stack.totals.alloc_count;
    info.alloc_distribution = DistributionText(stack.totals.alloc_distribution);
    // This is the process the frames were read through, which need not be the largest holder named
    // in totals.pid.
    info.pid = *through;
    info.stack_info = std::move(frames);
    stacks.push_back(std::move(info));
  }
  // Asked once more at the end, because the target may have ended after the last stack was
  // settled, and also when no stack was selected.
  if (targetEnded()) return std::nullopt;
  return stacks;
}

}  // namespace leakwatch
