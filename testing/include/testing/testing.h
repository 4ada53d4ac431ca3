// Helpers shared by the tests of every component: temporary trees, the installed stage,
// running real programs, and the root/CI rule for privileged tests.
#pragma once

#include <gtest/gtest.h>
#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "common/posix.h"

namespace travek::testing {

// True when running under CI (CI=true): privileged tests must run there, never skip.
bool InCi();
bool IsRoot();

// Skips (outside CI) or fails (in CI) the current test when not running as root.
#define TRAVEK_REQUIRE_ROOT()                                                   \
  do {                                                                          \
    if (!::travek::testing::IsRoot()) {                                         \
      if (::travek::testing::InCi()) {                                          \
        FAIL() << "this test needs root, and CI must run it";                   \
      }                                                                         \
      GTEST_SKIP() << "needs root";                                             \
    }                                                                           \
  } while (0)

// A fresh directory under $TMPDIR (or /tmp), or under `base` when given, removed with
// everything in it.
class TempDir {
 public:
  explicit TempDir(const std::string& prefix = "travek-test");
  TempDir(const std::string& prefix, const std::filesystem::path& base);
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(const std::string& name) const { return path_ / name; }

 private:
  std::filesystem::path path_;
};

// Where a fuzz harness keeps the files it rewrites on every run: /dev/shm (memory) when the
// machine has it, since a disk makes such a harness wait on every run; else $TMPDIR or /tmp.
std::filesystem::path ScratchBase();

// <build>/stage, the product and the stand-ins installed for this test run.
std::filesystem::path StagePrefix();
// <build>/stage/Travek.
std::filesystem::path StageRoot();

std::string ReadFile(const std::filesystem::path& path);
void WriteFile(const std::filesystem::path& path, const std::string& text, mode_t mode = 0644);
// The names a directory holds, sorted (links are not followed); none when it is missing.
std::vector<std::string> NamesIn(const std::filesystem::path& dir);
// The permission bits of the name itself (a link is not followed); throws when it is missing.
mode_t ModeOf(const std::filesystem::path& path);

struct RunOptions {
  std::optional<std::string> stdinText;          // empty stdin when unset
  std::map<std::string, std::string> setEnv;     // added to / overriding the environment
  std::vector<std::string> unsetEnv;
  std::optional<std::filesystem::path> cwd;
  std::chrono::milliseconds timeout{60000};      // the child is killed after this
};

struct RunResult {
  int exitCode = -1;   // exit status, or -1 when killed by a signal
  int signal = 0;      // terminating signal, 0 when it exited
  bool timedOut = false;
  std::string out;
  std::string err;
};

// The exit code and signal fields of a result, from how the child ended.
RunResult RunResultOf(const ExitStatus& status);

// The caller's environment with the options' unset and set entries applied, as "K=V".
std::vector<std::string> BuildEnvironment(const RunOptions& options);

// Runs argv[0] (looked up on PATH when it has no slash): its standard input reads the stdin
// text from a file of memory, its two outputs go through pipes.
RunResult Run(const std::vector<std::string>& argv, const RunOptions& options = {});

}  // namespace travek::testing
