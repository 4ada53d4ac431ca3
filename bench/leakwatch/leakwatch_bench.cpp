// Cost of the sampler on an allocation-heavy workload, side by side in one run: plain, under
// leakwatch -p, under leakwatch -p -s 10, under the floor (the same uprobes and uretprobes
// with empty BPF programs), and under heaptrack; each as a ratio to the plain run. Then the
// time one report takes for about 10,000 outstanding stacks: the per-CPU merge in worker
// processes in-process (exactly 10,000 stacks), and end to end on real eBPF.
//
//   leakwatch_bench [allocations] [repetitions]     (as root)
#include <bcc/BPF.h>
#include <bcc/bcc_proc.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>
#include <iostream>
#include <optional>
#include <string>
#include <vector>

#include "bench/program.h"
#include "common/spawn.h"
#include "memleak_source.h"
#include "merge.h"
#include "report.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

using travek::bench::LoopSeconds;
using travek::bench::Median;
using travek::bench::Program;

// Starts a workload process plainly or under one of several tracers and takes the loop time that
// the workload itself prints, so start-up and attaching are not counted. The traced runners that
// attach to a live process start the workload first, put their probes in place and only then send
// it "go". main runs the variants in turn for each repetition, takes medians and divides them by
// the plain and floor figures. After that it times report building, first on made-up map contents
// and then on a real traced process. Setup carries the paths and the allocation count to the
// runners.
struct Setup {
  std::string leakwatch;
  std::string workload;
  long allocations;
};

double Plain(const Setup& s) {
  // No input pipe is requested, so standard input is empty and nothing has to be sent.
  Program w({.argv = {s.workload, "run", std::to_string(s.allocations)}});
  return LoopSeconds(w.Finish());
}

double UnderLeakwatch(const Setup& s, const std::vector<std::string>& options) {
  // The workload must exist before the sampler, whose command line needs its pid; the input pipe
  // is kept for the later "go".
  Program w({.argv = {s.workload, "run", std::to_string(s.allocations)}}, true);
  std::vector<std::string> argv = {s.leakwatch, "-p", std::to_string(w.pid())};
  argv.insert(argv.end(), options.begin(), options.end());
  // The two positional numbers go last, after the options. With {"-s", "10"} the command reads:
  // leakwatch -p PID -s 10 1 1000.
  argv.insert(argv.end(), {"1", "1000"});
  Program lw({.argv = argv});
  lw.ReadFor("Memory Allocate Summary Report-1");  // every probe is attached by now
  w.Send("go\n");
  // Only the workload is waited for. The sampler is still running at this point and is killed by
  // its Program destructor on return.
  return LoopSeconds(w.Finish());
}

double UnderFloor(const Setup& s) {
  Program w({.argv = {s.workload, "run", std::to_string(s.allocations)}}, true);
  ebpf::BPF bpf;
  // The probe body touches no map and returns at once, so the slowdown comes from entering and
  // leaving the probes rather than from any bookkeeping.
  const auto init = bpf.init("int empty_probe(struct pt_regs *ctx) { return 0; }");
  if (!init.ok()) throw std::runtime_error(init.msg());
  // Finds the libc file that this very process has mapped, so the probes land in the right
  // library. The returned string belongs to the caller, hence the copy into object before it is
  // freed.
  char* libc = bcc_procutils_which_so("c", w.pid());
  const std::string object = libc ? libc : "c";
  bcc_procutils_free(libc);
  // Walks the sampler's own probe table, so the floor follows any change to the set of probed
  // functions.
  for (const auto& row : leakwatch::MemleakSource::uprobe_func_list) {
    const auto st = bpf.attach_uprobe(object, row.function, "empty_probe", 0,
                                      row.isReturn ? BPF_PROBE_RETURN : BPF_PROBE_ENTRY, w.pid());
    // Rows marked mayFail may be absent from a given libc and are skipped; any other failure would
    // make the floor too low, so it ends the run.
    if (!st.ok() && !row.mayFail) throw std::runtime_error(st.msg());
  }
  // bpf stays in scope until the function returns, which keeps the probes attached for the whole
  // loop.
  w.Send("go\n");
  return LoopSeconds(w.Finish());
}

std::optional<double> UnderHeaptrack(const Setup& s) {
  // An empty result means no figure, and main then leaves the heaptrack row out instead of
  // failing.
  if (!fs::exists("/usr/bin/heaptrack")) return std::nullopt;
  // heaptrack writes its recording into the working directory, so it gets a scratch one. The pid
  // in the name keeps benchmarks running at the same time apart.
  const fs::path dir = fs::temp_directory_path() / ("leakwatch-bench-" + std::to_string(getpid()));
  fs::create_directories(dir);
  Program h({.argv = {"/usr/bin/heaptrack", s.workload, "run", std::to_string(s.allocations)}, .cwd = dir.string()});
  const std::string out = h.Finish();
  fs::remove_all(dir);
  // heaptrack prints its own lines around the program's; the loop time is a lone number.
  double found = -1;
  std::size_t at = 0;
  while (at < out.size()) {
    std::size_t end = out.find('\n', at);
    // The last line may lack a newline; it then reaches to the end of the text, and at = end + 1
    // ends the loop.
    if (end == std::string::npos) end = out.size();
    const std::string line = out.substr(at, end - at);
    // Only digits and dots qualify, so "0.0421" is taken while "12 KB" is not. A later match
    // replaces an earlier one.
    if (!line.empty() && line.find_first_not_of("0123456789.") == std::string::npos) found = std::stod(line);
    at = end + 1;
  }
  if (found < 0) return std::nullopt;
  return found;
}

