// End to end: signals sent to a running task, exit codes, and the task-program launchers,
// with real processes. allocwatch runs from the installed tree; the probe is allocwatch's
// entry with test tasks whose collect waits on a child.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <set>
#include <thread>

#include "common/spawn.h"
#include "testing/testing.h"

namespace {

namespace fs = std::filesystem;
namespace tt = travek::testing;
using travek::testing::RunResult;

std::string Allocwatch() {
  return (travek::testing::StageRoot() / "travekplugins/sys_diagnosis/components/tool/allocwatch").string();
}

int Count(const std::string& text, const std::string& what) {
  int n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + what.size())) ++n;
  return n;
}

unsigned long long StatusMask(pid_t pid, const std::string& field) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind(field + ":", 0) == 0) return std::stoull(line.substr(field.size() + 1), nullptr, 16);
  }
  return ~0ULL;
}

// A running probe whose standard output is read line by line.
class Probe {
 public:
  explicit Probe(const std::vector<std::string>& args) {
    std::optional<travek::Pipe> out = travek::OpenPipe();
    EXPECT_TRUE(out);
    std::vector<std::string> argv = {TASKER_PROBE};
    argv.insert(argv.end(), args.begin(), args.end());
    pid_ = travek::Spawn({.argv = argv, .out = travek::Stream::Fd(out->writeEnd.get())});
    fd_ = std::move(out->readEnd);
  }
  ~Probe() {
    if (child_ > 0) kill(child_, SIGKILL);
    if (pid_ > 0 && !reaped_) {
      kill(pid_, SIGKILL);
      travek::WaitExit(pid_);
    }
  }
  pid_t pid() const { return pid_; }

  // Reads until a line starting with `prefix` arrived; returns that line.
  std::string WaitLine(const std::string& prefix) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    for (;;) {
      size_t start = 0;
      for (size_t nl; (nl = text_.find('\n', start)) != std::string::npos; start = nl + 1) {
        std::string line = text_.substr(start, nl - start);
        if (line.rfind(prefix, 0) == 0 && consumed_.insert(start).second) return line;
      }
      if (!ReadMore(deadline)) return "";
    }
  }
  // Sends a signal and waits until the probe has taken it, so the next one never merges.
  void Signal(int sig) {
    ASSERT_EQ(kill(pid_, sig), 0);
    const unsigned long long bit = 1ULL << (sig - 1);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while ((StatusMask(pid_, "ShdPnd") & bit) || (StatusMask(pid_, "SigPnd") & bit)) {
      ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "signal " << sig << " not taken";
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  }
  void SetChild(pid_t child) { child_ = child; }
  // Waits for the probe to end, then reads what it wrote; returns the exit code. A stage
  // child still alive then (it holds the pipe) is ended first.
  int Finish() {
    const travek::ExitStatus status = travek::WaitExit(pid_).value_or(travek::ExitStatus{.exited = false});
    reaped_ = true;
    if (child_ > 0) kill(child_, SIGKILL);
    child_ = -1;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (ReadMore(deadline)) {
    }
    return status.SignedCode();
  }
  const std::string& text() const { return text_; }

 private:
  bool ReadMore(std::chrono::steady_clock::time_point deadline) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    pollfd p{fd_.get(), POLLIN, 0};
    if (poll(&p, 1, static_cast<int>(left.count())) <= 0) return false;
    char buf[4096];
    ssize_t n = read(fd_.get(), buf, sizeof buf);
    if (n <= 0) return false;
    text_.append(buf, static_cast<size_t>(n));
    return true;
  }

  pid_t pid_ = -1;
  pid_t child_ = -1;
  travek::UniqueFd fd_;
  bool reaped_ = false;
  std::string text_;
  std::set<size_t> consumed_;
};

