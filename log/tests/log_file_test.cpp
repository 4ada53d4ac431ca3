// Writing log files: rotation at the size bound, archive pruning, modes, several processes.
#include "log_test_support.h"

#include <fcntl.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <spawn.h>
#include <stddef.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/inotify.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <functional>
#include <map>
#include <optional>
#include <regex>
#include <set>
#include <thread>

#include "testing/call_kill.h"
#include "testing/dir_watch.h"
#include "testing/fake_machine.h"
#include "testing/full_disk_lines.h"
#include "testing/numbered_lines.h"

extern char** environ;

namespace {

using namespace logtest;
using TravekLog::LogCfgInfo;
using travek::testing::ExpectRun;
using travek::testing::LineNumbers;
using travek::testing::NumberedLine;

LogCfgInfo Cfg(const fs::path& dir, const std::string& file, uint64_t size, uint8_t backups) {
  LogCfgInfo cfg;
  cfg.SetLogPath(dir.string());
  cfg.SetLogFile(file);
  cfg.SetLogFilePath((dir / file).string());
  cfg.SetLogSize(size);
  cfg.SetBackupCount(backups);
  return cfg;
}

// Restores the creation mask when a test ends.
struct Umask {
  mode_t old;
  explicit Umask(mode_t mask) : old(::umask(mask)) {}
  ~Umask() { ::umask(old); }
};

TEST(Rotation, HappensWithinOneHundredBytesOfTheSize) {
  SelfLog self;
  travek::testing::TempDir dir("log-file");
  LogCfgInfo cfg = Cfg(dir.path(), "plugin.log", 1000, 3);
  const std::string first(499, 'a');
  const std::string second = std::string(398, 'b') + "\n";  // 500 + 399 = 899 bytes
  TravekLog::LogString(cfg, first + "\n");
  TravekLog::LogString(cfg, second);
  EXPECT_EQ(fs::file_size(dir / "plugin.log"), 899u);
  EXPECT_TRUE(Archives(dir.path(), "plugin.log").empty());

  TravekLog::LogString(cfg, "c\n");  // 901 bytes: rotated
  EXPECT_FALSE(fs::exists(dir / "plugin.log"));
  std::vector<fs::path> archives = Archives(dir.path(), "plugin.log");
  ASSERT_EQ(archives.size(), 1u);
  EXPECT_TRUE(std::regex_match(archives[0].filename().string(), std::regex(R"(plugin\.log\.\d{14}\.bz2)")));
  EXPECT_EQ(Bzcat(archives[0]), first + "\n" + second + "c\n");
  TravekLog::LogString(cfg, "next\n");
  EXPECT_EQ(travek::testing::ReadFile(dir / "plugin.log"), "next\n");
}

TEST(Rotation, SameSecondRotationsShareOneArchive) {
  SelfLog self;
  travek::testing::TempDir dir("log-file");
  // logSize 0 rotates after every line; backupCount 1 keeps one archive.
  LogCfgInfo cfg = Cfg(dir.path(), "plugin.log", 0, 1);
  // Retried until three rotations fall within one second; a loaded or instrumented run may
  // need many tries.
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (std::chrono::steady_clock::now() < give_up) {
    for (const fs::path& old : Archives(dir.path(), "plugin.log")) {
      fs::remove(old);
    }
    std::string before = TravekLog::GetTimeStr(TravekLog::kTimeFmtCompact);
    TravekLog::LogString(cfg, "one\n");
    TravekLog::LogString(cfg, "two\n");
    TravekLog::LogString(cfg, "three\n");
    if (TravekLog::GetTimeStr(TravekLog::kTimeFmtCompact) != before) {
      continue;  // a second boundary fell between the rotations
    }
    std::vector<fs::path> archives = Archives(dir.path(), "plugin.log");
    ASSERT_EQ(archives.size(), 1u);
    EXPECT_EQ(Bzcat(archives[0]), "one\ntwo\nthree\n");
    EXPECT_FALSE(fs::exists(dir / "plugin.log"));
    return;
  }
  FAIL() << "no three rotations within one second";
}

TEST(Rotation, PrunesOneArchivePerRotation) {
  SelfLog self;
  struct PruneCase {
    uint8_t backupCount;
    int existing;
    size_t left;
  };
  const std::vector<PruneCase> cases = {
      {0, 0, 1}, {0, 1, 1}, {1, 1, 1}, {3, 2, 3}, {3, 3, 3}, {2, 10, 10},
  };
  for (const PruneCase& c : cases) {
    travek::testing::TempDir dir("log-file");
    std::vector<fs::path> old;
    for (int i = 0; i < c.existing; ++i) {
      old.push_back(dir / ("plugin.log.2020010100000" + std::to_string(i) + ".bz2"));
      travek::testing::WriteFile(old.back(), "old", 0600);
    }
    TravekLog::LogString(Cfg(dir.path(), "plugin.log", 0, c.backupCount), "line\n");
    std::vector<fs::path> archives = Archives(dir.path(), "plugin.log");
    EXPECT_EQ(archives.size(), c.left) << int(c.backupCount) << "/" << c.existing;
    if (c.existing > 0) {
      EXPECT_EQ(fs::exists(old.front()), c.existing < c.backupCount) << "the oldest goes when enough exist";
    }
    EXPECT_EQ(Bzcat(archives.back()), "line\n");
  }
}

// Rotated files that killed rotations left uncompressed count among the backups: the next
// rotation compresses those the backup count keeps, and removes those beyond it.
TEST(Rotation, LeftoversOfKilledRotationsCountAmongTheBackups) {
  SelfLog self;
  const auto name = [](int second) { return "plugin.log.2020010100000" + std::to_string(second); };
  struct Case {
    uint8_t backupCount;
    std::vector<int> archives;   // plugin.log.<time>.bz2 already there
    std::vector<int> leftovers;  // plugin.log.<time> left uncompressed
    std::vector<int> kept;       // the older generations left beside the new archive
  };
  const Case cases[] = {
      {2, {}, {1, 2, 3}, {3}},
      {3, {1, 2}, {3}, {2, 3}},
      {3, {2}, {1}, {1, 2}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(int(c.backupCount));
    travek::testing::TempDir dir("log-file");
    for (int second : c.archives) {
      travek::testing::WriteFile(dir / name(second), "archived " + std::to_string(second) + "\n", 0600);
      ASSERT_EQ(TravekLog::CompressFile((dir / name(second)).string()), 0);
    }
    for (int second : c.leftovers) {
      travek::testing::WriteFile(dir / name(second), "left " + std::to_string(second) + "\n", 0600);
    }
    TravekLog::LogString(Cfg(dir.path(), "plugin.log", 0, c.backupCount), "line\n");
    std::vector<fs::path> archives = Archives(dir.path(), "plugin.log");
    ASSERT_EQ(archives.size(), c.kept.size() + 1);
    for (std::size_t i = 0; i < c.kept.size(); ++i) {
      const int second = c.kept[i];
      EXPECT_EQ(archives[i].filename().string(), name(second) + ".bz2");
      const bool archived = std::find(c.archives.begin(), c.archives.end(), second) != c.archives.end();
      EXPECT_EQ(Bzcat(archives[i]), (archived ? "archived " : "left ") + std::to_string(second) + "\n");
    }
    EXPECT_EQ(Bzcat(archives.back()), "line\n");
    EXPECT_EQ(travek::testing::NamesIn(dir.path()).size(), archives.size()) << "a leftover stayed";
  }
}

TEST(Rotation, ArchiveNamesOfALog) {
  travek::testing::TempDir dir("log-file");
  for (const char* name : {"plugin.log.old.bz2", "plugin.log.bz2.bak", "plugin.log.20240506070809.bz2",
                           "other.log.20240506070809.bz2", "plugin.log", "plugin.logbz2"}) {
    travek::testing::WriteFile(dir / name, "", 0600);
  }
  std::vector<std::string> names;
  TravekLog::GetBzFileNames(dir.path().string(), "plugin.log", ".bz2", names);
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{(dir / "plugin.log.20240506070809.bz2").string(),
                                             (dir / "plugin.log.old.bz2").string()}));
}

