// A collector with the sampler's command line whose behaviour the memory task's tests choose:
//
//   [-p PID] [-z N] [-Z N] [-T N] INTERVAL COUNT [-c COMMAND]
//
// The scenario is the first word of the file memleak_scenario beside the program (missing:
// "report"). With -c it launches COMMAND (split at blanks) in a session of its own, with
// SIGKILL as its parent-death signal, and records its pid in process_id.txt beside the
// program, as the real samplers do.
//
//   report     COUNT reports in the sampler's layout, one per INTERVAL seconds, then exit 0
//   hash_full  as report, then "Hash map is full." on standard error
//   chatty     as report, after 64 KiB of notes before the first report
//   nomem      a failure ending in "Cannot allocate memory" on standard error, exit 1
//   silent     exits 0 at once without a word
//   hang       the attach line, then waits until a signal ends it
//   crash      one report, then aborts
#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "common/posix.h"
#include "common/spawn.h"
#include "console.h"
#include "report.h"

namespace {

std::string own_dir() {
  char self[4096];
  if (realpath("/proc/self/exe", self) == nullptr) return ".";
  std::string dir(self);
  return dir.substr(0, dir.rfind('/'));
}

// A scenario that cannot write its output has nothing left to show; the task sees it cut.
void write_out(int fd, const std::string& text) { (void)travek::WriteAll(fd, text); }

std::string local_time() {
  const time_t now = time(nullptr);
  struct tm tm {};
  localtime_r(&now, &tm);
  char buf[32];
  strftime(buf, sizeof buf, "%Y/%m/%d %H:%M:%S", &tm);
  return buf;
}

// Report k: one stack whose outstanding bytes grow, with a frame text wide enough to be
// wrapped on a narrow console.
std::string report(int k, pid_t pid) {
  leakwatch::StackInfo stack;
  const std::string frame = "leak_in_scenario+0x1d [scenario] [" + std::string(60, 's') + ".c:42]";
  stack.stack_name = frame;
  stack.stack_id = 7;
  stack.alloc_size = 4096LL * (k + 1);
  stack.alloc_count = k + 1;
  stack.alloc_distribution = "4KB-8KB " + std::to_string(k + 1);
  stack.pid = pid;
  stack.stack_info = leakwatch::FrameLine(0x401136, frame) + "\n" + leakwatch::FrameLine(0x7f0000001000, "main+0x10 [scenario] [unknown]");
  return leakwatch::RenderReport(leakwatch::FormatReport(k, local_time(), {stack}, false));
}

pid_t launch(const std::string& command) {
  std::vector<std::string> words;
  std::string word;
  for (char c : command + " ") {
    if (c != ' ') {
      word += c;
    } else if (!word.empty()) {
      words.push_back(word);
      word.clear();
    }
  }
  if (words.empty()) return -1;
  const pid_t pid = travek::Spawn({.argv = words, .in = travek::Stream::Null(), .out = travek::Stream::Null(),
                                   .err = travek::Stream::Null(), .newSession = true,
                                   .ignoredSignals = {SIGINT, SIGQUIT}, .parentDeathSignal = SIGKILL});
  if (pid > 0) {
    const std::string path = own_dir() + "/process_id.txt";
    const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd >= 0) {
      write_out(fd, std::to_string(pid));
      close(fd);
    }
  }
  return pid;
}

}  // namespace

int main(int argc, char** argv) {
  long interval = 5;
  long count = 300;
  pid_t pid = -1;
  std::string command;
  std::vector<long> positional;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "-c") {
      for (int j = i + 1; j < argc; ++j) command += std::string(j > i + 1 ? " " : "") + argv[j];
      break;
    }
    if ((arg == "-p" || arg == "-z" || arg == "-Z" || arg == "-T") && i + 1 < argc) {
      if (arg == "-p") pid = static_cast<pid_t>(std::atol(argv[i + 1]));
      ++i;
      continue;
    }
    positional.push_back(std::atol(argv[i]));
  }
  if (!positional.empty()) interval = positional[0];
  if (positional.size() > 1) count = positional[1];

  std::string scenario = "report";
  std::ifstream(own_dir() + "/memleak_scenario") >> scenario;

  if (scenario == "silent") return 0;
  if (scenario == "nomem") {
    write_out(STDERR_FILENO,
              "Traceback (most recent call last):\n"
              "  File \"/opt/collector/memleak.py\", line 88, in <module>\n"
              "    table.open()\n"
              "OSError: [Errno 12] Cannot allocate memory (m\u00e9moire): /sys/fs/bpf/memleak/acc_allocs\x1b[0m\n");
    return 1;
  }

  pid_t app = -1;
  if (!command.empty()) {
    app = launch(command);
    pid = app;
  }
  zelvo_utils::Output::message("Attaching to pid " + std::to_string(pid) + ", Ctrl+C to quit.\n");
  if (scenario == "hang") {
    for (;;) pause();
  }
  if (scenario == "chatty") {
    for (int i = 0; i < 1024; ++i) write_out(STDOUT_FILENO, "note " + std::string(58, 'n') + "\n");
  }
  for (long k = 0; k < count; ++k) {
    std::this_thread::sleep_for(std::chrono::seconds(interval));
    write_out(STDOUT_FILENO, report(static_cast<int>(k), pid > 0 ? pid : getpid()));
    if (scenario == "crash") abort();
  }
  if (scenario == "hash_full") write_out(STDERR_FILENO, "Hash map is full.\n");
  if (app > 0) {
    kill(app, SIGTERM);
    travek::WaitExit(app);
  }
  return 0;
}
