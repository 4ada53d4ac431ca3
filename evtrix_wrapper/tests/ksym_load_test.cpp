// Loading the libraries from the program's own directory and resolving through them: a
// probe program is placed beside the installed stand-ins (or a test double) and run.
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "testing/testing.h"

namespace travek_fixture {
// This constant and kKnownFnLastLine bracket known_fn by their own position in the source, so they
// must stay directly before and after it.
constexpr int kKnownFnFirstLine = __LINE__ + 1;
// noinline keeps a separate body whose address the resolve test can take, and the volatile sum
// keeps the loop from being folded into a constant.
__attribute__((noinline)) int known_fn(int rounds) {
  volatile int sum = 0;
  for (int i = 0; i < rounds; ++i) sum = sum + i * 7;
  return sum;
}
constexpr int kKnownFnLastLine = __LINE__ - 1;
}  // namespace travek_fixture

namespace {

namespace fs = std::filesystem;
using travek::testing::RunOptions;
using travek::testing::RunResult;
using travek::testing::TempDir;

fs::path StageLibrary(const std::string& name) { return travek::testing::StagePrefix() / TOOL_DIR / name; }

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// The probe's output mixes load traces with results. This picks the lines that begin with "dlopen
// ", and ResultLines returns the rest, so a test can compare either list exactly.
std::vector<std::string> DlopenLines(const std::string& out) {
  std::vector<std::string> lines;
  for (const std::string& line : Lines(out)) {
    if (line.rfind("dlopen ", 0) == 0) lines.push_back(line);
  }
  return lines;
}

std::vector<std::string> ResultLines(const std::string& out) {
  std::vector<std::string> lines;
  for (const std::string& line : Lines(out)) {
    if (line.rfind("dlopen ", 0) != 0) lines.push_back(line);
  }
  return lines;
}

// A directory holding the probe and the given libraries (file name -> source).
class ProbeDir {
 public:
  explicit ProbeDir(const std::map<std::string, fs::path>& libraries) {
    // The probe is copied and not linked, because the libraries are looked for beside the
    // program's real file. dir_ already exists here, as members are initialized before the
    // constructor body runs.
    fs::copy_file(KSYM_PROBE, probe());
    for (const auto& [name, source] : libraries) fs::copy_file(source, dir_ / name);
  }
  fs::path probe() const { return dir_ / "ksym_probe"; }
  fs::path path() const { return dir_.path(); }
  RunResult Run(const std::vector<std::string>& args, const fs::path& cwd) const {
    std::vector<std::string> argv = {probe().string()};
    argv.insert(argv.end(), args.begin(), args.end());
    RunOptions options;
    options.cwd = cwd;
    return travek::testing::Run(argv, options);
  }

 private:
  TempDir dir_{"ksym-probe"};
};

class KsymLoadTest : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* name : {"libnomica.so", "libevtrix.so"}) {
      if (!fs::exists(StageLibrary(name))) {
        // A missing library fails the test in CI, where a skip could go unnoticed, but only skips
        // it elsewhere. In both cases the test body does not run.
        if (travek::testing::InCi()) FAIL() << StageLibrary(name) << " is not installed";
        GTEST_SKIP() << StageLibrary(name) << " is not installed (configure platform/nomica and platform/evtrix)";
      }
    }
  }
};

TEST_F(KsymLoadTest, MissingNomicaFailsNamingItAndNeverOpensEvtrix) {
  const ProbeDir dir({{"libevtrix.so", StageLibrary("libevtrix.so")}});
  const RunResult run = dir.Run({"load"}, "/");
  EXPECT_EQ(run.exitCode, 1);
  EXPECT_NE(run.err.find((dir.path() / "libnomica.so").string()), std::string::npos) << run.err;
  // The full list is compared, so an attempt to open libevtrix.so after the first failure would
  // show up as a second line.
  EXPECT_EQ(DlopenLines(run.out),
            std::vector<std::string>{"dlopen " + (dir.path() / "libnomica.so").string() + " GLOBAL NOW"});
}

