// The doctor entry through the installed `travek` stand-in and libdoctor.so: the processor
// check on a fake machine, the pre-scan, the dispatch to bin/memalloc and its exit codes.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "doctor/veltrin_ids.h"
#include "doctor_layout.h"
#include "testing/fake_machine.h"
#include "testing/testing.h"

namespace {

using doctor_test::DoctorLayout;
using travek::testing::FakeMachine;
using travek::testing::RunInFakeMachine;
using travek::testing::RunResult;
using travek::testing::StageRoot;

// Runs the installed command against faked processor register files and compares exit code,
// standard output and standard error exactly. The dispatch tests add a private layout whose
// bin/memalloc is a shell script that records its words, so they show what reaches the program and
// what comes back from it. The last tests load libdoctor.so directly to see what a command line
// can't show: the changed argv and the level variable. Tests on the fake machine need root.
const std::string kAccepted = doctor::kVeltrinMidrTable[2];
const std::string kMidrPath = "/sys/devices/system/cpu/cpu0/regs/identification/midr_el1";
const std::string kUsageError = "error: \n Usage: travek doctor [-h | --help] TASK [ARGS]\n";
const std::string kHelp =
    "\n Usage: travek doctor [-h | --help] TASK [ARGS]\n\n"
    " The most commonly used travek doctor sub tasks are:\n"
    "   help       Get help information\n"
    "   memalloc   Run the memory allocate collection and analysis task\n"
    "\n See 'travek doctor TASK --help' for more information on a specific task.\n\n";
const std::string kRefused = "error: The doctor cmd does not support Non-Veltrin platforms\n";

std::string InstalledTravek() { return (StageRoot() / "travek" / "travek").string(); }

// A string becomes the content of the register file; nullopt stands for a machine without that
// file.
FakeMachine Machine(std::optional<std::string> midr) { return FakeMachine{std::move(midr)}; }

TEST(DoctorProcessorCheck, HelpIsAnsweredOnlyAfterTheCheck) {
  TRAVEK_REQUIRE_ROOT();
  struct Case {
    std::optional<std::string> midr;
    int rc;
    std::string out;
    std::string err;
  };
  // Changes only the last digit, giving a well-formed value that differs from the accepted one in
  // a single place.
  std::string revision = kAccepted;
  revision.back() = revision.back() == '0' ? '1' : '0';
  // One newline or none after the value is accepted, but a blank before the newline is not. An
  // empty file gives the read error and the refusal with 255, while a missing file ends with
  // ENOENT, which is 2, and no refusal line.
  const std::vector<Case> cases = {
      {kAccepted + "\n", 0, kHelp, ""},
      {kAccepted, 0, kHelp, ""},
      {kAccepted + " \n", 255, "", kRefused},
      {revision + "\n", 255, "", kRefused},
      {"0x00000000410fd0c1\n", 255, "", kRefused},
      {"", 255, "", "error: Unable to get midr_el1 info: " + kMidrPath + "\n" + kRefused},
      {std::nullopt, 2, "", "error: Unable to open midr_el1 file: " + kMidrPath + "\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.midr.value_or("<missing>"));
    // Every spelling of help on the accepted processor; the check alone elsewhere.
    const std::vector<std::string> helps =
        c.rc == 0 ? std::vector<std::string>{"-h", "--help", "help"} : std::vector<std::string>{"-h"};
    for (const auto& help : helps) {
      const RunResult r = RunInFakeMachine(Machine(c.midr), {InstalledTravek(), "doctor", help});
      EXPECT_EQ(r.exitCode, c.rc) << r.err;
      EXPECT_EQ(r.out, c.out);
      EXPECT_EQ(r.err, c.err);
    }
  }
}

// Uses a missing register file and an unaccepted value, the inputs that stop the doctor entry, to
// show that neither affects report.
TEST(DoctorProcessorCheck, ReportEntryMakesNoCheck) {
  TRAVEK_REQUIRE_ROOT();
  for (const auto& midr : std::vector<std::optional<std::string>>{std::nullopt, "0x0\n"}) {
    const RunResult r = RunInFakeMachine(Machine(midr), {InstalledTravek(), "report", "-h"});
    EXPECT_EQ(r.exitCode, 0);
    EXPECT_EQ(r.out, "Usage: travek report [-h | --help] [-i <task_result>]\n\n");
    EXPECT_EQ(r.err, "");
  }
}

TEST(DoctorEntry, ArgumentErrorsComeBeforeTheCheck) {
  struct Case {
    std::vector<std::string> args;
    int rc;
    std::string err;
  };
  // Usage errors and unknown options end with 129, bad log levels with 255, the exit byte of -1. A
  // following word that begins with "-" counts as a missing value, "01" is refused although it
  // equals 1 as a number, and a second -l is checked even after a valid first one.
  const std::vector<Case> cases = {
      {{}, 129, kUsageError},
      {{"--package"}, 129, "error: Unknown option: --package\n" + kUsageError},
      {{"-x", "memalloc"}, 129, "error: Unknown option: -x\n" + kUsageError},
      {{"memalloc", "-l", "-p"}, 255, "error: argument -l/--log-level expected one argument\n"},
      {{"memalloc", "--log-level", "4"}, 255,
       "error: argument -l/--log-level invalid choice: 4 (choose from 0,1,2,3)\n"},
      {{"memalloc", "-l", "01"}, 255, "error: argument -l/--log-level invalid choice: 01 (choose from 0,1,2,3)\n"},
      {{"memalloc", "-l", "3", "-l", "x"}, 255,
       "error: argument -l/--log-level invalid choice: x (choose from 0,1,2,3)\n"},
  };
  for (const auto& c : cases) {
    std::vector<std::string> argv = {InstalledTravek(), "doctor"};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    SCOPED_TRACE(::testing::PrintToString(c.args));
    // Runs on the real machine without root: the expected text holds only because these errors are
    // reported before the processor is looked at.
    const RunResult r = travek::testing::Run(argv);
    EXPECT_EQ(r.exitCode, c.rc);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, c.err);
  }
}

// Each test gets a new fixture object and with it a fresh layout, so bin/memalloc is absent until
// the test writes it.
class DoctorDispatch : public ::testing::Test {
 protected:
  void SetUp() override { TRAVEK_REQUIRE_ROOT(); }
  RunResult Doctor(const std::vector<std::string>& args) {
    std::vector<std::string> argv = {layout_.travek().string(), "doctor"};
    argv.insert(argv.end(), args.begin(), args.end());
    // The working directory differs from the layout's own, so a program path relative to it would
    // not be found.
    return RunInFakeMachine(Machine(kAccepted + "\n"), argv, {.cwd = layout_.work()});
  }
  std::string Program() const { return (layout_.dir() / "bin" / "memalloc").string(); }
  DoctorLayout layout_;
};

TEST_F(DoctorDispatch, ProgramGetsItsAbsolutePathAndTheRestUnchanged) {
  layout_.WriteProgram("memalloc");
  // The word "a b" shows that arguments are passed on as separate words and not joined and split
  // again by a shell.
  const RunResult r = Doctor({"memalloc", "-p", "1", "-l", "3", "--package", "a b"});
  EXPECT_EQ(r.exitCode, 0) << r.err;
  // For a "#!" script $0 is the path given to exec, so this line proves the absolute path that was
  // run, not the argv[0] that was passed.
  EXPECT_EQ(layout_.Recorded(), Program() + "\n-p\n1\n-l\n3\n--package\na b\n");
  EXPECT_EQ(r.out, "task program ran\n");
  EXPECT_EQ(r.err, "");

  // A trailing -l is ignored and reaches the program as it is.
  const RunResult bare = Doctor({"memalloc", "-l"});
  EXPECT_EQ(bare.exitCode, 0) << bare.err;
  EXPECT_EQ(layout_.Recorded(), Program() + "\n-l\n");
}

// A program killed by a signal is reported as 128 plus its number: 9 gives 137 and 15 gives 143.
TEST_F(DoctorDispatch, ExitCodesPassThrough) {
  struct Case {
    const char* tail;
    int rc;
  };
  // $$ is the script itself and $PPID the travek process that waits for it. In the last case
  // travek gets three signals and must still return the 5 that follows.
  for (const Case c : {Case{"exit 0", 0}, Case{"exit 3", 3}, Case{"exit 255", 255},
                       Case{"kill -KILL $$", 137}, Case{"kill -TERM $$", 143},
                       // travek itself only records the signal and keeps waiting for the program.
                       Case{"kill -TERM $PPID; kill -INT $PPID; kill -QUIT $PPID; exit 5", 5}}) {
    SCOPED_TRACE(c.tail);
    layout_.WriteProgram("memalloc", c.tail);
    const RunResult r = Doctor({"memalloc"});
    EXPECT_EQ(r.exitCode, c.rc) << r.err;
    // travek itself has to exit normally; dying of the signal would show here and not as an exit
    // code.
    EXPECT_EQ(r.signal, 0);
  }
}

TEST_F(DoctorDispatch, MissingProgramAndUnknownTask) {
  // No program was written, so exec fails in the child and its errno, ENOENT, comes back as the
  // exit code.
  const RunResult missing = Doctor({"memalloc", "-p", "1"});
  EXPECT_EQ(missing.exitCode, ENOENT);
  EXPECT_EQ(missing.out, "");
  EXPECT_EQ(missing.err, "error: execvp failed: No such file or directory\n");

  // The word begins with a known task name, which shows that a prefix does not select the task.
  const RunResult unknown = Doctor({"memalloc-report"});
  EXPECT_EQ(unknown.exitCode, 129);
  EXPECT_EQ(unknown.err, "error: Unknown sub task: memalloc-report\n" + kUsageError);
}

// Text still in the buffer at a fork would be copied into the child and could appear twice, or
// after the program's own line. The exact comparison catches both.
TEST_F(DoctorDispatch, DebugLinesAreWrittenOnceAndBeforeTheProgramsOutput) {
  // Standard output is a file here, so it is fully buffered.
  layout_.WriteProgram("memalloc", "exit 3");
  const RunResult r = Doctor({"memalloc", "-l", "0"});
  EXPECT_EQ(r.exitCode, 3);
  const std::string p = Program();
  // The task lines show argv[0] as typed, the cmd lines the absolute path that has replaced it. In
  // the last line the literal is split before "3" because a \x escape would otherwise take that
  // digit in as hexadecimal.
  EXPECT_EQ(r.out,
            "debug: task argc: 3\n"
            "debug: task argv[0]: memalloc\n"
            "debug: task argv[1]: -l\n"
            "debug: task argv[2]: 0\n"
            "debug: cmd:" + p + "\n"
            "debug: argv[0]:\t" + p + "\n"
            "debug: argv[1]:\t-l\n"
            "debug: argv[2]:\t0\n"
            "task program ran\n"
            "debug: [diagnosis] the return code for program operation is\xef\xbc\x9a" "3\n");
}

// In the host's own process: the host sees argv[0] replaced, and a second entry resolves the
// same program path.
TEST_F(DoctorDispatch, EnteringTwiceResolvesTheSamePath) {
  layout_.WriteProgram("memalloc");
  const std::string library = layout_.library().string();
  const RunResult r = RunInFakeMachine(Machine(kAccepted + "\n"), [&] {
    void* handle = dlopen(library.c_str(), RTLD_NOW | RTLD_LOCAL);
    // 90 sets a failed load apart from the 0 of a finished run, and the assertion on the exit code
    // below reports it.
    if (handle == nullptr) return 90;
    auto enter = reinterpret_cast<int (*)(int, char**)>(dlsym(handle, "diagnosis_task_enter"));
    for (int round = 0; round < 2; ++round) {
      // Built anew in each round, since the entry replaces argv[0]; the words are writable arrays,
      // as the entry takes char** and not constants.
      char task[] = "memalloc";
      char option[] = "-p";
      char* argv[] = {task, option, nullptr};
      const int rc = enter(2, argv);
      printf("rc=%d argv0=%s argv1=%s\n", rc, argv[0], argv[1]);
    }
    return 0;
  });
  ASSERT_EQ(r.exitCode, 0) << r.err;
  const std::string line = "rc=0 argv0=" + Program() + " argv1=-p\n";
  // The strict alternation also shows that the host's buffered rc line from round one is not
  // printed again by the second child.
  EXPECT_EQ(r.out, "task program ran\n" + line + "task program ran\n" + line);
}

// The pre-scan window of a host that passes "doctor " as argv[0], seen in the host's process
// through the report entry (which has no processor check).
TEST(DoctorPreScan, WindowEndsBeforeTheTaskWord) {
  void* handle = dlopen((StageRoot() / "travek" / "libdoctor.so").c_str(), RTLD_NOW | RTLD_LOCAL);
  ASSERT_NE(handle, nullptr) << dlerror();
  auto report = reinterpret_cast<int (*)(int, char**)>(dlsym(handle, "diagnosis_report_enter"));
  // dlsym gives the address of the library's own variable, so the test can set and read the level
  // the entry uses.
  auto* level = static_cast<int*>(dlsym(handle, "g_log_level"));
  ASSERT_NE(report, nullptr);
  ASSERT_NE(level, nullptr);
  struct Case {
    std::vector<std::string> argv;
    int rc;
    int level;
  };
  // In the first row the scan takes "-l 2" and stops at memalloc, so the invalid 9 is never read:
  // result 0, level 2. Without the blank in "doctor" it goes on to the 9 and fails, with level 2
  // already stored. In the third row memalloc ends the window even right after an option.
  const std::vector<Case> cases = {
      {{"doctor ", "-l", "2", "memalloc", "-l", "9"}, 0, 2},
      {{"doctor ", "memalloc", "-l", "9"}, 0, 1},
      {{"doctor ", "--package", "memalloc", "-l", "9"}, 0, 1},
      {{"doctor ", "-o", "x", "-l", "3", "memalloc", "-l", "9"}, 0, 3},
      {{"doctor ", "-l", "0"}, 0, 0},
      {{"doctor", "-l", "2", "memalloc", "-l", "9"}, -1, 2},  // no window without the blank
      {{"report", "-l", "2", "-l", "x"}, -1, 2},              // a level set before a failure stays
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.argv));
    *level = 1;
    // The level outlives a call, so it was reset to 1 above; rows that expect 1 show that nothing
    // was stored.
    std::vector<std::string> words = c.argv;
    std::vector<char*> argv;
    // The pointers refer to the strings in words, which must stay unchanged and alive until the
    // call returns.
    for (auto& w : words) argv.push_back(w.data());
    argv.push_back(nullptr);
    ::testing::internal::CaptureStdout();
    ::testing::internal::CaptureStderr();
    // The size leaves out the closing null. No row names an archive with -i, so a scan that
    // succeeds ends in the usage text and 0, and nothing is unpacked or run.
    EXPECT_EQ(report(static_cast<int>(words.size()), argv.data()), c.rc);
    ::testing::internal::GetCapturedStdout();
    ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(*level, c.level);
  }
  *level = 1;
}

}  // namespace