TEST(Rotation, ModesUnderARestrictiveMask) {
  SelfLog self;
  struct ModeCase {
    std::string sub;
    mode_t mask;
    mode_t logMode;
    mode_t archiveMode;
  };
  const std::vector<ModeCase> cases = {
      {"plain", 077, 0600, 0600},
      {"module_log", 077, 0600, 0660},
      {"module_log", 0, 0660, 0660},
      {"plain", 0, 0600, 0600},
  };
  for (const ModeCase& c : cases) {
    travek::testing::TempDir dir("log-file");
    fs::create_directory(dir / c.sub);
    Umask mask(c.mask);
    LogCfgInfo cfg = Cfg(dir / c.sub, "plugin.log", 1 << 20, 3);
    TravekLog::LogString(cfg, "kept\n");
    EXPECT_EQ(ModeOf(dir / c.sub / "plugin.log"), c.logMode) << c.sub << " " << std::oct << c.mask;
    cfg.SetLogSize(0);
    TravekLog::LogString(cfg, "rotated\n");
    std::vector<fs::path> archives = Archives(dir / c.sub, "plugin.log");
    ASSERT_EQ(archives.size(), 1u);
    EXPECT_EQ(ModeOf(archives[0]), c.archiveMode) << c.sub << " " << std::oct << c.mask;
  }
}

