// The report as pure functions: frame texts, wrapping, the distribution, the exact bytes,
// the stack selection, and the per-processor merge in worker processes.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <poll.h>
#include <unistd.h>

#include <fstream>
#include <map>
#include <set>
#include <sstream>

#include "common/posix.h"
#include "merge.h"
#include "proc_stat.h"
#include "report.h"

namespace leakwatch {
namespace {

TEST(ReportFormat, BucketLabelsAndDistribution) {
  EXPECT_STREQ(BucketLabel(0), "0B-2B");
  EXPECT_STREQ(BucketLabel(12), "4KB-8KB");
  EXPECT_STREQ(BucketLabel(16), "64kB-128KB");  // the lower-case k is part of the layout
  EXPECT_STREQ(BucketLabel(39), "512GB-1TB");
  std::array<std::int64_t, DISTRIBUTION_LEN> buckets{};
  buckets[10] = 4;
  buckets[12] = 1;
  buckets[20] = 0;
  EXPECT_EQ(DistributionText(buckets), "1KB-2KB 4 4KB-8KB 1");
  EXPECT_EQ(DistributionText({}), "");
}

TEST(ReportFormat, FrameTexts) {
  struct Case {
    FrameSymbol symbol;
    std::string text;
  } cases[] = {
      {{"/bin/app", "leak", "/src/app.c", 12, 26}, "leak+0x1a [/bin/app] [/src/app.c:12]"},
      {{"/bin/app", "main", "UNKNOWN", 0, 0}, "main+0x0 [/bin/app] [unknown]"},
      {{"/bin/app", "main", "UKNOWN", 3, 255}, "main+0xff [/bin/app] [unknown]"},
      {{"[kernel]", "kmalloc_trace", "UNKNOWN", 0, 0x10}, "kmalloc_trace+0x10 [kernel]"},
      {{"/lib/libc.so.6", "UNKNOWN", "UNKNOWN", 0, 5}, "[unknown] [/lib/libc.so.6] [unknown]"},
      {{"[kernel]", "UNKNOWN", "UNKNOWN", 0, 0}, "[unknown] [kernel]"},
      // Texts of the traced program are any bytes; none may end a report line.
      {{"/bin/a\npp", "le\nak", "/src/a\r.c", 1, 2}, "le\\x0aak+0x2 [/bin/a\\x0app] [/src/a\\x0d.c:1]"},
      {{"/bin/app", "UNKNOWN", "/x\x1b[1m\x7f", 0, 0}, "[unknown] [/bin/app] [/x\\x1b[1m\\x7f:0]"},
  };
  for (const auto& c : cases) EXPECT_EQ(FrameText(c.symbol), c.text);
  EXPECT_EQ(ReplaceInvalidUtf8("caf\xe9/\xc3\xa9\xed\xa0\x80\xf0\x9f\x98"),
            "caf\uFFFD/\u00e9\uFFFD\uFFFD\uFFFD\uFFFD\uFFFD\uFFFD");
  EXPECT_EQ(ReplaceInvalidUtf8("\xf0\x9f\x98\x80 ok"), "\xf0\x9f\x98\x80 ok");
  EXPECT_EQ(HexOffset(0), "0x0");
  EXPECT_EQ(FrameLine(0x7f00aa, "x"), "0x00000000007f00aa        x");
}

TEST(ReportFormat, WrapsByCharacters) {
  const std::string blanks(PREFIX_SPACES, ' ');
  const std::string ascii(200, 'a');
  EXPECT_EQ(WrapText(ascii), std::string(154, 'a') + "\n" + blanks + std::string(46, 'a'));
  EXPECT_EQ(WrapText(std::string(154, 'b')), std::string(154, 'b'));
  EXPECT_EQ(WrapText(std::string(309, 'c')), std::string(154, 'c') + "\n" + blanks + std::string(154, 'c') +
                                                 "\n" + blanks + "c");
  // Multi-byte characters count once and are never cut: 153 ASCII, then "é" as the 154th.
  const std::string accented = std::string(153, 'd') + "\xc3\xa9" + "\xe2\x94\x80" + "tail";
  EXPECT_EQ(WrapText(accented), std::string(153, 'd') + "\xc3\xa9\n" + blanks + "\xe2\x94\x80" + "tail");
  std::string rules;
  for (int i = 0; i < 160; ++i) rules += "\xe2\x94\x80";
  const std::string wrapped = WrapText(rules);
  EXPECT_EQ(wrapped.find('\n'), 154u * 3);
}

TEST(ReportFormat, StackNameSkipsUnknownFrames) {
  EXPECT_EQ(StackName({"[unknown] [/lib/x.so] [unknown]", "leak+0x1 [/bin/a] [a.c:1]"}),
            std::optional<std::string>("leak+0x1 [/bin/a] [a.c:1]"));
  EXPECT_EQ(StackName({"[unknown]", "[unknown] [kernel]"}), std::nullopt);
  EXPECT_EQ(StackName({}), std::nullopt);
}

StackInfo OneStack() {
  StackInfo s;
  s.stack_name = "leak+0x1a [/bin/app] [/src/app.c:12]";
  s.stack_id = 7;
  s.alloc_size = 20480;
  s.alloc_count = 5;
  s.alloc_distribution = "4KB-8KB 5";
  s.pid = 4242;
  s.stack_info = "0x0000000000401000        leak+0x1a [/bin/app] [/src/app.c:12]\n"
                 "0x0000000000401100        main+0x5 [/bin/app] [/src/app.c:30]";
  return s;
}

std::string Rule() {
  std::string r;
  for (int i = 0; i < 80; ++i) r += "\xe2\x94\x80";
  return r;
}

TEST(ReportFormat, GoldenBytesOfOneStack) {
  const std::string got = RenderReport(FormatReport(0, "2026/01/02 03:04:05", {OneStack()}, false));
  const std::string want =
      "\x1b[38m\x1b[1mMemory Allocate Summary Report-1                        \x1b[0mTime:2026/01/02 03:04:05\n\x1b[0m"
      "\x1b[38m" + std::string(80, '=') + "\n\n\x1b[0m"
      "\x1b[38mTop 1 stacks with outstanding allocations:\n\n\x1b[0m"
      "\x1b[1mTop 1 stack\n\x1b[0m"
      "\x1b[38m" + Rule() + "\n\x1b[0m"
      "\x1b[38mstack_name                leak+0x1a [/bin/app] [/src/app.c:12]\n"
      "stack_id                  7\n"
      "alloc_size                20480B\n"
      "alloc_count               5\n"
      "alloc_distribution        4KB-8KB 5\n"
      "alloc_pid                 4242\n"
      "\n"
      "stack_info:\n"
      "0x0000000000401000        leak+0x1a [/bin/app] [/src/app.c:12]\n"
      "0x0000000000401100        main+0x5 [/bin/app] [/src/app.c:30]\n"
      "\n\x1b[0m";
  EXPECT_EQ(got, want);

  // The positions the report parser relies on: after the header phrase, ":" on line 0, the
  // rule on line 3, the six labelled lines from 4 on, "stack_info:" behind an empty line.
  const std::string phrase = "stacks with outstanding allocations";
  std::istringstream piece(got.substr(got.find(phrase) + phrase.size()));
  std::vector<std::string> lines;
  for (std::string line; std::getline(piece, line);) lines.push_back(line);
  ASSERT_GE(lines.size(), 14u);
  EXPECT_EQ(lines[0], ":");
  EXPECT_EQ(lines[2].rfind("\x1b[0m\x1b[1m", 0), 0u);
  EXPECT_NE(lines[3].find(Rule()), std::string::npos);
  EXPECT_NE(lines[4].find("stack_name                "), std::string::npos);
  EXPECT_EQ(lines[9].rfind("alloc_pid                 ", 0), 0u);
  EXPECT_EQ(lines[10], "");
  EXPECT_EQ(lines[11], "stack_info:");
  EXPECT_EQ(lines[14], "");
}

TEST(ReportFormat, NoStacksAndStoppedRuns) {
  const std::string none = RenderReport(FormatReport(11, "T", {}, false));
  EXPECT_EQ(none,
            "\x1b[38m\x1b[1mMemory Allocate Summary Report-12                       \x1b[0mTime:T\n\x1b[0m"
            "\x1b[38m" + std::string(80, '=') + "\n\n\x1b[0m"
            "\x1b[38mNo stacks with outstanding allocations.\n\n\x1b[0m");
  EXPECT_TRUE(FormatReport(3, "T", {}, true).empty());
  EXPECT_FALSE(FormatReport(3, "T", {OneStack()}, true).empty());
  const auto two = FormatReport(0, "T", {OneStack(), OneStack()}, false);
  EXPECT_NE(RenderReport(two).find("Top 2 stacks with outstanding allocations:"), std::string::npos);
  EXPECT_NE(RenderReport(two).find("\x1b[1mTop 2 stack\n"), std::string::npos);
}

AccAllocMsg Share(std::int64_t size, std::int64_t count, int bucket) {
  AccAllocMsg m{};
  m.alloc_size = size;
  m.alloc_count = count;
  m.alloc_distribution[bucket] = static_cast<std::int32_t>(count);
  return m;
}

TEST(ReportMerge, SumsSharesAndDropsNegativeTotals) {
  auto sum = SumShares({1, {Share(300, 3, 8), Share(-100, -1, 8), Share(0, 0, 0)}});
  ASSERT_TRUE(sum);
  EXPECT_EQ(sum->alloc_size, 200);
  EXPECT_EQ(sum->alloc_count, 2);
  EXPECT_EQ(sum->alloc_distribution[8], 2);
  EXPECT_FALSE(SumShares({2, {Share(100, 1, 6), Share(-300, -3, 6)}}));
  EXPECT_FALSE(SumShares({3, {Share(0, 1, 0)}}));  // malloc(0): counted, but no bytes
}

TEST(ReportMerge, SelectsLargestFirstStable) {
  std::vector<MergedStack> merged;
  for (std::uint64_t id = 0; id < 10; ++id) {
    MergedStack s{id, {}};
    s.totals.alloc_size = id == 4 ? 50 : (id % 3 == 0 ? 100 : 10);
    merged.push_back(s);
  }
  const auto top = SelectTop(merged, 3);
  ASSERT_EQ(top.size(), 3u);
  EXPECT_EQ(top[0].stack_id, 0u);
  EXPECT_EQ(top[1].stack_id, 3u);
  EXPECT_EQ(top[2].stack_id, 6u);
  EXPECT_TRUE(SelectTop(merged, 0).empty());
}

class FakeMaps : public MapReader {
 public:
  std::vector<AccEntry> entries;
  std::map<std::uint64_t, std::uint32_t> pids;
  std::map<std::uint64_t, std::vector<std::uint64_t>> stacks;
  int blockFd = -1;  // when set, workers report their pid here and then hang
  std::uint64_t blockFrom = 0;  // ...on the stacks from this id on; below it they go on
  int seenFd = -1;  // when set, workers report their pid and the stack id here