pid_t StartWaitingTask(Probe& probe) {
  std::string line = probe.WaitLine("EVENT child ");
  EXPECT_FALSE(line.empty()) << probe.text();
  if (line.empty()) return -1;
  pid_t child = std::stoi(line.substr(12));
  probe.SetChild(child);
  EXPECT_FALSE(probe.WaitLine("EVENT child-ready").empty()) << probe.text();
  return child;
}

TEST(TaskerSignals, SequencesDuringAWaitingCollect) {
  struct Case {
    std::vector<int> signals;
    int hooks_2, hooks_3, hooks_15, hooks_1, finalizes;
  };
  for (const Case& c : std::vector<Case>{
           {{SIGINT, SIGINT}, 1, 0, 0, 0, 1},
           {{SIGINT, SIGQUIT}, 1, 0, 0, 0, 1},
           {{SIGQUIT, SIGINT}, 0, 1, 0, 0, 1},
           {{SIGINT, SIGTERM}, 1, 0, 1, 0, 2},
           {{SIGTERM, SIGTERM}, 0, 0, 2, 0, 3},
           {{SIGTERM, SIGINT}, 0, 0, 1, 0, 2},
           // A hang-up is taken for a SIGTERM.
           {{SIGHUP, SIGINT}, 0, 0, 0, 1, 2},
           {{SIGINT, SIGHUP}, 1, 0, 0, 1, 2},
       }) {
    Probe probe({"memalloc", "--mode", "wait"});
    pid_t child = StartWaitingTask(probe);
    ASSERT_GT(child, 0);
    for (int sig : c.signals) probe.Signal(sig);
    // Ending the child ends the collect; the queued signals are handled before it returns.
    kill(child, SIGKILL);
    int code = probe.Finish();
    const std::string& out = probe.text();
    std::string name = std::to_string(c.signals[0]) + "," + std::to_string(c.signals[1]);
    EXPECT_EQ(code, 0) << name << "\n" << out;
    EXPECT_EQ(Count(out, "EVENT hook 2\n"), c.hooks_2) << name << "\n" << out;
    EXPECT_EQ(Count(out, "EVENT hook 3\n"), c.hooks_3) << name << "\n" << out;
    EXPECT_EQ(Count(out, "EVENT hook 15\n"), c.hooks_15) << name << "\n" << out;
    EXPECT_EQ(Count(out, "EVENT hook 1\n"), c.hooks_1) << name << "\n" << out;
    EXPECT_EQ(Count(out, "EVENT finalize\n"), c.finalizes) << name << "\n" << out;
    // The interrupted wait went on until the child really ended.
    EXPECT_EQ(Count(out, "EVENT child-status signal 9\n"), 1) << name << "\n" << out;
  }
}

TEST(TaskerSignals, StageChildHasCleanSignalStateAndDiesOnSigterm) {
  Probe probe({"memalloc", "--mode", "wait"});
  pid_t child = StartWaitingTask(probe);
  ASSERT_GT(child, 0);
  EXPECT_EQ(StatusMask(child, "SigBlk"), 0ULL);
  EXPECT_EQ(StatusMask(child, "SigIgn") & (1ULL << (SIGTERM - 1)), 0ULL);
  EXPECT_EQ(StatusMask(child, "SigCgt") & (1ULL << (SIGTERM - 1)), 0ULL);
  // A SIGINT to the child is not the task's: it queues nothing in the parent.
  kill(child, SIGINT);
  kill(child, SIGTERM);
  int code = probe.Finish();
  EXPECT_EQ(code, 0);
  EXPECT_EQ(Count(probe.text(), "EVENT child-status signal 15\n"), 1) << probe.text();
  EXPECT_EQ(Count(probe.text(), "EVENT hook"), 0) << probe.text();
  EXPECT_EQ(Count(probe.text(), "EVENT finalize\n"), 1) << probe.text();
}