TEST(Rotation, LostDirectoryAndLinkedLogFileDropTheLine) {
  SelfLog self;
  travek::testing::TempDir dir("log-file");
  fs::create_directory(dir / "gone");
  LogCfgInfo cfg = Cfg(dir / "gone", "plugin.log", 1 << 20, 3);
  fs::remove(dir / "gone");
  TravekLog::LogString(cfg, "lost\n");
  EXPECT_TRUE(self.Contains("Get absolute path failed: " + (dir / "gone").string() + "."));

  travek::testing::WriteFile(dir / "target", "", 0600);
  fs::create_symlink(dir / "target", dir / "plugin.log");
  TravekLog::LogString(Cfg(dir.path(), "plugin.log", 1 << 20, 3), "through a link\n");
  EXPECT_EQ(travek::testing::ReadFile(dir / "target"), "");
  EXPECT_TRUE(self.Contains("LogString: Open log file failed! logFile: " + (dir / "plugin.log").string()));
}

// Makes this process's renameat2 calls with flags fail with EINVAL, as on filesystems that
// know no rename flags (NFS, FUSE servers without them).
bool RefuseRenameFlags() {
  struct sock_filter code[] = {
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(struct seccomp_data, nr)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_renameat2, 0, 3),
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(struct seccomp_data, args[4])),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, 0, 1, 0),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | EINVAL),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
  };
  struct sock_fprog prog = {static_cast<unsigned short>(sizeof code / sizeof code[0]), code};
  return ::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0 && ::prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &prog) == 0;
}

TEST(Rotation, WorksWhereRenameTakesNoFlags) {
  SelfLog self;
  travek::testing::TempDir dir("log-file");
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // 1: no filter, 2: no rotation, 3: a left-over rotated file was replaced (one that
    // cannot be compressed: a directory stands where its archive is written).
    if (!RefuseRenameFlags()) {
      ::_exit(1);
    }
    LogCfgInfo cfg = Cfg(dir.path(), "plugin.log", 0, 3);
    TravekLog::LogString(cfg, "one\n");
    if (fs::exists(dir / "plugin.log") || Archives(dir.path(), "plugin.log").size() != 1) {
      ::_exit(2);
    }
    for (int attempt = 0; attempt < 5; ++attempt) {
      std::string stamp = TravekLog::GetTimeStr(TravekLog::kTimeFmtCompact);
      fs::path leftOver = dir / ("plugin.log." + stamp);
      travek::testing::WriteFile(leftOver, "left over\n", 0600);
      fs::create_directories(dir / ("plugin.log." + stamp + ".bz2.tmp/x"));
      TravekLog::LogString(cfg, "two\n");
      if (TravekLog::GetTimeStr(TravekLog::kTimeFmtCompact) != stamp) {
        fs::remove(leftOver);
        fs::remove_all(dir / ("plugin.log." + stamp + ".bz2.tmp"));
        fs::remove(dir / "plugin.log");
        continue;  // a second boundary fell in between
      }
      ::_exit(travek::testing::ReadFile(leftOver) == "left over\n" &&
                      travek::testing::ReadFile(dir / "plugin.log") == "two\n"
                  ? 0
                  : 3);
    }
    ::_exit(4);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status)) << status;
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

// Whether a name is that of a rotated log file before its compression: the log's name, "."
// and a 14-digit time stamp.
bool IsRotatedName(const std::string& name, const std::string& logFile) {
  return std::regex_match(name, std::regex(std::regex_replace(logFile, std::regex(R"(\.)"), R"(\.)") + R"(\.\d{14})"));
}

// The lines of every archive of a log in the order of their names (of their time stamps).
std::string ArchivedText(const fs::path& dir, const std::string& logFile) {
  std::string text;
  for (const fs::path& archive : Archives(dir, logFile)) text += Bzcat(archive);
  return text;
}