// Report build over exactly 10,000 stacks with per-CPU shares: read, merge, select, format.
class SyntheticMaps : public leakwatch::MapReader {
 public:
  explicit SyntheticMaps(int stacks) {
    // Configured CPUs are counted, not just those online, and main prints the same figure beside
    // the result.
    const long cpus = sysconf(_SC_NPROCESSORS_CONF);
    for (int id = 0; id < stacks; ++id) {
      leakwatch::AccEntry e{static_cast<std::uint64_t>(id), {}};
      for (long c = 0; c < cpus; ++c) {
        leakwatch::AccAllocMsg m{};
        // Sizes cycle through 97 values and CPU 1 holds 32 bytes less, so the shares to be merged
        // are not all alike. Stack 100 gets 64 * (3 + 1) = 256 bytes on each CPU except 224 on CPU
        // 1.
        m.alloc_size = 64 * (id % 97 + 1) - (c == 1 ? 32 : 0);
        m.alloc_count = 2;
        m.alloc_distribution[6] = 2;
        e.per_cpu.push_back(m);
      }
      entries_.push_back(std::move(e));
    }
  }
  // Returns a copy, and SyntheticReport calls it after starting its clock, so this copy stands in
  // for the map read.
  std::vector<leakwatch::AccEntry> acc_allocs() override { return entries_; }
  std::optional<std::uint32_t> alloc_pid(std::uint64_t) override { return 4242; }
  std::vector<std::uint64_t> stack_addresses(std::uint64_t id) override {
    // Only the first of the four frames depends on the stack id; the rest are common to all
    // stacks.
    return {0x401000 + id, 0x402000, 0x403000, 0x404000};
  }

 private:
  std::vector<leakwatch::AccEntry> entries_;
};

// Makes up symbols by arithmetic, so the timing leaves out reading real symbol tables. Address
// 0x401000 is 4198400, which gives function_400, line value 400 and offset 0.
class SyntheticSymbols : public leakwatch::SymbolResolver {
 public:
  void record_module(int) override {}
  std::optional<leakwatch::FrameSymbol> get_symbol(int, std::uint64_t address) override {
    return leakwatch::FrameSymbol{"/usr/bin/app", "function_" + std::to_string(address % 1000), "/src/app.c",
                                  static_cast<std::uint32_t>(address % 500), address % 64};
  }
};

double SyntheticReport(int stacks, std::int64_t top) {
  // Built before the clock starts, so creating the test data is not part of the result.
  SyntheticMaps maps(stacks);
  SyntheticSymbols symbols;
  const auto start = std::chrono::steady_clock::now();
  const auto entries = maps.acc_allocs();
  const auto merged = leakwatch::AccumulatePercpuData(entries, maps);
  leakwatch::KernelStacks processes;
  // The limit applies only from here on: with top = 10 the merge above still handles all stacks,
  // but far fewer are symbolised and formatted.
  const auto selected = leakwatch::SelectTop(leakwatch::CombineOwners(merged, processes), top);
  const auto built = leakwatch::BuildStacks(selected, maps, symbols, processes, [] { return false; });
  if (!built) throw std::runtime_error("synthetic report dropped");
  const std::string text = leakwatch::RenderReport(leakwatch::FormatReport(0, "T", *built, false));
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  // Checked after the clock has stopped. A merge that lost or joined stacks would make the time
  // meaningless, so the count must equal the input.
  if (text.empty() || merged.size() != static_cast<std::size_t>(stacks)) throw std::runtime_error("bad synthetic report");
  return seconds;
}