TEST_F(KsymLoadTest, BothLoadOnceInOrderGloballyFromTheProgramsDirectory) {
  const ProbeDir dir({{"libnomica.so", StageLibrary("libnomica.so")},
                      {"libevtrix.so", StageLibrary("libevtrix.so")}});
  // Started through a link from a working directory whose libnomica.so is unusable.
  const TempDir elsewhere("ksym-cwd");
  // Were the working directory or the link's directory searched, this unusable file would be found
  // and the load would fail. The expected paths below name the probe's real directory instead.
  travek::testing::WriteFile(elsewhere / "libnomica.so", "not a library");
  fs::create_symlink(dir.probe(), elsewhere / "probe-link");
  RunOptions options;
  options.cwd = elsewhere.path();
  const RunResult run = travek::testing::Run({(elsewhere / "probe-link").string(), "load"}, options);
  ASSERT_EQ(run.exitCode, 0) << run.err;
  EXPECT_EQ(DlopenLines(run.out),
            (std::vector<std::string>{"dlopen " + (dir.path() / "libnomica.so").string() + " GLOBAL NOW",
                                      "dlopen " + (dir.path() / "libevtrix.so").string() + " GLOBAL NOW"}));
  EXPECT_NE(run.out.find("nomica visible: yes"), std::string::npos) << run.out;
}

TEST_F(KsymLoadTest, CallsReachTheRightNativesAndAMissingOneFailsAlone) {
  const ProbeDir dir({{"libnomica.so", FAKE_NOMICA}, {"libevtrix.so", StageLibrary("libevtrix.so")}});
  const RunResult run = dir.Run({"fake"}, "/");
  ASSERT_EQ(run.exitCode, 0) << run.err;
  const std::vector<std::string> lines = ResultLines(run.out);
  // The fake records which native was reached and its argument, so a swapped binding shows as a
  // wrong number: record_module(8, false) must reach native 2 with pid 8. The empty stack arrives
  // with count 0, and the fake knows a symbol only at address 1.
  const std::vector<std::string> expected = {
      "perror: []",
      "warnmsg: []",
      "record_module(7): native 1 pid 7",
      "record_module(8, false): native 2 pid 8",
      "get_stack(7, {}): nothing native 3 count 0",
      "get_symbol(7, 0): nothing",
      "get_symbol(7, 1): module [fake] mntPoint none",
  };
  // Stops the test when output is short, since the range built next would otherwise run past the
  // end of lines.
  ASSERT_GE(lines.size(), expected.size()) << run.out;
  const std::vector<std::string> calls(lines.begin(), lines.begin() + static_cast<long>(expected.size()));
  EXPECT_EQ(calls, expected) << run.out;
  // The remaining checks look from the last expected line onward. There the fake's \xff text must
  // raise a decoding error, and its lack of FreeModuleData must fail that one call while the later
  // destroy still reaches native 5.
  const std::string rest = run.out.substr(run.out.find("mntPoint none"));
  EXPECT_NE(rest.find("get_symbol: 'utf-8' codec can't decode"), std::string::npos) << rest;
  EXPECT_NE(rest.find("free_module: libnomica.so has no function FreeModuleData"), std::string::npos) << rest;
  EXPECT_EQ(rest.find("free_module returned"), std::string::npos) << rest;
  EXPECT_NE(rest.find("after: native 5"), std::string::npos) << rest;
}