// In a file system of its own that fills up (16 pages) and later has room again: the line
// that fit only in part is cut away again, so the next line does not start behind it. A
// rotation on the full disk cannot compress the rotated file; the rotation after the disk
// has room again compresses it too.
TEST(Rotation, AFullDiskLeavesNoFragmentOfALineAndNoRotatedFileBehind) {
  TRAVEK_REQUIRE_ROOT();
  SelfLog self;
  travek::testing::TempDir dir("log-file");
  const fs::path disk = dir / "disk";
  fs::create_directory(disk);
  constexpr int kTried = 1000;  // 100 kB of lines for 64 KiB
  constexpr int kLater = 20;
  const auto result = travek::testing::RunInFakeMachine({}, [&] {
    if (!travek::testing::MountTmpfs(disk, 64 * 1024)) return 10;
    LogCfgInfo cfg = Cfg(disk, "plugin.log", 1 << 30, 255);
    int n = 0;
    for (; n < kTried; ++n) TravekLog::LogString(cfg, NumberedLine(n) + "\n");
    if (!travek::testing::ResizeTmpfs(disk, 4 * 1024 * 1024)) return 11;
    for (int i = 0; i < kLater; ++i) TravekLog::LogString(cfg, NumberedLine(n++) + "\n");
    fs::copy_file(disk / "plugin.log", dir / "kept.log");
    if (!travek::testing::FillFileSystem(disk / "filler")) return 12;
    cfg.SetLogSize(0);
    TravekLog::DumpLogFile(cfg);  // renamed, not compressed
    fs::create_directory(dir / "full");
    for (const std::string& name : travek::testing::NamesIn(disk)) {
      if (name != "filler") travek::testing::WriteFile(dir / "full" / name, "");
    }
    fs::remove(disk / "filler");
    TravekLog::LogString(cfg, NumberedLine(n++) + "\n");
    fs::copy(disk, dir / "after");
    return 0;
  });
  ASSERT_EQ(result.exitCode, 0) << result.err;
  travek::testing::ExpectFullDiskLines(travek::testing::ReadFile(dir / "kept.log"), kTried, kLater);

  const std::vector<std::string> full = travek::testing::NamesIn(dir / "full");
  ASSERT_EQ(full.size(), 1u) << "the rotation on the full disk left an archive or kept the log";
  EXPECT_TRUE(IsRotatedName(full[0], "plugin.log")) << full[0];
  for (const std::string& name : travek::testing::NamesIn(dir / "after")) {
    EXPECT_TRUE(name.ends_with(".bz2")) << "left behind: " << name;
  }
  std::vector<int> archived = LineNumbers(ArchivedText(dir / "after", "plugin.log"));
  const std::vector<int> all = LineNumbers(travek::testing::ReadFile(dir / "kept.log") + NumberedLine(kTried + kLater) + "\n");
  EXPECT_EQ(archived, all);
}

// A host killed in the middle of a rotation: right after it moved the log aside, or while
// it compresses it (a 2 MiB log takes bzip2 some 200 ms). The next rotation, by another
// process, leaves nothing of it behind but whole archives, and no line is lost or doubled.
TEST(Rotation, AHostKilledMidRotationLeavesNothingBehindTheNextRotation) {
  SelfLog self;
  struct KillCase {
    std::string when;
    uint32_t events;
    std::function<bool(const std::string&)> at;
  };
  const std::vector<KillCase> cases = {
      {"after the rename", IN_MOVED_TO, [](const std::string& name) { return IsRotatedName(name, "plugin.log"); }},
      {"while compressing", IN_MODIFY,
       [](const std::string& name) { return name.starts_with("plugin.log.") && name != "plugin.log"; }},
  };
  constexpr uint64_t kSize = 2 * 1024 * 1024;
  for (const KillCase& c : cases) {
    SCOPED_TRACE(c.when);
    travek::testing::TempDir dir("log-file");
    LogCfgInfo cfg = Cfg(dir.path(), "plugin.log", kSize, 255);
    std::string full;
    int next = 0;
    while (full.size() + 100 < kSize) full += NumberedLine(next++) + "\n";
    travek::testing::WriteFile(dir / "plugin.log", full, 0600);

    travek::testing::DirWatch watch(dir.path(), c.events);
    const pid_t host = ::fork();
    ASSERT_GE(host, 0);
    if (host == 0) {
      TravekLog::LogString(cfg, NumberedLine(next) + "\n");  // and rotates
      ::_exit(0);
    }
    const auto seen = watch.WaitFor([&](uint32_t, const std::string& name) { return c.at(name); },
                                    std::chrono::seconds(30));
    ::kill(host, SIGKILL);
    int status = 0;
    ASSERT_EQ(::waitpid(host, &status, 0), host);
    ASSERT_TRUE(seen) << "the rotation never came that far";
    ASSERT_TRUE(WIFSIGNALED(status)) << "the rotation ended before the kill";
    ++next;

    // Two more rotations, one line each.
    cfg.SetLogSize(0);
    for (int i = 0; i < 2; ++i) TravekLog::LogString(cfg, NumberedLine(next++) + "\n");
    for (const std::string& name : travek::testing::NamesIn(dir.path())) {
      EXPECT_TRUE(name.ends_with(".bz2")) << "left behind: " << name;
    }
    ExpectRun(LineNumbers(ArchivedText(dir.path(), "plugin.log")), 0, next - 1);
  }
}