// End to end: a process holding one block on each of n^3 stacks; leakwatch's own debug line
// gives the build time of each report.
void RealReport(const Setup& s, int n) {
  Program w({.argv = {s.workload, "stacks", std::to_string(n)}}, true);
  Program lw({.argv = {s.leakwatch, "--debug", "-p", std::to_string(w.pid()), "1", "4"}});
  // Waiting for the first report before "go" makes sure the probes see the allocations.
  lw.ReadFor("Memory Allocate Summary Report-1");
  w.Send("go\n");
  w.ReadFor("ready");
  // The sampler was asked for four reports, so this is the last one. The workload is kept alive
  // until then by its open input.
  lw.ReadFor("Memory Allocate Summary Report-4");
  std::string out = lw.output();
  w.CloseIn();
  out = lw.Finish();
  std::vector<std::string> builds;
  const std::string mark = "_print_outstanding running time: ";
  for (std::size_t at = out.find(mark); at != std::string::npos; at = out.find(mark, at + 1)) {
    // Cuts the text between the mark and the next "s", so a line ending in "0.123s" yields
    // "0.123".
    builds.push_back(out.substr(at + mark.size(), out.find('s', at + mark.size()) - at - mark.size()));
  }
  std::size_t records = 0;
  const std::string rc = "record_count: ";
  // The last occurrence counts, as it belongs to the latest report; stoul stops at the first
  // character that is not a digit.
  if (std::size_t at = out.rfind(rc); at != std::string::npos) records = std::stoul(out.substr(at + rc.size()));
  std::printf("real eBPF: %d^3 = %d leaking stacks requested, %zu outstanding blocks recorded "
              "(stack_traces asks for 10240 buckets, the kernel makes 16384, "
              "so hash collisions drop some stacks); report builds:",
              n, n * n * n, records);
  for (const auto& b : builds) std::printf(" %ss", b.c_str());
  std::printf("\n");
}

}  // namespace

int main(int argc, char** argv) {
  if (geteuid() != 0) {
    std::fprintf(stderr, "leakwatch_bench needs root\n");
    return 1;
  }
  if (!fs::exists("/sys/kernel/tracing/events") && !fs::exists("/sys/kernel/debug/tracing/events")) {
    // The order matters: a private mount namespace first, then propagation switched off, then the
    // mount. tracefs thus becomes visible to this process and its children without spreading to
    // the rest of the system. The first step to fail stops the chain, and perror reports its
    // error.
    if (unshare(CLONE_NEWNS) != 0 || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        mount("nodev", "/sys/kernel/tracing", "tracefs", 0, nullptr) != 0) {
      std::perror("tracefs");
      return 1;
    }
  }
  const char* chosen = std::getenv("LEAKWATCH");  // another build of the sampler to compare
  // A non-empty LEAKWATCH replaces the built-in path; an empty one counts as unset. The defaults
  // are 200000 allocations and 3 repetitions.
  Setup s{chosen && *chosen ? chosen : LEAKWATCH_PATH, WORKLOAD_PATH, argc > 1 ? std::atol(argv[1]) : 200000};
  const int reps = argc > 2 ? std::atoi(argv[2]) : 3;
  if (!fs::exists(s.leakwatch)) {
    std::fprintf(stderr, "%s missing: install the stage first (ctest --test-dir <build> -R stage_install)\n", s.leakwatch.c_str());
    return 1;
  }
  std::vector<double> plain, lw, lw10, floor, heap;
  // All variants run once per round, so a slow change in machine load affects them about equally.
  for (int r = 0; r < reps; ++r) {
    plain.push_back(Plain(s));
    floor.push_back(UnderFloor(s));
    lw.push_back(UnderLeakwatch(s, {}));
    lw10.push_back(UnderLeakwatch(s, {"-s", "10"}));
    if (auto h = UnderHeaptrack(s)) heap.push_back(*h);
  }
  // Median takes the element at size / 2 after sorting: index 1 of 3 values, and the upper middle
  // one, index 2, of 4.
  const double p = Median(plain), f = Median(floor), l = Median(lw), l10 = Median(lw10);
  std::printf("workload: %ld allocations over 4 call sites, 95%% freed; median of %d runs\n", s.allocations, reps);
  std::printf("%-22s %10s %12s %12s\n", "run", "seconds", "x plain", "x floor");
  std::printf("%-22s %10.4f %12.2f %12s\n", "plain", p, 1.0, "-");
  std::printf("%-22s %10.4f %12.2f %12.2f\n", "floor (empty probes)", f, f / p, 1.0);
  // With plain at 0.10 s, floor at 0.25 s and leakwatch at 0.30 s, this prints 3.00 and 1.20; the
  // second figure is the cost beyond the bare probes.
  std::printf("%-22s %10.4f %12.2f %12.2f\n", "leakwatch -p", l, l / p, l / f);
  std::printf("%-22s %10.4f %12.2f %12.2f\n", "leakwatch -p -s 10", l10, l10 / p, l10 / f);
  if (!heap.empty()) {
    const double h = Median(heap);
    std::printf("%-22s %10.4f %12.2f %12.2f\n", "heaptrack", h, h / p, h / f);
  }
  // Any value ends the run here, even an empty one, since only the variable's presence is tested.
  if (std::getenv("LEAKWATCH_BENCH_PROBES_ONLY")) return 0;
  // The two limits show a short report and one that keeps all 10000 stacks; the merge work is the
  // same in both.
  for (std::int64_t top : {10, 10000}) {
    std::vector<double> t;
    for (int r = 0; r < reps; ++r) t.push_back(SyntheticReport(10000, top));
    std::printf("report build, 10000 stacks x %ld CPUs, -T %ld: %.3fs (merge workers: %d)\n",
                sysconf(_SC_NPROCESSORS_CONF), static_cast<long>(top), Median(t), leakwatch::LastMergeWorkerCount());
  }
  // 22^3 = 10648, the smallest cube above 10,000 stacks.
  RealReport(s, 22);
  return 0;
}
