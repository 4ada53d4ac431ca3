// Command line, checks, pid file, poll arithmetic, and the exit statuses of the installed
// program for everything that ends before tracing starts.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <pthread.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <limits>

#include "memleak.h"
#include "options.h"
#include "proc_stat.h"
#include "testing/testing.h"

namespace fs = std::filesystem;
namespace tt = travek::testing;

namespace leakwatch {
namespace {

// Covers the tool from its option words to its exit status. Word lists go through the common
// parser into one pair of option structs, on which mode choice, option checks and debug lines are
// judged. The poll count is then tested as plain arithmetic, and the wait between reports against
// a forked process whose threads end one after the other. The last tests write pid files in
// temporary directories and run the staged binary, comparing its exit code and both output
// streams.
struct Parsed {
  zelvo_utils::CommandLine common;
  CommandLine tool;
};

// One call fills both halves: the common options by reference, the tool's own through the pointer
// in the list. The words leave out the program name, which is passed separately.
Parsed Parse(const std::vector<std::string>& words) {
  Parsed p;
  zelvo_utils::process_command_line("memleak", "Zelvo Quarn Memleak Tool", words, p.common, {&p.tool});
  return p;
}

TEST(Options, DefaultsAndModes) {
  Parsed none = Parse({});
  EXPECT_EQ(none.common.interval, 5);
  EXPECT_EQ(none.common.count, 300);
  EXPECT_EQ(none.common.pid, -1);
  EXPECT_EQ(none.common.obj, "c");
  EXPECT_FALSE(none.common.command);
  EXPECT_EQ(none.tool.top, 10);
  EXPECT_EQ(none.tool.sample_rate, 1);
  EXPECT_FALSE(none.tool.min_size);
  EXPECT_EQ(ChooseTraceMode(none.common), TraceMode::kKernel);

  // The two bare numbers are the interval and the count, in that order.
  Parsed pid = Parse({"-p", "1234", "-T", "5", "-z", "16", "1", "10"});
  EXPECT_EQ(ChooseTraceMode(pid.common), TraceMode::kPid);
  EXPECT_EQ(pid.common.interval, 1);
  EXPECT_EQ(pid.common.count, 10);
  EXPECT_EQ(pid.tool.top, 5);
  EXPECT_EQ(pid.tool.min_size, 16);

  // With both a pid and a command given, the command decides the mode. It arrives cut at its blank
  // into two words; -c takes both, even the one that starts with a dash, joins them with a blank
  // and drops the outer quotes.
  Parsed app = Parse({"-p", "42", "-T", "5", "1", "3", "-c", "\"app", "-x\""});
  EXPECT_EQ(ChooseTraceMode(app.common), TraceMode::kApp);
  EXPECT_EQ(app.common.command, std::optional<std::string>("app -x"));
  EXPECT_EQ(app.common.count, 3);
}

TEST(Options, CommandTextAndShellSplit) {
  EXPECT_EQ(zelvo_utils::CommandText({"\"app", "-x\""}), "app -x");
  EXPECT_EQ(zelvo_utils::CommandText({"'\"app\"'"}), "\"app\"");  // double quotes first, then single
  // Here the double quotes are outermost, so both passes find a pair to strip; in the case above
  // the double pass finds single quotes outside and leaves the inner pair standing.
  EXPECT_EQ(zelvo_utils::CommandText({"\"'app'\""}), "app");
  EXPECT_EQ(zelvo_utils::CommandText({"/usr/bin/app -x "}), "/usr/bin/app -x ");
  using W = std::vector<std::string>;
  EXPECT_EQ(zelvo_utils::SplitShellWords("  /bin/app  -x 'a b' \"c \\\"d\" e\\ f "),
            (W{"/bin/app", "-x", "a b", "c \"d", "e f"}));
  // An empty pair of quotes still makes a word, so an empty argument is not lost.
  EXPECT_EQ(zelvo_utils::SplitShellWords("a ''"), (W{"a", ""}));
  EXPECT_THROW(zelvo_utils::SplitShellWords("a 'b"), std::runtime_error);
}

// The limits are tried from both sides: a top of 0 and equal sizes pass, while -1 and 101 against
// 100 are refused. The "--" makes -1 count as the interval instead of an option.
TEST(Options, ChecksBeforeTracing) {
  struct Case {
    std::vector<std::string> words;
    std::optional<std::string> refused;
  } cases[] = {
      {{"-T", "0"}, std::nullopt},
      {{"-T", "-1"}, "top (-T) can't be less than 0"},
      {{"-z", "100", "-Z", "100"}, std::nullopt},
      {{"-z", "101", "-Z", "100"}, "min_size (-z) can't be greater than max_size (-Z)"},
      {{"--", "-1"}, "interval can't be less than 0"},
      {{"-z", "-5"}, "min_size (-z) can't be less than 0"},
      {{"-Z", "-5"}, "max_size (-Z) can't be less than 0"},
      {{"-s", "0"}, "sample_rate (-s) can't be less than 1"},
      {{"-s", "10"}, std::nullopt},
  };
  for (const auto& c : cases) {
    Parsed p = Parse(c.words);
    // The failure text reads two words, so a new case needs at least two.
    EXPECT_EQ(CheckOptions(p.common, p.tool), c.refused) << c.words[0] << " " << c.words[1];
  }
}

// The lines keep the parser's order whatever order the words came in, and options that were not
// given are listed too, as None.
TEST(Options, DebugLinesInParserOrder) {
  Parsed p = Parse({"-p", "7", "-z", "3"});
  const auto lines = zelvo_utils::OptionDebugLines(p.common.args);
  ASSERT_GE(lines.size(), 14u);
  EXPECT_EQ(lines[0], "debug: False");
  EXPECT_EQ(lines[2], "command: None");
  EXPECT_EQ(lines[3], "pid: 7");
  EXPECT_EQ(lines[9], "min_size: 3");
  EXPECT_EQ(lines[10], "max_size: None");
}

TEST(Lifecycle, PollCountsInWholeMilliseconds) {
  using std::chrono::milliseconds;
  // What is left of the interval is cut into polls of 100 ms, rounded up: 5000 - 1250 = 3750 ms
  // gives 38.
  EXPECT_EQ(zelvo_utils::PollCount(5, milliseconds(1250)), 38);
  EXPECT_EQ(zelvo_utils::PollCount(5, milliseconds(0)), 50);
  EXPECT_EQ(zelvo_utils::PollCount(1, milliseconds(300)), 7);  // 0.7 s: exactly 7, not 8
  // 99 ms left still take one poll, and so does an interval already used up or overrun, as in the
  // next two lines.
  EXPECT_EQ(zelvo_utils::PollCount(1, milliseconds(901)), 1);
  EXPECT_EQ(zelvo_utils::PollCount(1, milliseconds(1000)), 1);
  EXPECT_EQ(zelvo_utils::PollCount(1, milliseconds(4000)), 1);
  // The largest interval the command line takes must not wrap round to a single poll.
  constexpr std::int64_t kLongest = std::numeric_limits<std::int64_t>::max();
  // Seconds times 1000 would overflow here, so the result stays at the largest value.
  EXPECT_EQ(zelvo_utils::IntervalMs(kLongest), kLongest);
  // The added 1 is the rounding up, as this division leaves a remainder.
  EXPECT_EQ(zelvo_utils::PollCount(kLongest, milliseconds(1250)), (kLongest - 1250) / 100 + 1);
}

// The wait between reports of one traced pid, without eBPF.
class PidWait : public zelvo_utils::BccTool {
 public:
  PidWait(zelvo_utils::CommandLine common, pid_t pid) : BccTool(std::move(common), BpfSource{}) {
    pid_ = pid;
    mode_ = TraceMode::kPid;
  }
  // Blocks for up to one interval while the target runs, so callers can time it.
  bool Ended() { return _monitor_status() == TargetState::kEnded; }
};

// Whether the main thread of the process is a zombie.
bool MainThreadEnded(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/task/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // The command name may itself hold parentheses, so the last one marks its end; the state letter
  // comes two characters later. A process that is gone gives an empty text and thus false.
  const auto paren = text.rfind(')');
  return paren != std::string::npos && paren + 2 < text.size() && text[paren + 2] == 'Z';
}

TEST(Lifecycle, AttachedTargetEndsWithItsLastThread) {
  // A target whose main thread called pthread_exit goes on in its other thread: the wait
  // takes its interval. Once that thread has ended too, the target has ended, even while its
  // parent has not reaped it yet.
  int gate[2];
  ASSERT_EQ(pipe(gate), 0);
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // The child must drop its copy of the write end, or its thread would never see the end of the
    // pipe and never finish.
    close(gate[1]);
    pthread_t thread;
    const auto waitForGate = [](void* fd) -> void* {
      char byte;
      while (read(static_cast<int>(reinterpret_cast<std::intptr_t>(fd)), &byte, 1) > 0) {
      }
      return nullptr;  // the last thread: the process ends with status 0
    };
    if (pthread_create(&thread, nullptr, waitForGate, reinterpret_cast<void*>(static_cast<std::intptr_t>(gate[0]))) != 0) {
      _exit(1);
    }
    // The main thread alone ends, as pthread_exit would, without unwinding through the test.
    syscall(SYS_exit, 0);
  }
  close(gate[0]);
  // Waits up to 5 s, as the child's main thread ends at its own time.
  for (int i = 0; i < 500 && !MainThreadEnded(child); ++i) usleep(10000);
  ASSERT_TRUE(MainThreadEnded(child));
  const pid_t thread = LiveTaskOf(child);
  EXPECT_GT(thread, 0);
  EXPECT_NE(thread, child);
  zelvo_utils::CommandLine common;
  common.interval = 1;
  PidWait wait(std::move(common), child);
  auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(wait.Ended());
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(900));