// A child of this test (same image, same addresses) that lives until the pipe closes.
class Sleeper {
 public:
  Sleeper() {
    int fds[2];
    // O_CLOEXEC keeps the pipe out of programs started later, such as the probe; an inherited
    // write end would delay the end-of-file the child waits for.
    if (::pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe2 failed");
    pid_ = ::fork();
    // The child closes its own copy of the write end, or its read would never see end-of-file. It
    // leaves through _exit so that the parent's exit handlers and remaining tests do not run in
    // it.
    if (pid_ == 0) {
      char byte;
      ::close(fds[1]);
      while (::read(fds[0], &byte, 1) > 0) {
      }
      ::_exit(0);
    }
    ::close(fds[0]);
    release_ = fds[1];
  }
  // Closing the write end comes first because it is what ends the child's read; waiting before
  // that would block forever. The wait then reaps the child.
  ~Sleeper() {
    ::close(release_);
    ::waitpid(pid_, nullptr, 0);
  }
  // A copy would close the same descriptor and wait for the same child a second time.
  Sleeper(const Sleeper&) = delete;
  Sleeper& operator=(const Sleeper&) = delete;
  int pid() const { return pid_; }

 private:
  int pid_ = -1;
  int release_ = -1;
};

std::string Hex(unsigned long value) {
  char text[32];
  std::snprintf(text, sizeof text, "%lx", value);
  return text;
}

TEST_F(KsymLoadTest, ResolvesAnotherProcessThroughTheInstalledStandIn) {
  const ProbeDir dir({{"libnomica.so", StageLibrary("libnomica.so")},
                      {"libevtrix.so", StageLibrary("libevtrix.so")}});
  const Sleeper child;
  // The address taken in this process is also valid in the child, because fork keeps the memory
  // layout. Asking for known + 5 must give back the function with offset 0x5, while address 10
  // lies in no module and gives the UNKNOWN line.
  const unsigned long known = reinterpret_cast<unsigned long>(&travek_fixture::known_fn);
  const RunResult run = dir.Run({"resolve", std::to_string(child.pid()), Hex(known + 5), "10"}, "/");
  ASSERT_EQ(run.exitCode, 0) << run.err;
  const std::vector<std::string> lines = ResultLines(run.out);
  ASSERT_EQ(lines.size(), 2u) << run.out;

  std::vector<std::string> fields;
  std::istringstream in(lines[0]);
  for (std::string field; std::getline(in, field, '|');) fields.push_back(field);
  ASSERT_EQ(fields.size(), 5u) << lines[0];
  EXPECT_EQ(fields[0], "travek_fixture::known_fn(int)");
  EXPECT_EQ(fields[1], "0x5");
  EXPECT_EQ(fields[2], fs::canonical("/proc/self/exe").string());
  EXPECT_EQ(fs::path(fields[3]).filename(), "ksym_load_test.cpp");
  const int line = std::stoi(fields[4]);
  // Which source line the code at offset 5 belongs to depends on how the function was compiled, so
  // the test accepts a line within the bracket.
  EXPECT_GE(line, travek_fixture::kKnownFnFirstLine);
  EXPECT_LE(line, travek_fixture::kKnownFnLastLine);
  EXPECT_EQ(lines[1], "UNKNOWN|0x0|UNKNOWN|UNKNOWN|0");
}

TEST_F(KsymLoadTest, KernelAddressResolvesThroughTheInstalledStandIn) {
  // Without privileges the kernel may show the addresses in kallsyms as zero, which would leave no
  // symbol to choose.
  TRAVEK_REQUIRE_ROOT();
  // The first kernel text symbol that is followed by another at least 0x11 bytes later.
  std::ifstream kallsyms("/proc/kallsyms");
  std::optional<std::pair<unsigned long, std::string>> previous;
  std::optional<std::pair<unsigned long, std::string>> chosen;
  for (std::string text; !chosen && std::getline(kallsyms, text);) {
    std::istringstream fields(text);
    std::string addr, type, name;
    fields >> addr >> type >> name;
    const unsigned long value = std::stoul(addr, nullptr, 16);
    // The probe asks for the symbol's address plus 0x10, which must still lie before the next
    // symbol. With a symbol at 0x1000, a next one at 0x1010 is rejected and one at 0x1011 is
    // accepted.
    if (previous && value > previous->first + 0x10) chosen = previous;
    previous.reset();
    // A tab precedes the module name in kallsyms, so this leaves out symbols of loadable modules.
    // The lower bound of 2^63 keeps to the upper half of the address space and drops zeroed
    // addresses.
    if ((type == "T" || type == "t") && text.find('\t') == std::string::npos && value >= (1UL << 63)) {
      previous = std::make_pair(value, name);
    }
  }
  ASSERT_TRUE(chosen) << "no usable kernel text symbol";
  const ProbeDir dir({{"libnomica.so", StageLibrary("libnomica.so")},
                      {"libevtrix.so", StageLibrary("libevtrix.so")}});
  const RunResult run = dir.Run({"resolve", std::to_string(::getpid()), Hex(chosen->first + 0x10)}, "/");
  ASSERT_EQ(run.exitCode, 0) << run.err;
  EXPECT_EQ(ResultLines(run.out), std::vector<std::string>{chosen->second + "|0x10|[kernel]|UNKNOWN|0"});
}

}  // namespace
