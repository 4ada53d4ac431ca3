// The whole memory task against the sampler alone, from the installed stage tree on a fake
// machine (an accepted processor, no container marker), as root:
//
// 1. Overhead: an allocation-heavy workload's loop time when not traced, when traced by
//    `leakwatch -p` alone and when traced by `travek doctor memalloc -p` (which runs the same
//    sampler command line through libdoctor, allocwatch and libbpf_memleak), the same
//    interval (1 s) and count; medians over the repetitions, and the task's time over the
//    sampler's.
// 2. Hand-over: the time from the end of sampling to O.tar written for a run of 600 one-second
//    intervals. A 10-minute run is approximated: a replay sampler (replay_sampler.c) prints
//    600 intervals of five 20-frame stacks made by leakwatch's own printer at once and ends;
//    the task then parses, stores and packages exactly what a real run leaves.
//
//   bench_memwatch_memalloc [allocations] [repetitions]
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "bench/program.h"
#include "common/posix.h"
#include "common/spawn.h"
#include "report_fixture.h"
#include "testing/testing.h"

namespace fs = std::filesystem;
namespace fx = travek::memwatch::fixture;
using namespace std::chrono_literals;

namespace {

const fs::path kStage = TRAVEK_STAGE;
const fs::path kTool = kStage / "Travek/travekplugins/sys_diagnosis/components/tool";
const fs::path kTravek = kStage / "Travek/travek/travek";

using travek::bench::LoopSeconds;
using travek::bench::Median;
using travek::bench::Program;

std::vector<std::string> FakeMachine(const fs::path& writable, std::vector<std::string> command) {
  std::vector<std::string> argv = {FAKE_MACHINE, "--veltrin", "--no-dockerenv", "--writable", writable.string(),
                                   "--cwd", writable.string()};
  argv.insert(argv.end(), command.begin(), command.end());
  return argv;
}

double Plain(long allocations) {
  Program w({.argv = {WORKLOAD, "run", std::to_string(allocations)}});
  return LoopSeconds(w.Finish());
}

// The sampler's first report comes once every probe is attached; then the loop runs.
double Traced(long allocations, bool whole_task) {
  Program w({.argv = {WORKLOAD, "run", std::to_string(allocations)}}, true);
  const std::string pid = std::to_string(w.pid());
  travek::testing::TempDir dir("memalloc-bench");
  const std::vector<std::string> argv =
      whole_task ? FakeMachine(dir.path(), {kTravek.string(), "doctor", "memalloc", "-p", pid, "-i", "1", "-d", "1000",
                                          "-o", (dir.path() / "out").string()})
                 // Alone, the sampler needs the tracing file system that the task mounts for it.
                 : FakeMachine(dir.path(), {"/bin/sh", "-c", "mount -t debugfs debugfs /sys/kernel/debug && exec \"$@\"",
                                          "sh", (kTool / "leakwatch").string(), "-p", pid, "-T", "5", "1", "1000"});
  Program tracer({.argv = argv, .newProcessGroup = true});
  if (!tracer.ReadFor("Memory Allocate Summary Report-1")) throw std::runtime_error("the sampler never reported");
  w.Send("go\n");
  const double seconds = LoopSeconds(w.Finish());
  kill(-tracer.pid(), SIGINT);  // Ctrl+C: the task stops its collection and ends
  tracer.Finish();
  return seconds;
}

// The sampler output of a run of `intervals` one-second intervals: five growing stacks.
std::string SamplerOutput(int intervals) {
  std::string text = fx::AttachLine(4242);
  for (int k = 0; k < intervals; ++k) {
    std::vector<fx::Stack> stacks;
    for (int s = 0; s < 5; ++s) {
      fx::Stack stack = fx::MakeStack(100 + s, 4096LL * (k + 1) * (s + 1), 20, "leak_site_" + std::to_string(s));
      for (auto& frame : stack.frames) frame += " [/usr/lib/x86_64-linux-gnu/libstdc++.so.6.0.30]";
      stacks.push_back(std::move(stack));
    }
    text += fx::Report(k, stacks);
  }
  return text;
}

// Seconds from the replay sampler's end to the archive's last write, and to the task's end.
std::pair<double, double> HandOver(const std::string& output) {
  travek::testing::TempDir dir("memalloc-bench");
  const fs::path tool = dir.path() / "Travek/travekplugins/sys_diagnosis/components/tool";
  fs::create_directories(tool);
  for (const char* name : {"allocwatch", "kill_process_diagnosis.sh"}) fs::copy_file(kTool / name, tool / name);
  for (const char* name : {"libbpf_memleak", "leakwatch"}) fs::copy_file(REPLAY_SAMPLER, tool / name);
  std::ofstream(tool / "replay_output", std::ios::binary) << output;
  const fs::path out = dir.path() / "out";
  Program task({.argv = FakeMachine(dir.path(), {(tool / "allocwatch").string(), "memalloc", "-p",
                                               std::to_string(getpid()), "-i", "1", "-d", "600", "-o", out.string(),
                                               "--package"})});
  task.Finish();
  const auto ended_task = std::chrono::system_clock::now();
  struct stat st {};
  if (stat((out.string() + ".tar").c_str(), &st) != 0) throw std::runtime_error("no archive was written");
  long long sampler_end = 0;
  std::ifstream(tool / "replay_end") >> sampler_end;
  const long long written = static_cast<long long>(st.st_mtim.tv_sec) * 1000000000LL + st.st_mtim.tv_nsec;
  const long long task_end = std::chrono::duration_cast<std::chrono::nanoseconds>(ended_task.time_since_epoch()).count();
  return {static_cast<double>(written - sampler_end) / 1e9, static_cast<double>(task_end - sampler_end) / 1e9};
}

}  // namespace

int main(int argc, char** argv) {
  const long allocations = argc > 1 ? std::stol(argv[1]) : 2000000;
  const int repetitions = argc > 2 ? std::stoi(argv[2]) : 5;
  try {
    std::vector<double> plain, alone, task;
    for (int r = 0; r < repetitions; ++r) {
      plain.push_back(Plain(allocations));
      alone.push_back(Traced(allocations, false));
      task.push_back(Traced(allocations, true));
      std::printf("repetition %d: plain %.3f s, leakwatch -p %.3f s, travek doctor memalloc -p %.3f s\n", r + 1,
                  plain.back(), alone.back(), task.back());
    }
    const double p = Median(plain), a = Median(alone), t = Median(task);
    std::printf("overhead (%ld allocations, medians of %d): plain %.3f s; leakwatch -p %.3f s (x%.2f); "
                "travek doctor memalloc -p %.3f s (x%.2f); task over sampler alone %+.1f %%\n",
                allocations, repetitions, p, a, a / p, t, t / p, 100.0 * (t - a) / a);

    const std::string output = SamplerOutput(600);
    std::vector<double> written, ended;
    for (int r = 0; r < 3; ++r) {
      const auto [w, e] = HandOver(output);
      written.push_back(w);
      ended.push_back(e);
    }
    std::printf("hand-over of 600 one-second intervals (%.1f MB of sampler output), medians of 3: end of sampling "
                "to O.tar written %.3f s, to the task's end %.3f s\n",
                static_cast<double>(output.size()) / 1e6, Median(written), Median(ended));
  } catch (const std::exception& failure) {
    std::fprintf(stderr, "bench_memwatch_memalloc: %s\n", failure.what());
    return 1;
  }
  return 0;
}