// Every archive of a log in the directory passes bzip2 -t.
void ExpectArchivesWhole(const fs::path& dir, const std::string& logFile) {
  for (const fs::path& archive : Archives(dir, logFile)) {
    travek::testing::RunResult r = travek::testing::Run({"bzip2", "-t", archive.string()});
    EXPECT_EQ(r.exitCode, 0) << archive << ": " << r.err;
  }
}

// A writer killed right after any step of a rotation that moves, removes or cuts a file:
// the next writer's rotations leave every line once, in whole archives, and nothing else.
// The rotation finds as many archives as it keeps, so it prunes the oldest (empty) one.
TEST(Rotation, AWriterKilledAfterAnyStepOfARotationLeavesEveryLineOnce) {
  SelfLog self;
  const std::vector<std::string> steps = {
      "unlink",  // the oldest archive is pruned
      "rename",  // the log is moved aside
      "unlink",  // the moved log goes, its archive written and flushed as .bz2.tmp
      "rename",  // the archive takes its name
  };
  constexpr uint64_t kSize = 64 * 1024;
  constexpr uint8_t kBackups = 3;
  // After 0: not killed, the calls are only named.
  for (std::size_t after = 0; after <= steps.size(); ++after) {
    SCOPED_TRACE("killed after step " + std::to_string(after));
    travek::testing::TempDir dir("log-file");
    for (int i = 0; i < kBackups; ++i) {
      const fs::path old = dir / ("plugin.log.2020010100000" + std::to_string(i));
      travek::testing::WriteFile(old, "", 0600);
      ASSERT_EQ(TravekLog::CompressFile(old.string()), 0);
    }
    LogCfgInfo cfg = Cfg(dir.path(), "plugin.log", kSize, kBackups);
    std::string full;
    int next = 0;
    while (full.size() + 200 < kSize) full += NumberedLine(next++) + "\n";
    travek::testing::WriteFile(dir / "plugin.log", full, 0600);

    const travek::testing::TracedRun run = travek::testing::RunKilledAfterCall(
        [&] {
          TravekLog::LogString(cfg, NumberedLine(next) + "\n");  // and rotates
          return 0;
        },
        static_cast<int>(after));
    EXPECT_TRUE(travek::testing::EndedAsAsked(run, static_cast<int>(after), steps));
    ++next;

    // Another writer: two more rotations, one line each.
    cfg.SetLogSize(0);
    for (int i = 0; i < 2; ++i) TravekLog::LogString(cfg, NumberedLine(next++) + "\n");
    for (const std::string& name : travek::testing::NamesIn(dir.path())) {
      EXPECT_TRUE(name.ends_with(".bz2")) << "left behind: " << name;
    }
    ExpectArchivesWhole(dir.path(), "plugin.log");
    ExpectRun(LineNumbers(ArchivedText(dir.path(), "plugin.log")), 0, next - 1);
  }
}

// Runs `write` in a child, then `meanwhile` here, and waits at most 20 s for the child: true
// when it ended on its own, with exit status 0.
bool EndsInTime(const std::function<int()>& write, const std::function<void()>& meanwhile = [] {}) {
  const pid_t child = ::fork();
  if (child == 0) ::_exit(write());
  meanwhile();
  std::optional<travek::ExitStatus> status = travek::WaitExitFor(child, std::chrono::seconds(20));
  if (!status) {
    ::kill(child, SIGKILL);
    (void)travek::WaitExit(child);
    return false;
  }
  return status->Succeeded();
}

