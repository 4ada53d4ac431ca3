// The fake-machine helper of testing/: what the namespace shows, and what leaks out of it.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "testing/fake_machine.h"
#include "testing/testing.h"

namespace {

namespace fs = std::filesystem;
using travek::testing::FakeMachine;
using travek::testing::RunInFakeMachine;
using travek::testing::RunResult;
using travek::testing::TempDir;

// Runs shell programs and a C++ function through RunInFakeMachine, then compares exit codes,
// captured output and what is left on the real root. The first test takes the case where
// /.dockerenv has to change, the second the case where no change is asked for. Both need root and
// share this path, whose text inside comes from midrEl1.
const std::string kMidr = "/sys/devices/system/cpu/cpu0/regs/identification/midr_el1";

// The overlay is entered whenever /.dockerenv must differ from the real machine; here it is
// made to differ either way.
TEST(FakeMachineHelper, OverlayFlipsDockerEnv) {
  TRAVEK_REQUIRE_ROOT();
  TempDir shared("fake-machine-shared");
  const bool real = access("/.dockerenv", F_OK) == 0;
  // The pid keeps parallel runs apart. The path is outside the writable list, so a write here must
  // work inside and be gone afterwards.
  const std::string probe = "/var/tmp/travek-fake-machine-probe-" + std::to_string(getpid());
  const FakeMachine machine{.midrEl1 = "0xabc\n", .dockerEnv = !real, .writable = {shared.path()}};
  const RunResult r = RunInFakeMachine(
      machine, {"/bin/sh", "-c",
                "if [ -e /.dockerenv ]; then echo present; else echo absent; fi; test -r /proc/self/status && cat " +
                    kMidr + " && pwd && echo kept > '" + (shared / "kept").string() + "' && echo lost > " + probe +
                    " && cat " + probe + " && cat"},
      {.stdinText = "from stdin\n", .cwd = shared.path()});
  EXPECT_EQ(r.exitCode, 0) << r.err;
  // The last cat copies stdin, so its text must come after the probe's "lost".
  EXPECT_EQ(r.out, std::string(real ? "absent" : "present") + "\n0xabc\n" + shared.path().string() +
                       "\nlost\nfrom stdin\n");
  EXPECT_TRUE(fs::exists(shared / "kept"));
  EXPECT_FALSE(fs::exists(probe));
  EXPECT_EQ(access("/.dockerenv", F_OK) == 0, real);
}

TEST(FakeMachineHelper, MissingFileAndTheRealRoot) {
  TRAVEK_REQUIRE_ROOT();
  const RunResult r = RunInFakeMachine(
      FakeMachine{}, {"/bin/sh", "-c", "test ! -e " + kMidr + " && test -d $(dirname " + kMidr + ") && echo $FAKE_X"},
      {.setEnv = {{"FAKE_X", "set"}}});
  EXPECT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(r.out, "set\n");

  // A function's return value arrives as exitCode and its printf text as out, just as for a
  // program.
  const RunResult body = RunInFakeMachine(FakeMachine{.midrEl1 = "x"}, [] {
    printf("%s", travek::testing::ReadFile(kMidr).c_str());
    return 7;
  });
  EXPECT_EQ(body.exitCode, 7);
  EXPECT_EQ(body.out, "x");
  EXPECT_FALSE(fs::exists(kMidr));

  // 127 is the shell's usual code for a command that is not found.
  const RunResult missing = RunInFakeMachine(FakeMachine{}, {"/nonexistent/program"});
  EXPECT_EQ(missing.exitCode, 127);
}

}  // namespace
