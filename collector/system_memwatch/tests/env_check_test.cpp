// Kernel checks over fixture files, and once over the real fixed paths with fixtures bound
// over them in a private mount namespace.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <cstdio>
#include <filesystem>

#include "memwatch/env_check.h"
#include "testing/fake_machine.h"
#include "testing/testing.h"

namespace fs = std::filesystem;
namespace tt = travek::testing;
using travek::memwatch::BccEnvCheck;
using travek::memwatch::BpfEnvCheck;
using travek::memwatch::CollectorChoice;
using travek::memwatch::EnvPaths;
using travek::memwatch::MemAllocType;

namespace {

// Writes the text as a real gzip file through zlib. The ASSERT macros return from this function
// only, so it has to stay void, and a failure here does not stop the calling test. Empty text
// passes as well: gzwrite returns 0, which equals the size, and the result is a valid archive with
// no content.
void WriteGz(const fs::path& path, const std::string& text) {
  gzFile file = gzopen(path.c_str(), "wb");
  ASSERT_NE(file, nullptr);
  ASSERT_EQ(gzwrite(file, text.data(), static_cast<unsigned>(text.size())), static_cast<int>(text.size()));
  // Closing flushes what zlib still buffers and writes the trailer, so a failed write may show up
  // only here.
  ASSERT_EQ(gzclose(file), Z_OK);
}

// Enough for BCC from 4.7 on. Before that the check wants CONFIG_HAVE_BPF_JIT in place of
// CONFIG_HAVE_EBPF_JIT, so on 4.4.0 this same text is refused.
const std::string kFullConfig =
    "# comment\nCONFIG_BPF=y\nCONFIG_BPF_SYSCALL=y\nCONFIG_BPF_JIT=y\nCONFIG_HAVE_EBPF_JIT=y\nCONFIG_BPF_EVENTS=y\n";

// A fixture tree standing in for the files the checks read.
struct Machine {
  tt::TempDir dir{"memwatch-env"};
  // Fields not named here keep their EnvPaths defaults; each test sets release, and where needed
  // pid_namespace or proc_self, on the returned copy. The last two strings are prefixes for the
  // release: with 5.10.0 the fixtures lie at config-5.10.0 and modules/5.10.0/build/include.
  EnvPaths paths() const {
    return {.dockerenv = dir / "dockerenv",
            .init_cgroup = dir / "cgroup",
            .os_release = dir / "os-release",
            .config_gz = dir / "config.gz",
            .boot_config_prefix = (dir / "config-").string(),
            .modules_dir = (dir / "modules").string() + "/"};
  }
  // Creates the directory and no header in it, which is all the "Success" rows need.
  void headers(const std::string& release) const { fs::create_directories(dir / "modules" / release / "build/include"); }
};

// The result is major and minor, or {-1, -1} for a release that is refused. 4.1 is the lowest one
// accepted, and text after the minor is ignored. "6" is refused for lack of a minor, whereas
// BpfEnvCheck reads it as 6.0.
TEST(KernelVersion, ReleaseTable) {
  const struct {
    std::string release;
    std::pair<int, int> version;
  } cases[] = {
      {"5.10.0-60.aarch64", {5, 10}}, {"4.4.0", {4, 4}},  {"4.12.14", {4, 12}}, {"4.1", {4, 1}},
      {"4.0.1", {-1, -1}},            {"3.10.0", {-1, -1}}, {"abc", {-1, -1}},  {"6", {-1, -1}},
      {"6.18.44-fc-v2633", {6, 18}},
  };
  for (const auto& c : cases) EXPECT_EQ(BccEnvCheck::get_kernel_version(c.release), c.version) << c.release;
}

TEST(BccEnvCheck, VerdictTable) {
  const std::string sles = "NAME=\"SLES\"\nVERSION=\"12-SP5\"\n";
  const struct {
    std::string name;
    std::string release;
    // No value means the file is not created, while "" creates a valid archive with nothing in it.
    // Both must lead to the boot file, and there is a row for each.
    std::optional<std::string> gz;    // /proc/config.gz content
    std::optional<std::string> boot;  // /boot/config-<release> content
    std::string os = "ID=debian\n";
    bool headers = true;
    std::string verdict;
  } cases[] = {
      {"all options, headers", "5.10.0-60.aarch64", kFullConfig, {}, "ID=debian\n", true, "Success"},
      {"older JIT key before 4.7", "4.4.0",
       "CONFIG_BPF=y\nCONFIG_BPF_SYSCALL=y\nCONFIG_BPF_JIT=y\nCONFIG_HAVE_BPF_JIT=y\nCONFIG_BPF_EVENTS=y\n", {},
       "ID=debian\n", true, "Success"},
      {"newer JIT key does not count before 4.7", "4.4.0", kFullConfig, {}, "ID=debian\n", true,
       std::string(BccEnvCheck::NOT_SUPPORT_EBPF)},
      {"SLES up to 4.12", "4.12.14", kFullConfig, {}, sles, true, std::string(BccEnvCheck::SLES_NOT_SUPPORT)},
      {"SLES after 4.12", "4.13.1", kFullConfig, {}, "PRETTY_NAME=\"SUSE Linux Enterprise Server 15\"\n", true,
       "Success"},
      {"too old", "4.0.1", kFullConfig, {}, "ID=debian\n", true, std::string(BccEnvCheck::VERSION_NOT_VALID)},
      {"not a number", "abc", kFullConfig, {}, "ID=debian\n", true, std::string(BccEnvCheck::VERSION_NOT_VALID)},
      {"not a number on SLES", "abc", kFullConfig, {}, sles, true, std::string(BccEnvCheck::SLES_NOT_SUPPORT)},
      {"JIT as module", "5.10.0", "CONFIG_BPF=y\nCONFIG_BPF_SYSCALL=y\nCONFIG_BPF_JIT=m\nCONFIG_HAVE_EBPF_JIT=y\nCONFIG_BPF_EVENTS=y\n",
       {}, "ID=debian\n", true, std::string(BccEnvCheck::NOT_SUPPORT_EBPF)},
      {"blanks and upper case", "5.10.0",
       " CONFIG_BPF = Y \nCONFIG_BPF_SYSCALL=y\nCONFIG_BPF_JIT=y\nCONFIG_HAVE_EBPF_JIT=y\nCONFIG_BPF_EVENTS=y\n", {},
       "ID=debian\n", true, "Success"},
      {"a key twice", "5.10.0", kFullConfig + "CONFIG_BPF=y\n", {}, "ID=debian\n", true,
       std::string(BccEnvCheck::NOT_SUPPORT_EBPF)},
      {"boot file when config.gz is missing", "5.10.0", {}, kFullConfig, "ID=debian\n", true, "Success"},
      {"boot file when config.gz is empty", "5.10.0", "", kFullConfig, "ID=debian\n", true, "Success"},
      {"no configuration", "5.10.0", {}, {}, "ID=debian\n", true, std::string(BccEnvCheck::GET_CONF_FAILED)},
      {"no headers", "5.10.0", kFullConfig, {}, "ID=debian\n", false, BccEnvCheck::KERNEL_FILE_MISS("5.10.0")},
  };
  // Every row gets a fresh Machine, so no file of an earlier row can answer for a missing one.
  for (const auto& c : cases) {
    Machine m;
    if (c.gz) WriteGz(m.dir / "config.gz", *c.gz);
    if (c.boot) tt::WriteFile(m.dir / ("config-" + c.release), *c.boot);
    tt::WriteFile(m.dir / "os-release", c.os);
    if (c.headers) m.headers(c.release);
    EnvPaths paths = m.paths();
    // The row's release replaces the running kernel's, so the verdict does not depend on the
    // machine the test runs on. It must be the same string used for the boot file name and the
    // headers directory above.
    paths.release = c.release;
    BccEnvCheck check(paths);
    // The verdict is read after the check has run, and the two must agree: true goes with
    // "Success" and false with any other text.
    EXPECT_EQ(check.check_env_support(), c.verdict == "Success") << c.name;
    EXPECT_EQ(check.verdict(), c.verdict) << c.name;
    // The key list is the object's: a second check gives the same verdict.
    EXPECT_EQ(check.check_env_support(), c.verdict == "Success") << c.name;
  }
  // The "no headers" row compares the message with this same function's output, so the wording
  // itself is pinned only here.
  EXPECT_EQ(BccEnvCheck::KERNEL_FILE_MISS("5.10.0"),
            "The kernel header file is missing. The standard path is /lib/modules/5.10.0/build/include");
}

// The link's target is a complete configuration and the headers exist, so the same content in a
// regular file would give "Success". With no boot file to fall back on, refusing the link leaves
// no configuration at all.
TEST(BccEnvCheck, LinkedConfigurationIsRefused) {
  Machine m;
  WriteGz(m.dir / "real.gz", kFullConfig);
  fs::create_symlink(m.dir / "real.gz", m.dir / "config.gz");
  m.headers("5.10.0");
  EnvPaths paths = m.paths();
  paths.release = "5.10.0";
  BccEnvCheck check(paths);
  // Only one stderr capture can be open at a time. The check inside it is an EXPECT, which does
  // not return, so the capture is closed even when it fails.
  testing::internal::CaptureStderr();
  EXPECT_FALSE(check.check_env_support());
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(check.verdict(), BccEnvCheck::GET_CONF_FAILED);
  EXPECT_NE(err.find((m.dir / "config.gz").string() + " is link"), std::string::npos) << err;
}

// Two conditions must hold: a release of at least 5.2, and a line beginning with
// CONFIG_DEBUG_INFO_BTF=y in either file. The 5.1.0 and 4.19.90 rows carry the right option and
// fail on version alone. Leading blanks, which the BCC check accepts, are refused here.
TEST(BpfEnvCheck, BtfTable) {
  const std::string btf = "CONFIG_BPF=y\nCONFIG_DEBUG_INFO_BTF=y\n";
  const struct {
    std::string release;
    std::optional<std::string> gz;
    std::optional<std::string> boot;
    bool supported;
  } cases[] = {
      {"5.10.0-60.aarch64", btf, {}, true},
      {"5.2", btf, {}, true},
      {"6", btf, {}, true},  // a missing minor counts as 0
      {"5.1.0", btf, {}, false},
      {"4.19.90", btf, {}, false},
      {"5.10.0", "CONFIG_BPF=y\n# CONFIG_DEBUG_INFO_BTF is not set\n", {}, false},
      {"5.10.0", "CONFIG_BPF=y\n", btf, true},  // the boot file when config.gz lacks it
      {"5.10.0", {}, btf, true},
      {"5.10.0", {}, {}, false},
      {"5.10.0", " CONFIG_DEBUG_INFO_BTF=y\n", {}, false},  // the line must start with it
      {"x.y", btf, {}, false},
  };
  for (const auto& c : cases) {
    Machine m;
    if (c.gz) WriteGz(m.dir / "config.gz", *c.gz);
    if (c.boot) tt::WriteFile(m.dir / ("config-" + c.release), *c.boot);
    EnvPaths paths = m.paths();
    paths.release = c.release;
    EXPECT_EQ(BpfEnvCheck(paths).check_btf_support(), c.supported) << c.release << " " << c.gz.value_or("-");
  }
}

TEST(BpfEnvCheck, CorruptConfigurationIsAnErrorAndFalse) {
  Machine m;
  // The length is given because the text holds a zero byte, where a plain C string would end. 12
  // is 4 leading bytes, 7 for "garbage" and the literal's own terminator.
  tt::WriteFile(m.dir / "config.gz", std::string("\x1f\x8b\x08\x00garbage", 12));
  EnvPaths paths = m.paths();
  paths.release = "5.10.0";
  testing::internal::CaptureStderr();
  EXPECT_FALSE(BpfEnvCheck(paths).check_btf_support());
  EXPECT_NE(testing::internal::GetCapturedStderr().find("Failed to read"), std::string::npos);
}

// Either marker is enough on its own. When neither file exists the answer is a plain false.
TEST(DockerEnv, MarkersTable) {
  const struct {
    bool dockerenv;
    std::optional<std::string> cgroup;
    bool inside;
  } cases[] = {
      {true, {}, true},
      {false, "12:pids:/docker/4f1e\n", true},
      {false, "0::/\n", false},
      {false, {}, false},
  };
  for (const auto& c : cases) {
    Machine m;
    // The file is empty, so its existence alone has to count.
    if (c.dockerenv) tt::WriteFile(m.dir / "dockerenv", "");
    if (c.cgroup) tt::WriteFile(m.dir / "cgroup", *c.cgroup);
    EXPECT_EQ(travek::memwatch::check_docker_env(m.paths()), c.inside) << c.cgroup.value_or("-");
  }
}

// Inside a pid namespace below the initial one the task needs kernel 5.7; in the initial one
// (or where the namespace cannot be told) any kernel that passes the other checks will do.
TEST(PidNamespaceEnv, KernelTable) {
  Machine m;
  tt::WriteFile(m.dir / "nested_ns", "");  // any inode but the initial namespace's
  const struct {
    const char* ns;
    const char* release;
    bool supported;
  } cases[] = {
      {"nested_ns", "5.7.0", true},   {"nested_ns", "6.18.1-amd64", true}, {"nested_ns", "5.6.19", false},
      {"nested_ns", "4.19.90", false}, {"nested_ns", "x.y", false},        {"missing", "4.19.90", true},
  };
  for (const auto& c : cases) {
    EnvPaths paths = m.paths();
    // "missing" is never created, so the namespace cannot be told, and even 4.19.90 passes.
    paths.pid_namespace = (m.dir / c.ns).string();
    paths.release = c.release;
    // The captured text is dropped; the capture only keeps the check's messages out of the test
    // output.
    testing::internal::CaptureStderr();
    EXPECT_EQ(travek::memwatch::check_pid_namespace_support(paths), c.supported) << c.ns << " " << c.release;
    testing::internal::GetCapturedStderr();
  }
  // This process's own namespace, told by the link's text: the initial pid namespace's inode
  // is fixed by the kernel.
  const bool nested = fs::read_symlink("/proc/self/ns/pid") != "pid:[4026531836]";
  // pid_namespace keeps its default here. 4.19.90 is below 5.7, so the answer turns on the
  // namespace alone: true in the initial one, false in a nested one.
  EnvPaths initial = m.paths();
  initial.release = "4.19.90";
  EXPECT_EQ(travek::memwatch::check_pid_namespace_support(initial), !nested);
}

// There /proc must be the namespace's own: /proc/self names this process by its pid.
TEST(PidNamespaceEnv, ProcOfTheNamespaceTable) {
  Machine m;
  tt::WriteFile(m.dir / "nested_ns", "");
  // Both links dangle. Like the real /proc/self, they carry a pid as their text, and that text is
  // what the check has to compare with this process.
  fs::create_symlink(std::to_string(getpid()), m.dir / "own_self");
  fs::create_symlink("1", m.dir / "parent_self");
  const struct {
    const char* ns;
    const char* self;
    bool usable;
  } cases[] = {
      {"nested_ns", "own_self", true}, {"nested_ns", "parent_self", false}, {"nested_ns", "missing", false},
      {"missing", "parent_self", true},
  };
  // A foreign or unreadable self link matters only in a nested namespace: with "missing" as the
  // namespace, parent_self is still usable.
  for (const auto& c : cases) {
    EnvPaths paths = m.paths();
    paths.pid_namespace = (m.dir / c.ns).string();
    paths.proc_self = (m.dir / c.self).string();
    EXPECT_EQ(travek::memwatch::check_pid_namespace_proc(paths), c.usable) << c.ns << " " << c.self;
  }
  EXPECT_TRUE(travek::memwatch::check_pid_namespace_proc());
}

TEST(CollectorChoice, ChosenOnceByTheBtfCheck) {
  tt::TempDir dir("memwatch-tools");
  fs::create_directories(dir / "real");
  tt::WriteFile(dir / "real/libbpf_memleak", "", 0755);
  // The tools directory is reached through a link, so the path expected below, under real/, shows
  // that links are resolved for a program that exists.
  fs::create_directory_symlink(dir / "real", dir / "tools");
  int asked = 0;
  bool btf = true;
  // The callback holds asked and btf by reference, so changing btf later would change its answer
  // if it were called again.
  CollectorChoice choice((dir / "tools").string(), [&] {
    ++asked;
    return btf;
  });
  const auto& program = choice.get_collect_type();
  EXPECT_EQ(program.type, MemAllocType::LIBBPF);
  EXPECT_EQ(program.name, "libbpf_memleak");
  EXPECT_EQ(program.path, fs::canonical(dir / "real/libbpf_memleak").string());
  // Had the second call asked again, the name would now be "leakwatch" and asked would be 2.
  btf = false;
  EXPECT_EQ(choice.get_collect_type().name, "libbpf_memleak");
  EXPECT_EQ(asked, 1);

  CollectorChoice bcc((dir / "tools").string(), [] { return false; });
  EXPECT_EQ(bcc.get_collect_type().type, MemAllocType::BCC);
  EXPECT_EQ(bcc.get_collect_type().name, "leakwatch");
  // A program that is not there keeps its joined path, so the run fails on starting it.
  EXPECT_EQ(bcc.get_collect_type().path, (dir / "tools/leakwatch").string());
}

// The real fixed paths: fixtures bound over /proc/config.gz (and /.dockerenv hidden) in a
// private mount namespace, where this machine's own answers (BTF, a container) turn.
TEST(RealFiles, FixturesOverTheFixedPaths) {
  TRAVEK_REQUIRE_ROOT();
  tt::TempDir dir("memwatch-env-real");
  // The options match kFullConfig except that CONFIG_BPF_JIT is m, so that value alone accounts
  // for the refusal.
  const std::string jitModule =
      "CONFIG_BPF=y\nCONFIG_BPF_SYSCALL=y\nCONFIG_BPF_JIT=m\nCONFIG_HAVE_EBPF_JIT=y\nCONFIG_BPF_EVENTS=y\n";
  WriteGz(dir / "jit_module.gz", jitModule);
  WriteGz(dir / "full.gz", kFullConfig);
  // Uses default-constructed checks, which read the fixed paths. The results come back as one
  // printed line, so its format has to match the strings built below.
  const auto body = [] {
    BccEnvCheck bcc;
    const bool supported = bcc.check_env_support();
    std::printf("bcc=%d verdict=%s btf=%d docker=%d\n", supported ? 1 : 0, bcc.verdict().c_str(),
                BpfEnvCheck().check_btf_support() ? 1 : 0, travek::memwatch::check_docker_env() ? 1 : 0);
    return 0;
  };
  const tt::RunResult jit = tt::RunInFakeMachine({.binds = {{dir / "jit_module.gz", "/proc/config.gz"}}}, body);
  EXPECT_EQ(jit.exitCode, 0) << jit.err;
  EXPECT_EQ(jit.out, "bcc=0 verdict=" + std::string(BccEnvCheck::NOT_SUPPORT_EBPF) + " btf=0 docker=" +
                         (fs::exists("/.dockerenv") ? "1" : "0") + "\n");

  const tt::RunResult full =
      tt::RunInFakeMachine({.dockerEnv = false, .binds = {{dir / "full.gz", "/proc/config.gz"}}}, body);
  EXPECT_EQ(full.exitCode, 0) << full.err;
  // BCC's verdict now rests on this machine's headers for the running release.
  const std::string release = *travek::memwatch::kernel_release({});
  // Worked out from the same directory the check looks for, so the test holds on machines with and
  // without kernel headers.
  const std::string verdict =
      fs::exists("/lib/modules/" + release + "/build/include") ? "Success" : BccEnvCheck::KERNEL_FILE_MISS(release);
  EXPECT_EQ(full.out, "bcc=" + std::string(verdict == "Success" ? "1" : "0") + " verdict=" + verdict +
                          " btf=0 docker=0\n");
}

}  // namespace