  // This was the last write end: the thread's read returns 0 and the thread ends.
  close(gate[1]);
  siginfo_t info {};
  // WNOWAIT leaves the child a zombie, the state the next checks need.
  ASSERT_EQ(waitid(P_PID, static_cast<id_t>(child), &info, WEXITED | WNOWAIT), 0);
  EXPECT_EQ(LiveTaskOf(child), -1);
  start = std::chrono::steady_clock::now();
  EXPECT_TRUE(wait.Ended());
  // Half the interval: an ended target must cut the wait short.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(500));
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  // Now reaped, the pid has no process behind it, which must count as ended too.
  EXPECT_TRUE(wait.Ended());
}

TEST(Lifecycle, PidFileIsOwnerOnlyAndNeverFollowsLinks) {
  tt::TempDir dir;
  const std::string file = (dir / "process_id.txt").string();
  ASSERT_TRUE(zelvo_utils::WritePidFile(file, 4321));
  EXPECT_EQ(tt::ReadFile(file), "4321");
  struct stat st {};
  ASSERT_EQ(stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // The old text is longer than the new and the mode wider, so a missing truncation or mode change
  // would show.
  tt::WriteFile(file, "999999 old text", 0644);
  ASSERT_TRUE(zelvo_utils::WritePidFile(file, 12));
  EXPECT_EQ(tt::ReadFile(file), "12");
  ASSERT_EQ(stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  const fs::path target = dir / "target";
  const fs::path link = dir / "link.txt";
  fs::create_symlink(target, link);  // dangling
  EXPECT_FALSE(zelvo_utils::WritePidFile(link.string(), 5));
  EXPECT_FALSE(fs::exists(target));

  fs::create_directory(dir / "real");
  // The link is now a directory on the way; O_NOFOLLOW on the file alone would not refuse it.
  fs::create_directory_symlink(dir / "real", dir / "via");
  EXPECT_FALSE(zelvo_utils::WritePidFile((dir / "via" / "process_id.txt").string(), 5));
  EXPECT_FALSE(fs::exists(dir / "real" / "process_id.txt"));
}

fs::path ToolDir() { return tt::StageRoot() / "travekplugins/sys_diagnosis/components/tool"; }

TEST(ExitStatus, BeforeTracingStarts) {
  // Values that parse but are refused end with 1, words the parser rejects with 2.
  struct Case {
    std::vector<std::string> args;
    int code;
    std::string err;  // expected in standard error
    std::string out;  // expected in standard output
  } cases[] = {
      {{"-h"}, 0, "", "Zelvo Quarn Memleak Tool"},
      {{"-T", "-1"}, 1, "\x1b[31m[ERROR] top (-T) can't be less than 0\n\x1b[0m", ""},
      {{"-z", "9", "-Z", "8"}, 1, "min_size (-z) can't be greater than max_size (-Z)", ""},
      {{"-s", "0"}, 1, "sample_rate (-s) can't be less than 1", ""},
      {{"-z", "-1"}, 1, "min_size (-z) can't be less than 0", ""},
      {{"--", "-3"}, 1, "interval can't be less than 0", ""},
      {{"--bogus"}, 2, "memleak: error: unrecognized arguments: --bogus", ""},
      {{"-T", "x"}, 2, "usage: memleak", ""},
      // "--" as an option's attached value leaves the option without a value
      {{"-T=--"}, 2, "memleak: error: argument -T/--top: expected one argument", ""},
      {{"--obj=--"}, 2, "memleak: error: argument -O/--obj: expected one argument", ""},
  };
  for (const auto& c : cases) {
    std::vector<std::string> argv = {(ToolDir() / "leakwatch").string()};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    const tt::RunResult r = tt::Run(argv);
    EXPECT_EQ(r.exitCode, c.code) << c.args[0] << "\n" << r.err;
    EXPECT_NE(r.err.find(c.err), std::string::npos) << r.err;
    EXPECT_NE(r.out.find(c.out), std::string::npos) << r.out;
  }
}

// Only one of the libraries is copied beside the program. Even -h, which otherwise ends with 0,
// must then fail before printing any help.
TEST(ExitStatus, MissingSymbolLibraryIsNamed) {
  tt::TempDir dir;
  fs::copy_file(ToolDir() / "leakwatch", dir / "leakwatch");
  fs::copy_file(ToolDir() / "libevtrix.so", dir / "libevtrix.so");
  const tt::RunResult r = tt::Run({(dir / "leakwatch").string(), "-h"});
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_NE(r.err.find("libnomica.so"), std::string::npos) << r.err;
  EXPECT_EQ(r.out, "");
}

}  // namespace
}  // namespace leakwatch