  std::vector<AccEntry> acc_allocs() override { return entries; }
  std::optional<std::uint32_t> alloc_pid(std::uint64_t id) override {
    if (seenFd >= 0 && getpid() != parent) {
      const std::uint64_t seen[2] = {static_cast<std::uint64_t>(getpid()), id};
      if (write(seenFd, seen, sizeof seen) != sizeof seen) _exit(3);
    }
    if (blockFd >= 0 && getpid() != parent && id >= blockFrom) {
      const pid_t self = getpid();
      if (write(blockFd, &self, sizeof self) != sizeof self) _exit(3);
      for (;;) pause();
    }
    auto it = pids.find(id);
    if (it == pids.end()) return std::nullopt;
    return it->second;
  }
  std::vector<std::uint64_t> stack_addresses(std::uint64_t id) override { return stacks[id]; }
  pid_t parent = getpid();
};

// Set in a forked sampler: every pid that it signals with kill() is written here.
int g_killLog = -1;

class FakeSymbols : public SymbolResolver {
 public:
  std::map<std::uint64_t, FrameSymbol> known;
  std::vector<int> recorded;
  void record_module(int pid) override { recorded.push_back(pid); }
  std::optional<FrameSymbol> get_symbol(int, std::uint64_t address) override {
    auto it = known.find(address);
    if (it == known.end()) return std::nullopt;
    return it->second;
  }
};

TEST(ReportMerge, ChunksOverAtMostTwentyWorkers) {
  struct Case {
    std::size_t stacks;
    std::size_t chunk;
    int workers;
  } cases[] = {{1, 1, 1}, {21, 2, 11}, {400, 20, 20}, {401, 21, 20}};
  for (const auto& c : cases) {
    FakeMaps maps;
    for (std::uint64_t id = 0; id < c.stacks; ++id) {
      // Every fifth stack is freed entirely and must not come back.
      if (id % 5 == 0) {
        maps.entries.push_back({id, {Share(5, 1, 4), Share(-5, -1, 4)}});
      } else {
        maps.entries.push_back({id, {Share(10 * static_cast<std::int64_t>(id), 1, 4), Share(1, 0, 4)}});
      }
      maps.pids[id] = static_cast<std::uint32_t>(1000 + id);
    }
    EXPECT_EQ(ChunkSize(c.stacks), c.chunk);
    const auto merged = AccumulatePercpuData(maps.entries, maps);
    EXPECT_EQ(LastMergeWorkerCount(), c.workers) << c.stacks;
    std::size_t expect = 0;
    for (std::uint64_t id = 0; id < c.stacks; ++id) {
      if (id % 5 == 0) continue;
      ASSERT_LT(expect, merged.size());
      EXPECT_EQ(merged[expect].stack_id, id);  // table order kept
      EXPECT_EQ(merged[expect].totals.alloc_size, 10 * static_cast<std::int64_t>(id) + 1);
      EXPECT_EQ(merged[expect].totals.pid, static_cast<std::int64_t>(1000 + id));
      ++expect;
    }
    EXPECT_EQ(merged.size(), expect);
  }
  FakeMaps empty;
  EXPECT_TRUE(AccumulatePercpuData({}, empty).empty());
  EXPECT_EQ(LastMergeWorkerCount(), 0);
}

TEST(ReportMerge, SigtermDuringMergeLeavesNoWorker) {
  int report[2];
  ASSERT_EQ(pipe(report), 0);
  const pid_t sampler = fork();
  ASSERT_GE(sampler, 0);
  if (sampler == 0) {
    close(report[0]);
    FakeMaps maps;
    maps.blockFd = report[1];
    for (std::uint64_t id = 0; id < 40; ++id) maps.entries.push_back({id, {Share(8, 1, 3)}});
    AccumulatePercpuData(maps.entries, maps);
    _exit(0);  // not reached: the workers hang until the SIGTERM
  }
  close(report[1]);
  std::vector<pid_t> workers;
  for (int i = 0; i < 20; ++i) {  // 40 stacks: chunks of 2, 20 workers
    pid_t worker = 0;
    ASSERT_EQ(read(report[0], &worker, sizeof worker), static_cast<ssize_t>(sizeof worker));
    workers.push_back(worker);
  }
  close(report[0]);
  std::vector<travek::UniqueFd> pidfds;
  for (pid_t worker : workers) pidfds.push_back(travek::OpenPidFd(worker));
  ASSERT_EQ(kill(sampler, SIGTERM), 0);
  int status = 0;
  ASSERT_EQ(waitpid(sampler, &status, 0), sampler);
  ASSERT_TRUE(WIFSIGNALED(status));
  EXPECT_EQ(WTERMSIG(status), SIGTERM);
  for (const travek::UniqueFd& fd : pidfds) {
    if (!fd) continue;  // already gone and reaped
    pollfd p{fd.get(), POLLIN, 0};
    EXPECT_EQ(poll(&p, 1, 5000), 1) << "a merge worker outlived the sampler";
  }
}

std::string ChildrenOf(pid_t pid) {
  const std::string path = "/proc/" + std::to_string(pid) + "/task/" + std::to_string(pid) + "/children";
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return " " + text.str();
}

TEST(ReportMerge, SigtermSparesTheWorkersAlreadyReaped) {
  // A reaped worker's pid may already belong to another process: the SIGTERM that stops the
  // merge must go only to the workers that have not been reaped yet.
  int seen[2];
  int killed[2];
  ASSERT_EQ(pipe(seen), 0);
  ASSERT_EQ(pipe(killed), 0);
  int hung[2];
  ASSERT_EQ(pipe(hung), 0);
  const pid_t sampler = fork();
  ASSERT_GE(sampler, 0);
  if (sampler == 0) {
    close(seen[0]);
    close(killed[0]);
    close(hung[0]);
    g_killLog = killed[1];
    FakeMaps maps;
    maps.seenFd = seen[1];
    maps.blockFd = hung[1];
    maps.blockFrom = 1;  // two stacks, two workers: the first ends, the second hangs
    for (std::uint64_t id = 0; id < 2; ++id) maps.entries.push_back({id, {Share(8, 1, 3)}});
    AccumulatePercpuData(maps.entries, maps);
    _exit(0);  // not reached
  }
  close(seen[1]);
  close(killed[1]);
  close(hung[1]);
  std::map<std::uint64_t, pid_t> workerOf;
  for (int i = 0; i < 2; ++i) {
    std::uint64_t message[2] = {};
    ASSERT_EQ(read(seen[0], message, sizeof message), static_cast<ssize_t>(sizeof message));
    workerOf[message[1]] = static_cast<pid_t>(message[0]);
  }
  close(seen[0]);
  pid_t hanging = 0;
  ASSERT_EQ(read(hung[0], &hanging, sizeof hanging), static_cast<ssize_t>(sizeof hanging));
  close(hung[0]);
  ASSERT_EQ(hanging, workerOf[1]);
  const std::string finished = " " + std::to_string(workerOf[0]) + " ";
  // Nothing reports the reaping itself; the sampler's list of children shows it.
  for (int i = 0; i < 1000 && ChildrenOf(sampler).find(finished) != std::string::npos; ++i) usleep(10000);
  ASSERT_EQ(ChildrenOf(sampler).find(finished), std::string::npos);
  ASSERT_EQ(kill(sampler, SIGTERM), 0);
  int status = 0;
  ASSERT_EQ(waitpid(sampler, &status, 0), sampler);
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGTERM);
  std::vector<pid_t> targets;
  pollfd p{killed[0], POLLIN, 0};
  while (poll(&p, 1, 5000) == 1) {
    pid_t target = 0;
    if (read(killed[0], &target, sizeof target) != static_cast<ssize_t>(sizeof target)) break;
    targets.push_back(target);
  }
  close(killed[0]);
  EXPECT_EQ(targets, std::vector<pid_t>{workerOf[1]});
}

// Running processes and the thread each is read through; a process in `endsWhileRead` has
// ended by the time its frames are read (its thread no longer runs then).
class FakeProcesses : public ProcessTable {
 public:
  std::map<int, int> task;
  std::set<int> endsWhileRead;
  std::optional<int> live_task(int pid) override {
    const auto found = task.find(pid);
    if (found == task.end()) return std::nullopt;
    return found->second;
  }
  bool task_runs(int pid, int thread) override {
    if (endsWhileRead.count(pid) != 0) task.erase(pid);
    const auto found = task.find(pid);
    return found != task.end() && found->second == thread;
  }
};

OwnedStack Owned(std::uint64_t id, std::int64_t bytes, std::vector<int> owners) {
  OwnedStack stack{id, {}, std::move(owners)};
  stack.totals.alloc_size = bytes;
  stack.totals.alloc_count = 1;
  if (!stack.owners.empty()) stack.totals.pid = stack.owners.front();
  return stack;
}

TEST(ReportBuild, UnresolvedStacksAreLeftOutAndRenumbered) {
  FakeMaps maps;
  FakeSymbols symbols;
  FakeProcesses processes;
  processes.task[77] = 77;
  maps.stacks[1] = {0x10, 0x11};
  maps.stacks[2] = {0x20};
  maps.stacks[3] = {0x30, 0x31};
  symbols.known[0x10] = {"/bin/app", "UNKNOWN", "UNKNOWN", 0, 0};
  symbols.known[0x20] = {"/bin/app", "UNKNOWN", "UNKNOWN", 0, 0};
  symbols.known[0x31] = {"/bin/app", "main", "/src/app.c", 40, 8};  // 0x30 has no record at all
  std::vector<OwnedStack> selected;
  for (std::uint64_t id : {1, 2, 3}) selected.push_back(Owned(id, 100 - static_cast<std::int64_t>(id), {77}));
  selected.push_back(Owned(4, 0, {77}));  // no outstanding bytes: skipped
  const auto stacks = BuildStacks(selected, maps, symbols, processes, [] { return false; });
  ASSERT_TRUE(stacks);
  ASSERT_EQ(stacks->size(), 1u);  // stack 1 and 2: no frame with a name
  EXPECT_EQ((*stacks)[0].stack_id, 3);
  EXPECT_EQ((*stacks)[0].stack_name, "main+0x8 [/bin/app] [/src/app.c:40]");
  EXPECT_EQ((*stacks)[0].stack_info,
            "0x0000000000000030        [unknown]\n0x0000000000000031        main+0x8 [/bin/app] [/src/app.c:40]");
  EXPECT_EQ(symbols.recorded, (std::vector<int>{77, 77, 77}));
  const std::string text = RenderReport(FormatReport(0, "T", *stacks, false));
  EXPECT_NE(text.find("Top 1 stacks with outstanding allocations:"), std::string::npos);
  EXPECT_NE(text.find("\x1b[1mTop 1 stack\n"), std::string::npos);
}

// A stack's blocks count while a process that holds them runs: forked children's and
// ended processes' shares do not, and the stack goes with the last of its processes.
TEST(ReportBuild, TotalsOfRunningProcessesOnly) {
  FakeProcesses processes;
  processes.task = {{10, 10}, {11, 11}, {12, 12}};  // 20 and 21 have ended
  const auto merged = [](std::uint64_t id, int pid, std::int64_t bytes, int bucket) {
    MergedStack stack{id, {}, static_cast<std::uint32_t>(pid)};
    stack.totals.alloc_size = bytes;
    stack.totals.alloc_count = bytes / 100;
    stack.totals.alloc_distribution[bucket] = bytes / 100;
    stack.totals.pid = pid;
    return stack;
  };
  const std::vector<MergedStack> entries = {
      merged(5, 20, 6400, 6),   // an ended child on the parent's stack
      merged(5, 10, 64000, 6),  // the parent
      merged(7, 21, 900, 6),    // only ended processes: left out
      merged(8, 11, 300, 7),    // two running processes, the larger share names the stack
      merged(8, 12, 500, 8),
  };
  const std::vector<OwnedStack> owned = CombineOwners(entries, processes);
  ASSERT_EQ(owned.size(), 2u);
  EXPECT_EQ(owned[0].stack_id, 5u);
  EXPECT_EQ(owned[0].totals.alloc_size, 64000);
  EXPECT_EQ(owned[0].totals.alloc_count, 640);
  EXPECT_EQ(owned[0].totals.alloc_distribution[6], 640);
  EXPECT_EQ(owned[0].totals.pid, 10);
  EXPECT_EQ(owned[0].owners, std::vector<int>{10});
  EXPECT_EQ(owned[1].stack_id, 8u);
  EXPECT_EQ(owned[1].totals.alloc_size, 800);
  EXPECT_EQ(owned[1].totals.alloc_count, 8);
  EXPECT_EQ(owned[1].totals.alloc_distribution[7], 3);
  EXPECT_EQ(owned[1].totals.alloc_distribution[8], 5);
  EXPECT_EQ(owned[1].totals.pid, 12);
  EXPECT_EQ(owned[1].owners, (std::vector<int>{12, 11}));
}

// A stack is read through a thread of one of its running processes; a process that ends
// while its frames are read gives way to the next. The report stands without a stack
// whose processes all ended, unless the target itself ended: then there is no report.
TEST(ReportBuild, ProcessesEndingWhileTheReportIsBuilt) {
  struct Case {
    const char* name;
    std::map<int, int> tasks;
    std::set<int> ending;
    bool targetEnded;
    std::optional<std::vector<std::int64_t>> pids;  // alloc_pid of each reported stack
    std::vector<int> recorded;
  } cases[] = {
      {"main thread ended: read through another thread", {{10, 14}, {11, 11}}, {}, false,
       std::vector<std::int64_t>{10, 11}, {14, 11}},
      {"owner ends while read: the next owner", {{10, 10}, {11, 11}, {12, 12}}, {10}, false,
       std::vector<std::int64_t>{12, 11}, {10, 12, 11}},
      {"all owners of a stack end: it is left out", {{10, 10}, {11, 11}}, {10}, false,
       std::vector<std::int64_t>{11}, {10, 11}},
      {"the target ends meanwhile: no report", {{10, 10}, {11, 11}, {12, 12}}, {10, 12}, true, std::nullopt,
       {10, 12}},
      {"the target ended after the last stack: no report", {{10, 10}, {11, 11}, {12, 12}}, {}, true,
       std::nullopt, {10, 11}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeMaps maps;
    FakeSymbols symbols;
    FakeProcesses processes;
    processes.task = c.tasks;
    processes.endsWhileRead = c.ending;
    maps.stacks[1] = {0x10};
    maps.stacks[2] = {0x20};
    symbols.known[0x10] = {"/bin/app", "parent", "/src/app.c", 1, 0};
    symbols.known[0x20] = {"/bin/app", "child", "/src/app.c", 2, 0};
    const std::vector<OwnedStack> selected = {Owned(1, 200, {10, 12}), Owned(2, 100, {11})};
    const auto stacks = BuildStacks(selected, maps, symbols, processes, [&] { return c.targetEnded; });
    EXPECT_EQ(symbols.recorded, c.recorded);
    ASSERT_EQ(stacks.has_value(), c.pids.has_value());
    if (!stacks) continue;
    std::vector<std::int64_t> pids;
    for (const StackInfo& stack : *stacks) pids.push_back(stack.pid);
    EXPECT_EQ(pids, *c.pids);
  }
}

// The allocations the eBPF program could not record get a line of their own right after
// the title rule, in reports with and without stacks, and none when nothing was lost.
TEST(ReportFormat, LostAllocationsLine) {
  const std::string title =
      "\x1b[38m\x1b[1mMemory Allocate Summary Report-1                        \x1b[0mTime:T\n\x1b[0m"
      "\x1b[38m" + std::string(80, '=') + "\n\n\x1b[0m";
  const std::string lost = "\x1b[38mAllocations not counted: 6013 (stack did not fit the stack map: 6011, map full: 2)\n\n\x1b[0m";
  const std::string none = "\x1b[38mNo stacks with outstanding allocations.\n\n\x1b[0m";
  EXPECT_EQ(RenderReport(FormatReport(0, "T", {}, false, {6011, 2})), title + lost + none);
  EXPECT_EQ(RenderReport(FormatReport(0, "T", {}, false, {})), title + none);
  const auto writes = FormatReport(0, "T", {OneStack()}, false, {0, 1});
  ASSERT_GE(writes.size(), 4u);
  EXPECT_EQ(writes[2].text, "Allocations not counted: 1 (stack did not fit the stack map: 0, map full: 1)\n");
  EXPECT_EQ(writes[3].text, "Top 1 stacks with outstanding allocations:\n");
  // Nothing else changes: without the line the report is the one of no losses.
  std::vector<ReportWrite> without = writes;
  without.erase(without.begin() + 2);
  EXPECT_EQ(RenderReport(without), RenderReport(FormatReport(0, "T", {OneStack()}, false)));
  EXPECT_TRUE(FormatReport(0, "T", {}, true, {5, 5}).empty());
}

// The one reader of /proc/<pid>/stat: a task runs while it is neither a zombie nor without
// its address space (torn down at the exit, gone with the main thread's pthread_exit).
TEST(ProcStat, FieldsAndWhetherTheTaskRuns) {
  const std::string tail = " 0 -1 4194560 120 0 0 0 3 4 0 0 20 0 ";
  struct Case {
    std::string text;
    bool parsed;
    char state;
    pid_t pgrp;
    long threads;
    unsigned long vsize;
    bool runs;
  } cases[] = {
      {"4242 (app) S 1 4242 4242" + tail + "2 0 98765 4096000 300 18446744073709551615 1 2\n", true, 'S', 4242, 2,
       4096000, true},
      {"77 (a) b (c) ) R 1 70 70" + tail + "1 0 5 8192 2\n", true, 'R', 70, 1, 8192, true},
      {"77 (app) Z 1 77 77" + tail + "3 0 5 0 0\n", true, 'Z', 77, 3, 0, false},  // main thread ended
      {"77 (app) R 1 77 77" + tail + "1 0 5 0 0\n", true, 'R', 77, 1, 0, false},  // address space torn down
      {"77 (app) X 1 77 77" + tail + "1 0 5 4096 0\n", true, 'X', 77, 1, 4096, false},
      {"77 (app) S 1 77 77" + tail + "1 0 5", false, 0, 0, 0, 0, false},  // cut before vsize
      {"77 app S 1 77 77", false, 0, 0, 0, 0, false},
      {"", false, 0, 0, 0, 0, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    TaskStat stat;
    ASSERT_EQ(ParseTaskStat(c.text.data(), c.text.size(), stat), c.parsed);
    if (!c.parsed) continue;
    EXPECT_EQ(stat.state, c.state);
    EXPECT_EQ(stat.pgrp, c.pgrp);
    EXPECT_EQ(stat.num_threads, c.threads);
    EXPECT_EQ(stat.vsize, c.vsize);
    EXPECT_EQ(RunsWithMemory(stat), c.runs);
  }
  EXPECT_EQ(LiveTaskOf(getpid()), getpid());
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) _exit(0);
  siginfo_t info {};
  ASSERT_EQ(waitid(P_PID, static_cast<id_t>(child), &info, WEXITED | WNOWAIT), 0);
  EXPECT_EQ(LiveTaskOf(child), -1);  // a zombie has ended
  ASSERT_EQ(waitpid(child, nullptr, 0), child);
  EXPECT_EQ(LiveTaskOf(child), -1);
}

}  // namespace
}  // namespace leakwatch

// The merge's signals go through here, so a test can see whom they were sent to.
extern "C" int kill(pid_t pid, int sig) noexcept {
  if (leakwatch::g_killLog >= 0 && write(leakwatch::g_killLog, &pid, sizeof pid) < 0) {
  }
  return static_cast<int>(syscall(SYS_kill, pid, sig));
}