// However the task program ends, its stage child ends with it: killed outright, the
// program leaves the child a SIGTERM (this test adopts the orphan to see how it ended); a
// hang-up sent to the child itself ends it like a SIGTERM.
TEST(TaskerSignals, StageChildEndsWithItsTaskProgram) {
  ASSERT_EQ(prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
  {
    Probe probe({"memalloc", "--mode", "wait"});
    const pid_t child = StartWaitingTask(probe);
    ASSERT_GT(child, 0);
    ASSERT_EQ(kill(probe.pid(), SIGKILL), 0);
    probe.Finish();
    EXPECT_EQ(travek::WaitExitFor(child, std::chrono::seconds(5)),
              (travek::ExitStatus{.exited = false, .signal = SIGTERM}));
  }
  {
    Probe probe({"memalloc", "--mode", "wait"});
    const pid_t child = StartWaitingTask(probe);
    ASSERT_GT(child, 0);
    kill(child, SIGHUP);
    EXPECT_EQ(probe.Finish(), 0);
    EXPECT_EQ(Count(probe.text(), "EVENT child-status signal 1\n"), 1) << probe.text();
    EXPECT_EQ(Count(probe.text(), "EVENT hook"), 0) << probe.text();
  }
}

TEST(TaskerSignals, ErrorOfAHandlerIsTheInterruptedStagesError) {
  Probe probe({"memalloc", "--mode", "wait-failing-hook", "--verbose"});
  ASSERT_GT(StartWaitingTask(probe), 0);
  probe.Signal(SIGINT);
  EXPECT_EQ(probe.Finish(), 1);
  const std::string& out = probe.text();
  EXPECT_EQ(Count(out, "EVENT hook 2\n"), 1) << out;
  EXPECT_EQ(Count(out, "EVENT child-status"), 0) << out;  // the wait was left by the error
  EXPECT_EQ(Count(out, "EVENT finalize\n"), 1) << out;   // from the error path only
}

TEST(ExitCodes, Allocwatch) {
  RunResult r = tt::Run({Allocwatch()});
  EXPECT_EQ(r.exitCode, 0);
  EXPECT_EQ(Count(r.out, "\n"), 1) << r.out;
  EXPECT_TRUE(r.out.starts_with("usage: travek doctor {")) << r.out;
  EXPECT_EQ(r.err, "");

  r = tt::Run({Allocwatch(), "unknown-task"});
  EXPECT_EQ(r.exitCode, 2);
  EXPECT_NE(r.err.find("travek doctor: error: argument task: invalid choice: 'unknown-task'"), std::string::npos)
      << r.err;
  EXPECT_EQ(r.out, "");

  r = tt::Run({Allocwatch(), "inner", "-d", "0"});
  EXPECT_EQ(r.exitCode, 2);
  EXPECT_NE(r.err.find("travek doctor inner: error: argument -d/--duration: 0 should be greater than or equal to 1."),
            std::string::npos)
      << r.err;

  r = tt::Run({Allocwatch(), "inner", "-h"});
  EXPECT_EQ(r.exitCode, 0);
  EXPECT_NE(r.out.find("inner_usage"), std::string::npos);
  EXPECT_EQ(r.out.find("[DEBUG]"), std::string::npos);

  r = tt::Run({Allocwatch(), "inner"});
  EXPECT_EQ(r.exitCode, 0);
  std::string stages;
  for (const char* s : {"initialize", "collect", "analysis", "report", "finalize"}) {
    stages += std::string("\x1b[34m[DEBUG]") + s + "\n\x1b[0m";
  }
  EXPECT_EQ(r.out, stages);
  r = tt::Run({Allocwatch(), "inner", "-l", "0"});
  EXPECT_EQ(r.out, stages);
  r = tt::Run({Allocwatch(), "inner", "-l", "1"});
  EXPECT_EQ(r.exitCode, 0);
  EXPECT_EQ(r.out, "");
}

TEST(ExitCodes, StageErrorsAndFinalizeFailures) {
  RunResult r = tt::Run({TASKER_PROBE});
  EXPECT_EQ(r.exitCode, 0);
  EXPECT_EQ(r.out, "usage: travek doctor {memalloc} ...\n");

  r = tt::Run({TASKER_PROBE, "memalloc", "--mode", "fail"});
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_EQ(r.err, "\x1b[31m[ERROR]Not supported to use in Docker containers.\n\x1b[0m");
  EXPECT_EQ(r.out, "EVENT initialize\nEVENT finalize\n");

  r = tt::Run({TASKER_PROBE, "memalloc", "--mode", "fail", "--verbose"});
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_TRUE(r.err.starts_with("\x1b[38m[VERBOSE]Traceback: error raised in stage 'initialize' of task 'memalloc': "
                                "travek::cli::PlatformNotSupport: Not supported to use in Docker containers.\n"))
      << r.err;
  EXPECT_TRUE(r.err.ends_with("\x1b[31m[ERROR]Not supported to use in Docker containers.\n\x1b[0m")) << r.err;

  // A finalize that fails on the error path shows its own error and still the original.
  r = tt::Run({TASKER_PROBE, "memalloc", "--mode", "fail-finalize", "--verbose"});
  EXPECT_EQ(r.exitCode, 1);
  size_t fin = r.err.find("[ERROR]Remove work directory failed.");
  size_t trace = r.err.find("[VERBOSE]Traceback:");
  size_t orig = r.err.find("[ERROR]Not supported to use in Docker containers.");
  EXPECT_NE(fin, std::string::npos) << r.err;
  EXPECT_LT(fin, trace) << r.err;
  EXPECT_LT(trace, orig) << r.err;
  EXPECT_NE(orig, std::string::npos) << r.err;

  r = tt::Run({TASKER_PROBE, "memalloc", "--mode", "ok"});
  EXPECT_EQ(r.exitCode, 0);
  EXPECT_EQ(r.out, "EVENT initialize\nEVENT collect\nEVENT finalize\n");
  EXPECT_EQ(r.err, "");
}

TEST(TaskPrograms, LaunchersReachAllocwatchWithTaskWordAndArguments) {
  const fs::path cli_bin = travek::testing::StageRoot() / "travek/bin";
  // The installed launcher reaches the installed allocwatch.
  RunResult r = tt::Run({(cli_bin / "memalloc").string(), "-Z", "1"});
  EXPECT_NE(r.err.find("travek doctor memalloc: error: argument -Z/--max-size: 1 should be greater than or equal to 2."),
            std::string::npos)
      << r.err;
  EXPECT_EQ(r.exitCode, 2);

  // In a tree of the same layout with a recording allocwatch, every argument arrives as is.
  travek::testing::TempDir dir;
  const fs::path tree = dir / "Travek";
  fs::create_directories(tree / "travek/bin");
  fs::create_directories(tree / "travekplugins/sys_diagnosis/components/tool");
  const fs::path record = dir / "argv";
  travek::testing::WriteFile(tree / "travekplugins/sys_diagnosis/components/tool/allocwatch",
                             "#!/bin/sh\nfor a in \"$0\" \"$@\"; do printf '[%s]\\n' \"$a\"; done > " +
                                 record.string() + "\nexit 7\n",
                             0755);
  for (const char* program : {"memalloc", "memalloc_report"}) {
    fs::copy_file(cli_bin / program, tree / "travek/bin" / program);
    fs::permissions(tree / "travek/bin" / program, fs::perms::owner_all);
    r = tt::Run({(tree / "travek/bin" / program).string(), "-p", "12", "", "a b", "--x=1"});
    EXPECT_EQ(r.exitCode, 7) << r.err;
    std::string task = std::string(program) == "memalloc" ? "memalloc" : "memalloc-report";
    EXPECT_EQ(travek::testing::ReadFile(record),
              "[" + fs::canonical(tree / "travekplugins/sys_diagnosis/components/tool/allocwatch").string() +
                  "]\n[" + task + "]\n[-p]\n[12]\n[]\n[a b]\n[--x=1]\n");
  }
}

}  // namespace
