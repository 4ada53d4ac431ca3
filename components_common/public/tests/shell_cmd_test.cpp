/*
 * Runs real shell pipelines through the command runner and checks their output, exit code, side
 * effects and log lines. The parser is tested on its own first, then whole commands go through the
 * Shell helper, which folds output and code into one Result so that a single comparison covers
 * both. The time-out and environment tests call exec_shell_cmd_with_pipe directly, because they
 * need its code pointer, working directory or environment map. Several tests also bound the
 * elapsed time, since a pipeline that hangs could otherwise still end with plausible output.
 */
#include "support/shell_cmd.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>

#include "capture_log.h"
#include "testing/testing.h"

namespace travek::support {
namespace {

using namespace std::chrono_literals;
using travek::support::testing::CaptureLog;

// Equality and the stream operator let EXPECT_EQ compare output and code together and print both
// when they differ.
struct Result {
  std::string out;
  int code;
  bool operator==(const Result&) const = default;
};
std::ostream& operator<<(std::ostream& os, const Result& r) { return os << "(\"" << r.out << "\", " << r.code << ")"; }

// The null environment makes the command inherit that of the test process, which the TRAVEK_Y
// check relies on. The 20 s default is a ceiling for commands expected to end quickly.
Result Shell(const std::string& cmd, std::chrono::milliseconds timeout = 20s, Logger* log = nullptr) {
  auto [out, code] = exec_shell_cmd(cmd, nullptr, "", timeout, log);
  return {out, code};
}

TEST(ShellCmdFormat, WordsAndStages) {
  // The parser keeps an empty stage, so "a||b" gives three stages with nothing in the middle.
  // Refusing such a pipeline is left to execution, which answers "empty command" for "echo a | |
  // cat".
  const std::vector<std::pair<std::string, std::vector<std::vector<std::string>>>> cases = {
      {"", {}},
      {"ls -l /tmp", {{"ls", "-l", "/tmp"}}},
      {R"(a 'b c' "d\"e" f\ g "x\ny" '')", {{"a", "b c", "d\"e", "f g", "x\\ny", ""}}},
      {"echo a | tr a b", {{"echo", "a"}, {"tr", "a", "b"}}},
      {"a$HOME `b` ~", {{"a$HOME", "`b`", "~"}}},  // nothing is expanded
      {"a||b", {{"a"}, {}, {"b"}}},
  };
  for (const auto& [cmd, stages] : cases) EXPECT_EQ(shell_cmd_format(cmd), stages) << cmd;
  EXPECT_THROW(shell_cmd_format("echo 'a"), std::invalid_argument);
  EXPECT_THROW(shell_cmd_format("echo a\\"), std::invalid_argument);
}

TEST(ExecShellCmd, ResultsOfRealPipelines) {
  // A stage killed by a signal gives the negated signal number, so SIGTERM (15) gives -15.
  // Commands that cannot be started or parsed give code 1 with the reason in the output instead of
  // an exception.
  const std::vector<std::pair<std::string, Result>> cases = {
      {"echo a | tr a b", {"b\n", 0}},
      {"", {"", 0}},
      {"sh -c 'exit 3'", {"", 3}},
      {"sh -c 'kill -TERM $$'", {"", -15}},
      {"head -c 3000000 /dev/zero | wc -c", {"3000000\n", 0}},
      {R"(printf '\377a\303')", {"a", 0}},  // invalid UTF-8 bytes are dropped
      {"printf 'x;y' | cat | cat", {"x;y", 0}},
      {"echo 'a|b'", {"execute failed,err info:No closing quotation", 1}},  // cut inside quotes
      {"echo a | | cat", {"execute failed,err info:empty command", 1}},
      {"travek-no-such-program x", {"execute failed,err info:[Errno 2] No such file or directory: 'travek-no-such-program'", 1}},
      {"echo a | travek-no-such-program", {"execute failed,err info:[Errno 2] No such file or directory: 'travek-no-such-program'", 1}},
  };
  for (const auto& [cmd, result] : cases) EXPECT_EQ(Shell(cmd), result) << cmd;
}

TEST(ExecShellCmd, FullErrorPipesDoNotBlock) {
  // Each writes more than a pipe holds to its error output: an earlier stage and the last.
  for (const char* cmd : {"dd if=/dev/zero of=/dev/stderr bs=1M count=1 | cat",
                          "echo x | dd if=/dev/zero of=/dev/stderr bs=1M count=2 | cat",
                          "dd if=/dev/zero of=/dev/stderr bs=1M count=2"}) {
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(Shell(cmd, 30s), (Result{"", 0})) << cmd;
    // The bound lies well under the 30 s time-out, so a pipeline that blocks on a full pipe fails
    // here as well as on its result.
    EXPECT_LT(std::chrono::steady_clock::now() - start, 10s) << cmd;
  }
}