// A FIFO at the name of the log, or of the self-log (which the default configuration's log
// shares), with or without a reader that keeps it open: the writer neither waits on it nor
// writes into it, and says so, and goes on. More than a pipe holds is written.
TEST(Rotation, AFifoAtALogsNameIsRefusedAndNeverWaitedOn) {
  SelfLog self;
  struct Case {
    bool selfLog;
    bool reader;
  };
  for (const Case c : {Case{false, false}, Case{false, true}, Case{true, false}, Case{true, true}}) {
    SCOPED_TRACE(std::string(c.selfLog ? "the self-log" : "the log") + (c.reader ? " with a reader" : " without a reader"));
    travek::testing::TempDir dir("log-file");
    const fs::path fifo = c.selfLog ? self.Path() : dir / "plugin.log";
    std::error_code ec;
    fs::remove(fifo, ec);
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0) << std::strerror(errno);
    travek::UniqueFd reader;
    if (c.reader) reader.reset(::open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
    const fs::path out = dir / "stdout";
    const LogCfgInfo cfg = Cfg(dir.path(), "plugin.log", 1 << 20, 3);
    EXPECT_TRUE(EndsInTime([&] {
      const travek::UniqueFd stdoutFile(::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
      if (!stdoutFile || ::dup2(stdoutFile.get(), STDOUT_FILENO) < 0) return 1;
      for (int n = 0; n < 100; ++n) {
        const std::string line = NumberedLine(n) + std::string(900, 'w') + "\n";
        if (c.selfLog) {
          TravekLog::LogSelf("%s", line.c_str());
        } else {
          TravekLog::LogString(cfg, line);
        }
      }
      return 0;
    })) << "the writer hung";
    if (reader) {
      char byte = 0;
      EXPECT_LE(::read(reader.get(), &byte, 1), 0) << "lines went into the FIFO";
    }
    if (c.selfLog) {
      EXPECT_NE(travek::testing::ReadFile(out).find("LogSelf: Open log default file failed! logFile: " + fifo.string()),
                std::string::npos);
    } else {
      EXPECT_TRUE(self.Contains("LogString: Log file is not a regular file! logFile: " + fifo.string()));
    }
  }
}

// Another process holds the lock on the log file (exclusive or shared) and never lets go: a
// line waits for it a bounded time, then goes in as it is (a tail without a line feed is no
// killed writer's then), and nothing is rotated. When the holder has moved the file aside
// meanwhile, as a rotation that outlasts the wait does, the line goes into the new file.
TEST(Rotation, ALockHeldForEverOnTheLogSlowsTheWriterButNeverStopsIt) {
  SelfLog self;
  struct Case {
    int kind;
    bool movedAside;
  };
  for (const Case c : {Case{LOCK_EX, false}, Case{LOCK_SH, false}, Case{LOCK_EX, true}}) {
    SCOPED_TRACE(std::string(c.kind == LOCK_EX ? "exclusive" : "shared") + (c.movedAside ? ", moved aside" : ""));
    travek::testing::TempDir dir("log-file");
    const fs::path log = dir / "plugin.log";
    const std::string before = NumberedLine(0) + "\n" + "a tail";
    travek::testing::WriteFile(log, before, 0600);
    const travek::UniqueFd holder(::open(log.c_str(), O_RDONLY | O_CLOEXEC));
    ASSERT_EQ(::flock(holder.get(), c.kind), 0);
    // Due for a rotation, unless moved aside.
    const LogCfgInfo cfg = Cfg(dir.path(), "plugin.log", c.movedAside ? 1 << 20 : 0, 3);
    EXPECT_TRUE(EndsInTime(
        [&] {
          TravekLog::LogString(cfg, NumberedLine(1) + "\n");
          return 0;
        },
        [&] {
          if (!c.movedAside) return;
          std::this_thread::sleep_for(std::chrono::milliseconds(500));  // the writer waits for the lock
          fs::rename(log, dir / "moved");
        }))
        << "the writer hung";
    if (c.movedAside) {
      EXPECT_EQ(travek::testing::ReadFile(dir / "moved"), before);
      EXPECT_EQ(travek::testing::ReadFile(log), NumberedLine(1) + "\n");
    } else {
      EXPECT_EQ(travek::testing::ReadFile(log), before + NumberedLine(1) + "\n");
      EXPECT_TRUE(Archives(dir.path(), "plugin.log").empty()) << "rotated without the lock";
    }
  }
}

// A writer that gave up waiting for the lock and found the log at its name, held as it
// appends; meanwhile another writer rotates the log: moves it aside and compresses it, held
// as it flushes the archive. The late line lands in the moved file after the archive read it
// through: the rotation puts it into the new log, and nothing else is left behind.
TEST(Rotation, ALineAppendedWithoutTheLockToAFileBeingRotatedIsKept) {
  SelfLog self;
  travek::testing::TempDir dir("log-file");
  const fs::path log = dir / "plugin.log";
  constexpr uint64_t kSize = 64 * 1024;
  std::string full;
  int next = 0;
  while (full.size() + 200 < kSize) full += NumberedLine(next++) + "\n";
  travek::testing::WriteFile(log, full, 0600);
  const int own = next++;  // the rotating writer's, due for the rotation
  const int late = next++;
  const LogCfgInfo cfg = Cfg(dir.path(), "plugin.log", kSize, 3);
  const auto writer = [&cfg](int n) {
    return [&cfg, n] {
      TravekLog::LogString(cfg, NumberedLine(n) + "\n");
      return 0;
    };
  };
  const travek::UniqueFd holder(::open(log.c_str(), O_RDONLY | O_CLOEXEC));
  ASSERT_EQ(::flock(holder.get(), LOCK_EX), 0);
  travek::testing::HeldAtCall waiting(writer(late), {SYS_write}, 1);
  ASSERT_TRUE(waiting.held()) << "the writer ended before it appended";
  // Unlocked outright: the writer inherited the descriptor, so closing it would keep the lock.
  ASSERT_EQ(::flock(holder.get(), LOCK_UN), 0);
  travek::testing::HeldAtCall rotation(writer(own), {SYS_fsync}, 1);
  ASSERT_TRUE(rotation.held()) << "the rotation ended before it flushed the archive";
  std::optional<travek::ExitStatus> status = waiting.Release();
  ASSERT_TRUE(status && status->Succeeded());
  status = rotation.Release();
  ASSERT_TRUE(status && status->Succeeded());
  const std::vector<fs::path> archives = Archives(dir.path(), "plugin.log");
  ASSERT_EQ(archives.size(), 1u);
  EXPECT_EQ(travek::testing::NamesIn(dir.path()),
            (std::vector<std::string>{"plugin.log", archives[0].filename().string()}));
  EXPECT_TRUE(Bzcat(archives[0]) == full + NumberedLine(own) + "\n") << "the archive is not the file it moved aside";
  EXPECT_EQ(LineNumbers(ReadOr(log)), std::vector<int>{late});
}

pid_t SpawnWriter(const std::vector<std::string>& args) {
  std::vector<char*> argv;
  for (const std::string& arg : args) {
    argv.push_back(const_cast<char*>(arg.c_str()));
  }
  argv.push_back(nullptr);
  pid_t pid = -1;
  EXPECT_EQ(::posix_spawnp(&pid, argv[0], nullptr, nullptr, argv.data(), environ), 0);
  return pid;
}

// The configuration of "shared.log" in `dir`/logs for the writer processes, one "%pid" header.
CfgFields SharedLogFields(const travek::testing::TempDir& dir, uint64_t logSize, uint64_t backupCount) {
  fs::create_directory(dir / "logs");
  CfgFields fields;
  fields.logPath = (dir / "logs").string();
  fields.logFile = "shared.log";
  fields.logLevel = "INFO";
  fields.logSize = logSize;
  fields.backupCount = backupCount;
  fields.logHeaderFormat = "%pid";
  return fields;
}

// Runs one log_test_writer per configuration of `cfgs` (its process number its place there)
// at once, each behind the words of `prefix` when given, and waits for all of them to
// succeed.
void RunWriters(const std::vector<fs::path>& cfgs, int threads, int lines, const std::vector<std::string>& more = {},
                const std::vector<std::string>& prefix = {}) {
  std::vector<pid_t> pids;
  for (std::size_t p = 0; p < cfgs.size(); ++p) {
    std::vector<std::string> argv = prefix;
    for (const std::string& arg : {std::string(LOG_TEST_WRITER), cfgs[p].string(), std::to_string(p),
                                   std::to_string(threads), std::to_string(lines)}) {
      argv.push_back(arg);
    }
    argv.insert(argv.end(), more.begin(), more.end());
    pids.push_back(SpawnWriter(argv));
  }
  for (pid_t pid : pids) {
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  }
}

// Two configurations that name one log file keep their writers apart only through the lock
// on the log file itself: no line of one is taken for a killed writer's tail by the other
// and cut away. Long lines, so that many writes cross the page cache's pages.
TEST(Rotation, WritersOfTwoConfigurationsOfOneLogLoseNoLine) {
  SelfLog self;
  travek::testing::TempDir dir("log-file");
  const CfgFields fields = SharedLogFields(dir, 1 << 30, 3);
  WriteCfg(dir / "a.json", fields);
  WriteCfg(dir / "b.json", fields);
  constexpr int kThreads = 2;
  const int kLines = kSanitized ? 500 : 2000;
  const std::vector<fs::path> cfgs = {dir / "a.json", dir / "b.json", dir / "a.json", dir / "b.json"};
  RunWriters(cfgs, kThreads, kLines, {"1500"});
  std::set<std::string> seen;
  const std::regex whole(R"(\[ProcessID:\d+\] (p\d t\d n\d+) z{1500} end)");
  for (const std::string& line : Lines(ReadOr(dir / "logs" / "shared.log"))) {
    std::smatch m;
    ASSERT_TRUE(std::regex_match(line, m, whole)) << line.substr(0, 200);
    EXPECT_TRUE(seen.insert(m[1]).second) << m[1];
  }
  EXPECT_EQ(seen.size(), cfgs.size() * kThreads * kLines);
}

// Writers that share no configuration lock, rotating the log every 50,000 bytes: those of
// two configurations that name one log, and those of one configuration that they may only
// read (so they hold no descriptor to lock it: root without the capability to override file
// modes, on a file of mode 0444). They exclude each other by the lock on the log file alone:
// every line is in the log or an archive once, and every archive is whole.
TEST(Rotation, WritersWithoutACommonConfigurationLockLoseNoLineAndBreakNoArchive) {
  SelfLog self;
  struct Case {
    const char* what;
    bool readOnly;
    int processes;
    int threads;
    int lines;
    int width;
  };
  const Case cases[] = {
      {"two configurations of one log", false, 4, 2, kSanitized ? 200 : 800, 1000},
      {"a configuration the writers may only read", true, 8, 2, kSanitized ? 200 : 800, 40},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    travek::testing::TempDir dir("log-file");
    WriteCfg(dir / "a.json", SharedLogFields(dir, 50000, 255));
    std::vector<fs::path> cfgs;
    std::vector<std::string> prefix;
    if (c.readOnly) {
      ASSERT_EQ(::chmod((dir / "a.json").c_str(), 0444), 0);
      if (travek::testing::IsRoot()) prefix = {"setpriv", "--bounding-set=-dac_override", "--"};
      cfgs.assign(static_cast<std::size_t>(c.processes), dir / "a.json");
    } else {
      fs::copy_file(dir / "a.json", dir / "b.json");
      for (int p = 0; p < c.processes; ++p) cfgs.push_back(dir / (p % 2 == 0 ? "a.json" : "b.json"));
    }
    RunWriters(cfgs, c.threads, c.lines, {std::to_string(c.width)}, prefix);
    if (c.readOnly) {
      EXPECT_TRUE(self.Contains("Init: Set lock file failed! cfgFile: " + (dir / "a.json").string()))
          << "the writers held the configuration's lock";
    }
    ExpectArchivesWhole(dir / "logs", "shared.log");
    std::string all = ReadOr(dir / "logs" / "shared.log") + ArchivedText(dir / "logs", "shared.log");
    std::map<std::string, int> seen;
    const std::regex whole(R"(\[ProcessID:\d+\] (p\d t\d n\d+) z{)" + std::to_string(c.width) + "} end");
    for (const std::string& line : Lines(all)) {
      std::smatch m;
      ASSERT_TRUE(std::regex_match(line, m, whole)) << line.substr(0, 200);
      ++seen[m[1]];
    }
    EXPECT_EQ(seen.size(), static_cast<std::size_t>(c.processes * c.threads * c.lines)) << "lines lost";
    int repeated = 0;
    for (const auto& [key, count] : seen) repeated += count != 1;
    EXPECT_EQ(repeated, 0) << "lines written twice";
    EXPECT_FALSE(Archives(dir / "logs", "shared.log").empty()) << "never rotated";
  }
}

TEST(Rotation, ProcessesAndThreadsShareOneConfiguration) {
  SelfLog self;
  travek::testing::TempDir dir("log-file");
  WriteCfg(dir / "cfg.json", SharedLogFields(dir, 3000, 255));
  constexpr int kProcesses = 4;
  constexpr int kThreads = 4;
  const int kLines = kSanitized ? 100 : 300;
  RunWriters(std::vector<fs::path>(kProcesses, dir / "cfg.json"), kThreads, kLines);

  std::string all = ReadOr(dir / "logs" / "shared.log");
  std::vector<fs::path> archives = Archives(dir / "logs", "shared.log");
  EXPECT_FALSE(archives.empty());
  for (const fs::path& archive : archives) {
    all += Bzcat(archive);
  }
  std::map<std::string, int> seen;
  std::regex whole(R"(\[ProcessID:\d+\] (p\d t\d n\d+) z{40} end)");
  for (const std::string& line : Lines(all)) {
    std::smatch m;
    ASSERT_TRUE(std::regex_match(line, m, whole)) << line;
    ++seen[m[1]];
  }
  EXPECT_EQ(seen.size(), static_cast<size_t>(kProcesses * kThreads * kLines));
  for (const auto& [key, count] : seen) {
    EXPECT_EQ(count, 1) << key;
  }
  for (const auto& entry : fs::directory_iterator(dir / "logs")) {
    std::string name = entry.path().filename();
    EXPECT_TRUE(name == "shared.log" || entry.path().extension() == ".bz2") << "left behind: " << name;
  }
}

}  // namespace
