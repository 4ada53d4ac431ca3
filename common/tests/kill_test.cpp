// The kill helper against real processes and scripts.
#include "common/kill.h"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "common/spawn.h"
#include "testing/testing.h"

namespace {

namespace fs = std::filesystem;
using travek::common::KillSettings;
using travek::common::system_kill_with;

std::string StageScript() {
  return (travek::testing::StageRoot() / "travekplugins/sys_diagnosis/components/tool/kill_process_diagnosis.sh")
      .string();
}

// Children of this process that are not reaped yet (zombies included).
std::string OwnChildren() {
  // Linux lists a child under the thread that created it, so the lists of all threads are joined.
  // An empty result means that nothing is left running or unreaped.
  std::string out;
  for (const auto& task : fs::directory_iterator("/proc/self/task")) {
    std::ifstream in(task.path() / "children");
    std::string line;
    std::getline(in, line);
    out += line;
  }
  return out;
}

TEST(SystemKill, StopsARealProcessWithSigterm) {
  // The test is the sleeper's parent, so it can reap it afterwards and see exactly which signal
  // ended it. The 30 seconds only have to outlast the call.
  pid_t sleeper = travek::Spawn({.argv = {"sleep", "30"}, .searchPath = true});
  ASSERT_GT(sleeper, 0);
  // No signal is named here, so this also pins the default: the wait below expects SIGTERM.
  EXPECT_EQ(system_kill_with({.script = StageScript()}, std::to_string(sleeper)), 0);
  EXPECT_EQ(travek::WaitExit(sleeper), (travek::ExitStatus{.exited = false, .signal = SIGTERM}));
}

TEST(SystemKill, ScriptSeesItsArgumentsAndTheFixedLocale) {
  travek::testing::TempDir dir;
  const fs::path script = dir / "probe.sh";
  // The probe finds its own directory through $0 and leaves its arguments and environment there
  // for the test to read. It also writes to both output streams and exits with 3, to show that
  // neither output nor a failing exit disturbs the result.
  travek::testing::WriteFile(script,
                             "#!/bin/sh\necho \"$@\" > \"$(dirname \"$0\")/args\"\n"
                             "env > \"$(dirname \"$0\")/env\"\necho noise; echo more noise >&2\nexit 3\n",
                             0755);
  // The pid is passed on as a number, so 0042 reaches the script as 42; the signal and the third
  // argument follow it, and the script's exit code 3 comes back unchanged.
  EXPECT_EQ(system_kill_with({.script = script}, "0042", "9", 7), 3);
  EXPECT_EQ(travek::testing::ReadFile(dir / "args"), "42 9 7\n");
  std::string env = travek::testing::ReadFile(dir / "env");
  EXPECT_NE(env.find("LC_ALL=en_GB.UTF-8\n"), std::string::npos) << env;
  EXPECT_EQ(env.find("LC_ALL=C"), std::string::npos);
  // The rest of the environment the program started with is passed on.
  const char* path = getenv("PATH");
  // PATH has to be set before it is joined to a string below, since a null pointer there is
  // undefined behaviour.
  ASSERT_NE(path, nullptr);
  EXPECT_NE(env.find(std::string("PATH=") + path), std::string::npos);
}

// The locale holds even when the program started under another one: the test runs itself
// again with LC_ALL=C and checks from there.
TEST(SystemKill, FixedLocaleOverridesTheStartLocale) {
  // The variable marks the second run. That run does the checks and returns, so it does not start
  // a third.
  if (const char* dir = getenv("TRAVEK_KILL_LOCALE_DIR")) {
    // Confirms that the other locale really was in force at the start; otherwise the checks below
    // would prove nothing.
    ASSERT_STREQ(getenv("LC_ALL"), "C");
    const fs::path script = fs::path(dir) / "env.sh";
    ASSERT_EQ(system_kill_with({.script = script}, "42"), 0);
    std::string env = travek::testing::ReadFile(fs::path(dir) / "env");
    EXPECT_NE(env.find("LC_ALL=en_GB.UTF-8\n"), std::string::npos) << env;
    EXPECT_EQ(env.find("LC_ALL=C\n"), std::string::npos) << env;
    EXPECT_NE(env.find("TRAVEK_KILL_LOCALE_DIR="), std::string::npos) << env;
    return;
  }
  travek::testing::TempDir dir;
  travek::testing::WriteFile(dir / "env.sh", "#!/bin/sh\nenv > \"$(dirname \"$0\")/env\"\n", 0755);
  // The filter holds the second run to this one test, and the directory travels in the environment
  // so that both runs use the same script.
  auto r = travek::testing::Run({fs::canonical("/proc/self/exe").string(),
                                 "--gtest_filter=SystemKill.FixedLocaleOverridesTheStartLocale"},
                                {.setEnv = {{"LC_ALL", "C"}, {"TRAVEK_KILL_LOCALE_DIR", dir.path().string()}}});
  EXPECT_EQ(r.exitCode, 0) << r.out << r.err;
  // A filter that matches no test also exits with 0, so the summary line is needed to show that
  // the checks ran.
  EXPECT_NE(r.out.find("[  PASSED  ] 1 test"), std::string::npos) << r.out;
}

TEST(SystemKill, ScriptEndedBySignalGivesTheNegativeSignal) {
  travek::testing::TempDir dir;
  // $$ is the shell's own pid, so the script dies by SIGKILL before it can give an exit code.
  travek::testing::WriteFile(dir / "self.sh", "#!/bin/sh\nkill -9 $$\n", 0755);
  EXPECT_EQ(system_kill_with({.script = dir / "self.sh"}, "42"), -9);
}

TEST(SystemKill, HangingScriptTimesOutIsKilledAndReaped) {
  travek::testing::TempDir dir;
  // Ignores SIGTERM, so only the SIGKILL that follows ends it.
  travek::testing::WriteFile(dir / "hang.sh", "#!/bin/bash\ntrap '' TERM\nwhile :; do sleep 0.1; done\n", 0755);
  // A child left over from an earlier test would spoil the check after the call, so the list must
  // start out empty.
  ASSERT_EQ(OwnChildren(), "");
  EXPECT_EQ(system_kill_with({.script = dir / "hang.sh", .timeout = std::chrono::milliseconds(100)}, "42"), -1);
  // A killed script that nobody waited for would still be listed as a zombie.
  EXPECT_EQ(OwnChildren(), "");
}

TEST(SystemKill, MissingOrUnrunnableScriptGivesMinusOne) {
  travek::testing::TempDir dir;
  EXPECT_EQ(system_kill_with({.script = dir / "absent.sh"}, "42"), -1);
  travek::testing::WriteFile(dir / "plain.sh", "#!/bin/sh\nexit 0\n", 0644);
  // Not executable (no execute bit at all stops root too).
  EXPECT_EQ(system_kill_with({.script = dir / "plain.sh"}, "42"), -1);
}

TEST(SystemKill, RefusedArgumentsStartNothing) {
  travek::testing::TempDir dir;
  // A result of -1 can also mean that the script failed to start, so the marker file is what shows
  // whether it ran.
  const fs::path marker = dir / "ran";
  travek::testing::WriteFile(dir / "mark.sh", "#!/bin/sh\ntouch \"$(dirname \"$0\")/ran\"\n", 0755);
  const KillSettings settings{.script = dir / "mark.sh"};
  struct Case {
    std::string pid;
    std::string signal;
  };
  // The pid must be a plain positive decimal number that fits: 0 and -1 would address groups of
  // processes, and 99999999999 is beyond a 32-bit pid. The signal must be a number from 1 to 64,
  // so 0, which only probes, and 65 are refused, as are a name and a minus sign.
  for (const Case& c : std::vector<Case>{{"0", "15"},
                                         {"-1", "15"},
                                         {"1 2", "15"},
                                         {"", "15"},
                                         {"+5", "15"},
                                         {"abc", "15"},
                                         {"12;reboot", "15"},
                                         {"99999999999", "15"},
                                         {"42", "0"},
                                         {"42", "65"},
                                         {"42", "-9"},
                                         {"42", "TERM"}}) {
    EXPECT_EQ(system_kill_with(settings, c.pid, c.signal), -1) << c.pid << " " << c.signal;
  }
  // The overload that takes a number refuses the same values, here without any settings given.
  EXPECT_EQ(travek::common::system_kill(0LL), -1);
  EXPECT_EQ(travek::common::system_kill(-1LL), -1);
  EXPECT_FALSE(fs::exists(marker));
  // The counter-check: the same settings with a valid pid do run the script, so the missing marker
  // above was due to the arguments. The script only creates the file, so process 42 gets no
  // signal.
  EXPECT_EQ(system_kill_with(settings, "42"), 0);
  EXPECT_TRUE(fs::exists(marker));
}

}  // namespace