TEST(ExecShellCmd, TimeOutStopsAndReapsEveryStage) {
  travek::testing::TempDir dir;
  CaptureLog log;
  const auto start = std::chrono::steady_clock::now();
  int code = 0;
  const std::string out =
      exec_shell_cmd_with_pipe("sleep 30 | sleep 30", nullptr, &code, dir.path().string(), 1s, &log);
  // Five seconds leaves room for the 1 s time-out and the clean-up, yet is far below the 30 s the
  // stages would sleep.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
  EXPECT_EQ(out, TIMEOUT_ERROR_INFO);
  EXPECT_EQ(code, 1);
  // Listed last stage first, each with its comma; both are reaped, not just signalled.
  const std::string listed = travek::testing::ReadFile(dir / "subprocess_pid.txt");
  // For a listing such as "812,811," the first number is the last stage and the second the first
  // stage; the rebuilt string below also proves that nothing follows them.
  const auto comma = listed.find(',');
  ASSERT_NE(comma, std::string::npos) << listed;
  const pid_t last = std::stoi(listed.substr(0, comma));
  const pid_t first = std::stoi(listed.substr(comma + 1));
  EXPECT_EQ(listed, std::to_string(last) + "," + std::to_string(first) + ",");
  for (pid_t pid : {first, last}) {
    errno = 0;
    // Signal 0 only tests for existence. A killed but unreaped child would still be found and give
    // 0, so ESRCH shows that it was waited for.
    EXPECT_EQ(kill(pid, 0), -1) << pid;
    EXPECT_EQ(errno, ESRCH) << pid;
  }
  EXPECT_NE(std::find(log.messages().begin(), log.messages().end(), TIMEOUT_ERROR_INFO), log.messages().end());
}

TEST(ExecShellCmd, EarlierStagesStillRunningAreStopped) {
  // The last stage ends at once; the first would sleep for a minute.
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(Shell("sleep 60 | echo done"), (Result{"done\n", 0}));
  EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
}

TEST(ExecShellCmd, EnvironmentAndDescriptors) {
  std::map<std::string, std::string> env = {{"PATH", std::getenv("PATH")}, {"TRAVEK_X", "given"}};
  int code = -1;
  // printenv prints the variables it finds and exits with 1 when one is missing, so the two lines
  // of output and the code 1 belong together.
  EXPECT_EQ(exec_shell_cmd_with_pipe("printenv TRAVEK_X LC_ALL HOME", &env, &code), "given\nen_GB.UTF-8\n");
  EXPECT_EQ(code, 1) << "HOME is not in the given environment";
  EXPECT_EQ(env.at("LC_ALL"), "en_GB.UTF-8") << "set in the caller's map";
  ::setenv("TRAVEK_Y", "inherited", 1);
  EXPECT_EQ(Shell("printenv TRAVEK_Y"), (Result{"inherited\n", 0}));

  // A descriptor the caller left inheritable reaches no stage: ls sees its own three
  // streams and the directory it reads.
  const int leaked = fcntl(STDOUT_FILENO, F_DUPFD, 100);
  // F_DUPFD gives the lowest free descriptor from 100 up, without close-on-exec, so a child would
  // inherit it unless the runner closes it.
  ASSERT_GE(leaked, 100);
  EXPECT_EQ(Shell("ls /proc/self/fd | cat"), (Result{"0\n1\n2\n3\n", 0}));
  EXPECT_EQ(Shell("echo x | ls /proc/self/fd"), (Result{"0\n1\n2\n3\n", 0}));
  close(leaked);
  // The first stage reads nothing of the caller's input.
  EXPECT_EQ(Shell("wc -c"), (Result{"0\n", 0}));
}

TEST(ExecShellCmd, LogsFailuresWithTheLastStagesErrors) {
  CaptureLog log;
  EXPECT_EQ(Shell("sh -c 'echo oops >&2; exit 4'", 20s, &log), (Result{"", 4}));
  const auto messages = log.messages();
  // The line break that ends the error output is logged as a backslash and an n, which keeps the
  // entry on one line.
  EXPECT_NE(std::find(messages.begin(), messages.end(), "execute fail, ret code: 4, err info: oops\\n"), messages.end());
  log.records.clear();
  EXPECT_EQ(Shell("", 20s, &log), (Result{"", 0}));
  EXPECT_EQ(log.messages(), (std::vector<std::string>{"exec_shell_cmd_with_pipe args:", "cmd is NULL", "shell cmd is None!"}));
}

}  // namespace
}  // namespace travek::support
