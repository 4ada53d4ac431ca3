// The rotating file logger: line layout, rotation into ZIP backups, reopening, modes, and
// processes that share one file.
#include "support/file_logger.h"
#include "support/logger_facade.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <set>
#include <thread>

#include "common/posix.h"
#include "lines.h"
#include "testing/call_kill.h"
#include "testing/dir_watch.h"
#include "testing/fake_machine.h"
#include "testing/full_disk_lines.h"
#include "testing/numbered_lines.h"
#include "testing/testing.h"

namespace {

namespace fs = std::filesystem;
using travek::support::LogLevel;
using travek::support::file_log::init_log;
using travek::support::file_log::LogHandler;
using travek::support::file_log::LogHandlerOptions;
using travek::support::file_log::LogInitError;
using travek::testing::ReadFile;
using support_test::Lines;
using travek::testing::TempDir;
using travek::testing::ExpectRun;
using travek::testing::LineNumbers;
using travek::testing::NumberedLine;
using travek::support::path_util::InstallLayout;

// The members of a ZIP archive as unzip lists them.
std::vector<std::string> Members(const fs::path& zip) {
  const auto listing = travek::testing::Run({"unzip", "-Z1", zip.string()});
  EXPECT_EQ(listing.exitCode, 0) << listing.err;
  return Lines(listing.out);
}

std::string Unzipped(const fs::path& zip, const std::string& member) {
  const auto content = travek::testing::Run({"unzip", "-p", zip.string(), member});
  EXPECT_EQ(content.exitCode, 0) << content.err;
  return content.out;
}

mode_t ModeOf(const fs::path& path) {
  struct stat st {};
  EXPECT_EQ(lstat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

struct Umask {
  mode_t old;
  explicit Umask(mode_t mask) : old(::umask(mask)) {}
  ~Umask() { ::umask(old); }
};

TEST(FileLogger, NamesLayoutLevelAndModes) {
  TempDir tmp;
  const Umask open_mask(0);  // modes come from the creation, not from the mask
  const fs::path dir = tmp / "collector/log";
  const auto logger = init_log("memwatch.log", dir.string(), "", LogLevel::INFO);
  EXPECT_EQ(logger->name(), "memwatch");
  EXPECT_EQ(init_log("memwatch.log", dir.string(), "usage")->name(), "memwatch-usage");
  logger->debug("below the level");
  const int line = __LINE__ + 1;
  logger->info("%d stacks of %s", 3, "pid 7");
  logger->error("Password=%s", "x");
  EXPECT_EQ(ModeOf(dir), 0700u);
  EXPECT_EQ(ModeOf(tmp / "collector"), 0700u);
  EXPECT_EQ(ModeOf(dir / "memwatch.log"), 0600u);

  const std::vector<std::string> lines = Lines(ReadFile(dir / "memwatch.log"));
  ASSERT_EQ(lines.size(), 2u);
  const std::string ids = std::to_string(getpid()) + ":" + std::to_string(gettid());
  const std::string head = R"(\d{4}-\d\d-\d\d  \d\d:\d\d:\d\d (Mon|Tue|Wed|Thu|Fri|Sat|Sun)\|)" + ids;
  EXPECT_TRUE(std::regex_match(
      lines[0], std::regex(head + R"(\|file_logger_test\.cpp:)" + std::to_string(line) + R"(\|TestBody\|INFO\|3 stacks of pid 7)")))
      << lines[0];
  EXPECT_TRUE(std::regex_match(lines[1], std::regex(head + R"(\|file_logger_test\.cpp:\d+\|TestBody\|ERROR\|)")))
      << lines[1];
  // The default level is WARNING.
  const auto quiet = init_log("quiet.log", dir.string());
  quiet->info("not written");
  quiet->warning("written");
  EXPECT_EQ(Lines(ReadFile(dir / "quiet.log")).size(), 1u);
}

TEST(FileLogger, ASecondInitReplacesTheFileOutput) {
  TempDir tmp;
  const auto first = init_log("replace.log", (tmp / "a").string(), "", LogLevel::INFO);
  const auto second = init_log("replace.log", (tmp / "b").string(), "", LogLevel::INFO);
  EXPECT_EQ(first, second);
  first->info("once");
  EXPECT_EQ(ReadFile(tmp / "a/replace.log"), "");
  EXPECT_EQ(Lines(ReadFile(tmp / "b/replace.log")).size(), 1u);
}

TEST(FileLogger, InitFailuresRaiseOneError) {
  TempDir tmp;
  travek::testing::WriteFile(tmp / "file", "x");
  fs::create_directory(tmp / "dir");
  fs::create_directory(tmp / "dir/taken.log");
  fs::create_symlink(tmp / "elsewhere.log", tmp / "dir/link.log");
  EXPECT_THROW(init_log("memwatch.log", (tmp / "file").string()), LogInitError);
  EXPECT_THROW(init_log("memwatch.log", (tmp / "file/sub").string()), LogInitError);
  EXPECT_THROW(init_log("taken.log", (tmp / "dir").string()), LogInitError);
  EXPECT_THROW(init_log("link.log", (tmp / "dir").string()), LogInitError);
  EXPECT_FALSE(fs::exists(tmp / "elsewhere.log"));
}

TEST(FileLogger, RotatesAtTheBoundaryIntoTwoZipBackups) {
  TempDir tmp;
  const fs::path file = tmp / "collection.log";
  LogHandler output(file.string(), LogHandlerOptions{.max_bytes = 100});
  const std::string first(49, 'a');   // 50 bytes with its line feed
  const std::string second(48, 'b');  // 49 more: 99 bytes, one short of the size
  output.emit(first);
  output.emit(second);
  EXPECT_EQ(fs::file_size(file), 99u);
  EXPECT_FALSE(fs::exists(tmp / "collection.log.1.zip"));
  output.emit("");  // one byte would make exactly 100: rotated before it is written
  EXPECT_EQ(ReadFile(file), "\n");
  EXPECT_EQ(Members(tmp / "collection.log.1.zip"), std::vector<std::string>{"collection.log"});
  EXPECT_EQ(Unzipped(tmp / "collection.log.1.zip", "collection.log"), first + "\n" + second + "\n");
  EXPECT_NE(travek::testing::Run({"unzip", "-v", (tmp / "collection.log.1.zip").string()}).out.find("Defl:"), std::string::npos);

  const std::string third(98, 'd');  // 1 + 99 bytes: rotated again
  output.emit(third);
  EXPECT_EQ(ReadFile(file), third + "\n");
  output.emit("e");  // and again: the newest backup is number 1
  EXPECT_EQ(ReadFile(file), "e\n");
  EXPECT_EQ(Unzipped(tmp / "collection.log.1.zip", "collection.log"), third + "\n");
  EXPECT_EQ(Unzipped(tmp / "collection.log.2.zip", "collection.log"), "\n");
  EXPECT_EQ(Members(tmp / "collection.log.2.zip"), std::vector<std::string>{"collection.log"});
  for (const char* name : {"collection.log", "collection.log.1.zip", "collection.log.2.zip"}) {
    EXPECT_EQ(ModeOf(tmp / name), 0600u) << name;
  }
  EXPECT_EQ(std::distance(fs::directory_iterator(tmp.path()), fs::directory_iterator()), 3);
}

bool ZipIsWhole(const fs::path& zip) { return travek::testing::Run({"unzip", "-tqq", zip.string()}).exitCode == 0; }

// Emits numbered lines until the file is as full as it gets before the next line rotates it.
void FillUpToTheRotation(LogHandler& output, const fs::path& file, std::uint64_t max_bytes, int& next) {
  while (fs::file_size(file) + travek::testing::kNumberedLineLength + 1 < max_bytes) output.emit(NumberedLine(next++));
}

// A writer killed while it writes the new backup (the zip of 1 MiB takes some 40 ms): the
// older backups stay whole, and later rotations keep every line of the generations the
// backups hold.
TEST(FileLogger, AWriterKilledWhileItWritesTheNewBackupCostsNoBackup) {
  TempDir tmp;
  const fs::path file = tmp / "collection.log";
  const fs::path backup1 = tmp / "collection.log.1.zip";
  const fs::path backup2 = tmp / "collection.log.2.zip";
  const LogHandlerOptions options{.max_bytes = 1024 * 1024};
  LogHandler output(file.string(), options);
  int next = 0;
  while (output.rotation_attempts() < 2) output.emit(NumberedLine(next++));
  FillUpToTheRotation(output, file, options.max_bytes, next);
  const std::string full = ReadFile(file);
  const std::string older = ReadFile(backup2);
  const std::string newer = ReadFile(backup1);

  travek::testing::DirWatch watch(tmp.path(), IN_MODIFY);
  const pid_t writer = fork();
  ASSERT_GE(writer, 0);
  if (writer == 0) {
    LogHandler own(file.string(), options);
    own.emit(NumberedLine(next));
    _exit(0);
  }
  const auto written = watch.WaitFor([](std::uint32_t, const std::string& name) { return name != "collection.log"; },
                                     std::chrono::seconds(30));
  kill(writer, SIGKILL);
  const std::optional<travek::ExitStatus> status = travek::WaitExit(writer);
  ASSERT_TRUE(written) << "no backup was written";
  ASSERT_TRUE(status && !status->exited && status->signal == SIGKILL) << "the rotation ended before the kill";
  ASSERT_EQ(ReadFile(file), full) << "the kill came after the file was emptied";
  EXPECT_TRUE(ReadFile(backup2) == older) << "the older backup changed";
  EXPECT_TRUE(ReadFile(backup1) == newer) << "the newer backup changed";
  EXPECT_TRUE(ZipIsWhole(backup1));

  // Two more rotations, by another process than the killed one.
  while (output.rotation_attempts() < 4) output.emit(NumberedLine(next++));
  EXPECT_EQ(travek::testing::NamesIn(tmp.path()),
            (std::vector<std::string>{"collection.log", "collection.log.1.zip", "collection.log.2.zip"}));
  EXPECT_TRUE(ZipIsWhole(backup1));
  EXPECT_TRUE(ZipIsWhole(backup2));
  const std::vector<int> numbers =
      LineNumbers(Unzipped(backup2, "collection.log") + Unzipped(backup1, "collection.log") + ReadFile(file));
  // The newest lines without a gap; what is older than the two backups is gone.
  ExpectRun(numbers, LineNumbers(full).front(), next - 1);
}

// A writer killed right after any step of a rotation that moves, removes or cuts a file:
// once another process has rotated the file again, every line since the killed rotation's
// is in one place only (the older backup or the file itself), in whole backups.
TEST(FileLogger, AWriterKilledAfterAnyStepOfARotationLeavesEveryLineOnce) {
  const std::vector<std::string> steps = {
      "ftruncate",  // the file is emptied, its lines written and flushed in F.1.zip.tmp
      "rename",     // the newer backup becomes the older one
      "rename",     // the new backup takes its name
  };
  const LogHandlerOptions options{.max_bytes = 64 * 1024};
  // After 0: not killed, the calls are only named.
  for (std::size_t after = 0; after <= steps.size(); ++after) {
    SCOPED_TRACE("killed after step " + std::to_string(after));
    TempDir tmp;
    const fs::path file = tmp / "collection.log";
    LogHandler output(file.string(), options);
    int next = 0;
    while (output.rotation_attempts() < 1) output.emit(NumberedLine(next++));
    FillUpToTheRotation(output, file, options.max_bytes, next);
    const int rotatedFirst = LineNumbers(ReadFile(file)).front();

    const travek::testing::TracedRun run = travek::testing::RunKilledAfterCall(
        [&] {
          LogHandler own(file.string(), options);
          own.emit(NumberedLine(next));  // rotates first
          return 0;
        },
        static_cast<int>(after));
    EXPECT_TRUE(travek::testing::EndedAsAsked(run, static_cast<int>(after), steps));
    if (after == 0) ++next;  // a killed writer's line never came

    // One more rotation, by another process than the killed one.
    const unsigned rotations = output.rotation_attempts();
    while (output.rotation_attempts() == rotations) output.emit(NumberedLine(next++));
    output.emit(NumberedLine(next++));
    EXPECT_EQ(travek::testing::NamesIn(tmp.path()),
              (std::vector<std::string>{"collection.log", "collection.log.1.zip", "collection.log.2.zip"}));
    EXPECT_TRUE(ZipIsWhole(tmp / "collection.log.1.zip"));
    EXPECT_TRUE(ZipIsWhole(tmp / "collection.log.2.zip"));
    const std::vector<int> numbers = LineNumbers(Unzipped(tmp / "collection.log.2.zip", "collection.log") +
                                                 Unzipped(tmp / "collection.log.1.zip", "collection.log") + ReadFile(file));
    ASSERT_FALSE(numbers.empty());
    EXPECT_LE(numbers.front(), rotatedFirst) << "lines of the killed rotation are gone";
    ExpectRun(numbers, numbers.front(), next - 1);
  }
}

// Runs `write` in a child with its standard error going to `err`, and waits at most 20 s for
// it: true when it ended on its own, with exit status 0.
bool EndsInTime(const fs::path& err, const std::function<int()>& write) {
  const pid_t child = fork();
  if (child == 0) {
    const int fd = open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    _exit(fd >= 0 && dup2(fd, STDERR_FILENO) >= 0 ? write() : 1);
  }
  const std::optional<travek::ExitStatus> status = travek::WaitExitFor(child, std::chrono::seconds(20));
  if (!status) {
    kill(child, SIGKILL);
    (void)travek::WaitExit(child);
    return false;
  }
  return status->Succeeded();
}

// A FIFO at the log's name, with or without a reader that keeps it open: the writer neither
// waits on it nor writes into it, and says so once, and goes on. More than a pipe holds is
// written.
TEST(FileLogger, AFifoAtTheLogsNameIsRefusedAndNeverWaitedOn) {
  for (const bool reader : {false, true}) {
    SCOPED_TRACE(reader ? "with a reader" : "without a reader");
    TempDir tmp;
    const fs::path fifo = tmp / "collection.log";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0) << strerror(errno);
    travek::UniqueFd open_end;
    if (reader) open_end.reset(open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
    EXPECT_TRUE(EndsInTime(tmp / "err", [&] {
      const auto logger = init_log("collection.log", tmp.path().string(), "", LogLevel::INFO);
      for (int n = 0; n < 100; ++n) logger->info("%s%s", NumberedLine(n), std::string(900, 'w'));
      return 0;
    })) << "the writer hung";
    if (open_end) {
      char byte = 0;
      EXPECT_LE(read(open_end.get(), &byte, 1), 0) << "lines went into the FIFO";
    }
    EXPECT_EQ(ReadFile(tmp / "err"), "The log file " + fifo.string() + " is not a regular file: its lines are dropped.\n");
  }
}

// Another process holds the lock on the log file (exclusive or shared) and never lets go: a
// line waits for it a bounded time, then goes in as it is (a tail without a line feed is no
// killed writer's then), and nothing is rotated.
TEST(FileLogger, ALockHeldForEverOnTheFileSlowsTheWriterButNeverStopsIt) {
  for (const int kind : {LOCK_EX, LOCK_SH}) {
    SCOPED_TRACE(kind == LOCK_EX ? "exclusive" : "shared");
    TempDir tmp;
    const fs::path file = tmp / "collection.log";
    const std::string before = NumberedLine(0) + "\n" + "a tail";
    travek::testing::WriteFile(file, before, 0600);
    const travek::UniqueFd holder(open(file.c_str(), O_RDONLY | O_CLOEXEC));
    ASSERT_EQ(flock(holder.get(), kind), 0);
    EXPECT_TRUE(EndsInTime(tmp / "err", [&] {
      LogHandler own(file.string(), LogHandlerOptions{.max_bytes = 10});  // due for a rotation
      own.emit(NumberedLine(1));
      return 0;
    })) << "the writer hung";
    EXPECT_EQ(ReadFile(file), before + NumberedLine(1) + "\n");
    EXPECT_FALSE(fs::exists(tmp / "collection.log.1.zip")) << "rotated without the lock";
  }
}

// A writer that gives up waiting for the lock appends its line while a rotation that holds
// the lock writes the new backup or flushes it (held there; on a loaded disk either can
// outlast the wait). The rotation keeps that line in the emptied file, before the line it
// rotated for, and the backup holds what the file held when it came.
TEST(FileLogger, ALineAppendedWithoutTheLockDuringARotationIsKept) {
  const struct {
    const char* step;
    long call;
  } cases[] = {{"writing the new backup", SYS_write}, {"flushing the new backup", SYS_fsync}};
  const LogHandlerOptions options{.max_bytes = 64 * 1024};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.step);
    TempDir tmp;
    const fs::path file = tmp / "collection.log";
    int next = 0;
    {
      LogHandler output(file.string(), options);
      FillUpToTheRotation(output, file, options.max_bytes, next);
    }
    const std::string full = ReadFile(file);
    const int late = next++;
    const int own = next++;
    travek::testing::HeldAtCall rotation(
        [&] {
          LogHandler rotating(file.string(), options);
          rotating.emit(NumberedLine(own));  // rotates first
          return 0;
        },
        {c.call}, 1);
    ASSERT_TRUE(rotation.held()) << "the rotation ended before " << c.step;
    EXPECT_TRUE(EndsInTime(tmp / "err", [&] {
      LogHandler waiting(file.string(), options);
      waiting.emit(NumberedLine(late));
      return 0;
    })) << "the writer hung";
    const std::optional<travek::ExitStatus> status = rotation.Release();
    ASSERT_TRUE(status && status->Succeeded());
    EXPECT_EQ(travek::testing::NamesIn(tmp.path()), (std::vector<std::string>{"collection.log", "collection.log.1.zip", "err"}));
    EXPECT_TRUE(Unzipped(tmp / "collection.log.1.zip", "collection.log") == full) << "the backup is not the file it copied";
    EXPECT_EQ(LineNumbers(ReadFile(file)), (std::vector<int>{late, own}));
  }
}

// A writer killed in the middle of a long line (the kernel stops its write at a page): the
// next line, by another process, does not start behind the part that was written, and a
// rotation does not keep that part in the backup.
TEST(FileLogger, ALineCutShortByAKilledWriterIsCutAwayBeforeTheNextLine) {
  // Every line after the first rotates the file, or none does.
  for (const std::uint64_t max_bytes : {std::uint64_t{1} << 40, std::uint64_t{2 * travek::testing::kNumberedLineLength + 3}}) {
    SCOPED_TRACE(max_bytes);
    TempDir tmp;
    const fs::path file = tmp / "collection.log";
    const LogHandlerOptions options{.max_bytes = max_bytes};
    LogHandler output(file.string(), options);
    output.emit(NumberedLine(0));
    constexpr size_t kLong = 8 * 1024 * 1024;
    const pid_t writer = fork();
    ASSERT_GE(writer, 0);
    if (writer == 0) {
      LogHandler own(file.string(), options);
      own.emit(std::string(kLong, 'x'));
      _exit(0);
    }
    // Killed once a part of the long line is in the file (it then holds more than line 0).
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (fs::file_size(file) <= travek::testing::kNumberedLineLength + 1 &&
           std::chrono::steady_clock::now() < give_up) {
    }
    kill(writer, SIGKILL);
    const std::optional<travek::ExitStatus> status = travek::WaitExit(writer);
    ASSERT_TRUE(status && !status->exited) << "the writer ended before the kill";
    const std::string cut = ReadFile(file);
    ASSERT_NE(cut.find('x'), std::string::npos) << "the writer was killed before it wrote";
    ASSERT_NE(cut.back(), '\n') << "the line was written whole before the kill";
    output.emit(NumberedLine(1));
    std::string all;
    for (const char* backup : {"collection.log.2.zip", "collection.log.1.zip"}) {
      if (fs::exists(tmp / backup)) all += Unzipped(tmp / backup, "collection.log");
    }
    EXPECT_EQ(LineNumbers(all + ReadFile(file)), (std::vector<int>{0, 1}));
  }
}

// In a file system of its own that fills up (16 pages) and later has room again: the line
// that fit only in part is cut away again, so the next line does not start behind it.
TEST(FileLogger, ALineThatDoesNotFitOnAFullDiskLeavesNoFragment) {
  TRAVEK_REQUIRE_ROOT();
  TempDir tmp;
  const fs::path disk = tmp / "disk";
  fs::create_directory(disk);
  const fs::path kept = tmp / "kept.log";
  constexpr int kTried = 1000;  // 100 kB of lines for 64 KiB
  constexpr int kLater = 20;
  const auto result = travek::testing::RunInFakeMachine({}, [&] {
    if (!travek::testing::MountTmpfs(disk, 64 * 1024)) return 10;
    LogHandler output((disk / "collection.log").string());
    int n = 0;
    for (; n < kTried; ++n) output.emit(NumberedLine(n));
    if (!travek::testing::ResizeTmpfs(disk, 1024 * 1024)) return 11;
    for (int i = 0; i < kLater; ++i) output.emit(NumberedLine(n++));
    fs::copy_file(disk / "collection.log", kept);
    return 0;
  });
  ASSERT_EQ(result.exitCode, 0) << result.err;
  travek::testing::ExpectFullDiskLines(ReadFile(kept), kTried, kLater);
}

// Copies the regular files of a directory except the filler into another (created).
void Snapshot(const fs::path& from, const fs::path& to) {
  fs::create_directories(to);
  for (const auto& entry : fs::directory_iterator(from)) {
    if (entry.is_regular_file() && entry.path().filename() != "filler") fs::copy_file(entry.path(), to / entry.path().filename());
  }
}

// A rotation on a full disk cannot write the new backup: both backups stay as they were and
// the lines stay in the file; once there is room the rotation after the back-off keeps them.
TEST(FileLogger, ARotationThatFailsOnAFullDiskKeepsEveryBackup) {
  TRAVEK_REQUIRE_ROOT();
  TempDir tmp;
  const fs::path disk = tmp / "disk";
  fs::create_directory(disk);
  const auto result = travek::testing::RunInFakeMachine({}, [&] {
    if (!travek::testing::MountTmpfs(disk, 1024 * 1024)) return 10;
    const LogHandlerOptions options{.max_bytes = 64 * 1024, .first_backoff = std::chrono::milliseconds(50)};
    LogHandler output((disk / "collection.log").string(), options);
    int next = 0;
    while (output.rotation_attempts() < 2) output.emit(NumberedLine(next++));
    FillUpToTheRotation(output, disk / "collection.log", options.max_bytes, next);
    Snapshot(disk, tmp / "before");
    if (!travek::testing::FillFileSystem(disk / "filler")) return 11;
    output.emit(NumberedLine(next++));
    if (output.rotation_attempts() != 3) return 12;
    Snapshot(disk, tmp / "failed");
    fs::remove(disk / "filler");
    std::this_thread::sleep_for(std::chrono::milliseconds(100));  // past the back-off
    while (output.rotation_attempts() < 4) output.emit(NumberedLine(next++));
    Snapshot(disk, tmp / "after");
    return 0;
  });
  ASSERT_EQ(result.exitCode, 0) << result.err;
  const std::vector<std::string> names{"collection.log", "collection.log.1.zip", "collection.log.2.zip"};
  ASSERT_EQ(travek::testing::NamesIn(tmp / "before"), names);
  EXPECT_EQ(travek::testing::NamesIn(tmp / "failed"), names);
  for (const char* backup : {"collection.log.1.zip", "collection.log.2.zip"}) {
    EXPECT_TRUE(ReadFile(tmp / "failed" / backup) == ReadFile(tmp / "before" / backup)) << backup << " changed";
  }
  const std::vector<int> full = LineNumbers(ReadFile(tmp / "before/collection.log"));
  const std::vector<int> kept = LineNumbers(ReadFile(tmp / "failed/collection.log"));
  ASSERT_FALSE(full.empty());
  ExpectRun(kept, full.front(), kept.back());

  const fs::path after = tmp / "after";
  EXPECT_EQ(travek::testing::NamesIn(after), names);
  EXPECT_TRUE(ZipIsWhole(after / "collection.log.1.zip"));
  EXPECT_TRUE(ZipIsWhole(after / "collection.log.2.zip"));
  const std::vector<int> numbers = LineNumbers(Unzipped(after / "collection.log.2.zip", "collection.log") +
                                           Unzipped(after / "collection.log.1.zip", "collection.log") +
                                           ReadFile(after / "collection.log"));
  // From the newer backup of before the failure to the last line: that backup moved up, and
  // the new one holds the lines that waited in the file. Only the line written while the disk
  // was full may be missing.
  const std::vector<int> newer = LineNumbers(Unzipped(tmp / "before/collection.log.1.zip", "collection.log"));
  ASSERT_FALSE(newer.empty());
  ASSERT_FALSE(numbers.empty());
  EXPECT_GT(numbers.back(), kept.back());
  const int onFullDisk = full.back() + 1;
  std::vector<int> expected;
  for (int n = newer.front(); n <= numbers.back(); ++n) {
    if (n != onFullDisk || kept.back() == onFullDisk) expected.push_back(n);
  }
  EXPECT_EQ(numbers, expected);
}

TEST(FileLogger, ARemovedFileIsCreatedAgain) {
  TempDir tmp;
  const fs::path file = tmp / "collection.log";
  LogHandler output(file.string());
  output.emit("before");
  fs::remove(file);
  output.emit("after");
  EXPECT_EQ(ReadFile(file), "after\n");
  EXPECT_EQ(ModeOf(file), 0600u);
  fs::rename(file, tmp / "moved.log");
  output.emit("again");
  EXPECT_EQ(ReadFile(file), "again\n");
  EXPECT_EQ(ReadFile(tmp / "moved.log"), "after\n");
}

TEST(FileLogger, AFailingRotationBacksOffAndKeepsTheLines) {
  TempDir tmp;
  const fs::path file = tmp / "collection.log";
  // Backups that cannot be replaced: non-empty directories at both names.
  for (const char* name : {"collection.log.1.zip/x", "collection.log.2.zip/x"}) fs::create_directories(tmp / name);
  LogHandler output(file.string(), LogHandlerOptions{.max_bytes = 10, .first_backoff = std::chrono::milliseconds(200)});
  for (int i = 0; i < 50; ++i) output.emit("line " + std::to_string(i));
  EXPECT_EQ(output.rotation_attempts(), 1u);
  EXPECT_EQ(Lines(ReadFile(file)).size(), 50u);
  std::this_thread::sleep_for(std::chrono::milliseconds(250));
  output.emit("later");
  EXPECT_EQ(output.rotation_attempts(), 2u);
  fs::remove_all(tmp / "collection.log.1.zip");
  fs::remove_all(tmp / "collection.log.2.zip");
  std::this_thread::sleep_for(std::chrono::milliseconds(450));  // the back-off doubled
  output.emit("rotated");
  EXPECT_EQ(output.rotation_attempts(), 3u);
  EXPECT_EQ(ReadFile(file), "rotated\n");
  EXPECT_EQ(Lines(Unzipped(tmp / "collection.log.1.zip", "collection.log")).size(), 51u);
}

// A forked child that rotates the file while the parent keeps writing loses no line of
// either: appends and the rotation hold the file's lock, and the file stays in place. The
// child that does not reopen the file itself gets a descriptor of its own all the same (an
// inherited one would share the parent's lock).
TEST(FileLogger, AChildRotatingWhileTheParentWritesLosesNoLine) {
  for (const bool child_reopens : {true, false}) {
    SCOPED_TRACE(child_reopens ? "the child reopens" : "the child does not reopen");
    TempDir tmp;
    const fs::path file = tmp / "collection.log";
    constexpr std::uint64_t kMax = 256 * 1024;  // above all lines written after the filler
    const auto logger = init_log("collection.log", tmp.path().string(), "", LogLevel::INFO,
                                 LogHandlerOptions{.max_bytes = kMax});
    // Fill the file to just below the rotation size, so the rotation falls among the lines.
    const std::string filler(kMax - 4000 - 1, '-');
    {
      std::ofstream out(file, std::ios::app);
      out << filler << "\n";
    }
    constexpr int kParentLines = 2000;
    constexpr int kChildLines = 300;
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      if (child_reopens) travek::support::file_log::reopen_logger_file(*logger);
      for (int i = 0; i < kChildLines; ++i) logger->info("child %d", i);
      _exit(0);
    }
    for (int i = 0; i < kParentLines; ++i) logger->info("parent %d", i);
    const std::optional<travek::ExitStatus> status = travek::WaitExit(pid);
    ASSERT_TRUE(status && status->Succeeded());

    ASSERT_FALSE(fs::exists(tmp / "collection.log.2.zip")) << "more rotations than the test allows for";
    const std::string all = Unzipped(tmp / "collection.log.1.zip", "collection.log") + ReadFile(file);
    std::multiset<std::string> seen;
    for (const std::string& line : Lines(all)) {
      const size_t bar = line.rfind('|');
      if (bar != std::string::npos) seen.insert(line.substr(bar + 1));
    }
    int lost = 0;
    for (int i = 0; i < kParentLines; ++i) lost += seen.count("parent " + std::to_string(i)) != 1;
    for (int i = 0; i < kChildLines; ++i) lost += seen.count("child " + std::to_string(i)) != 1;
    EXPECT_EQ(lost, 0);
  }
}

// As root, a log path that is a device must keep its mode: /dev/null here is a node of the
// test's own, bound over the real one in a private mount namespace.
TEST(FileLogger, DevNullKeepsItsMode) {
  TRAVEK_REQUIRE_ROOT();
  TempDir tmp;
  const fs::path node = tmp / "null";
  ASSERT_EQ(mknod(node.c_str(), S_IFCHR | 0666, makedev(1, 3)), 0) << strerror(errno);
  ASSERT_EQ(chmod(node.c_str(), 0666), 0);
  travek::testing::FakeMachine machine;
  machine.binds.emplace_back(node, "/dev/null");
  const auto result = travek::testing::RunInFakeMachine(machine, [] {
    const auto logger = init_log("null", "/dev", "", LogLevel::INFO,
                                 LogHandlerOptions{.max_bytes = 10});
    for (int i = 0; i < 5; ++i) logger->info("line %d beyond the rotation size", i);
    return 0;
  });
  EXPECT_EQ(result.exitCode, 0) << result.err;
  EXPECT_EQ(ModeOf(node), 0666u);
  EXPECT_FALSE(fs::exists("/dev/null.1.zip"));
}

TEST(FileLogger, CloseLogFlagInAChildCreatesNothing) {
  TempDir tmp;
  const fs::path dir = tmp / "logs";
  const pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    travek::support::file_log::close_log();
    const auto logger = init_log("memwatch.log", dir.string(), "", LogLevel::DEBUG);
    logger->error("dropped");
    // The programs it starts inherit the switch.
    const auto env = travek::testing::Run({"env"});
    const bool inherited = env.out.find("\nCLOSE_LOG_FLAG=1\n") != std::string::npos || env.out.starts_with("CLOSE_LOG_FLAG=1\n");
    _exit(logger->is_null() && logger->name() == "memwatch" && inherited ? 0 : 1);
  }
  const std::optional<travek::ExitStatus> status = travek::WaitExit(pid);
  EXPECT_TRUE(status && status->Succeeded());
  EXPECT_FALSE(fs::exists(dir));
  EXPECT_EQ(getenv(travek::support::file_log::CLOSE_LOG_FLAG), nullptr);
}

class ToolFactory : public travek::support::log_facade::LoggerFactoryBase {
 public:
  using LoggerFactoryBase::LoggerFactoryBase;
  std::string logger_name() const override { return "facade_tool.log"; }
};

// The facade of the suite's other tools: silent until a factory sets its logger, then the
// records carry the place of the facade's caller.
TEST(LoggerFacade, NullUntilAFactorySetsItThenTheCallersPlace) {
  using travek::support::log_facade::Logger;
  TempDir tmp;
  const fs::path root = fs::canonical(tmp.path()) / "Travek";
  EXPECT_TRUE(Logger::get()->is_null());
  EXPECT_EQ(Logger::abspath(), "");
  // Without an install root there is no directory: the caller hears of it, the logger stays.
  EXPECT_THROW(Logger::init_logger(ToolFactory(LogLevel::INFO, InstallLayout({.executable = "/srv/ab/x", .home = tmp.path()}))),
               LogInitError);
  EXPECT_TRUE(Logger::get()->is_null());

  Logger::init_logger(ToolFactory(LogLevel::INFO, InstallLayout({.executable = (root / "tools/x").string(), .home = tmp.path()})));
  const fs::path file = root / "logs/components_log/facade_tool.log";
  EXPECT_EQ(Logger::abspath(), file.string());
  const int line = __LINE__ + 1;
  Logger::info("%d stacks", 3);
  Logger::debug("below the level");
  try {
    throw std::runtime_error("broken pipe");
  } catch (const std::exception&) {
    Logger::exception("send failed");
  }
  const std::vector<std::string> lines = Lines(ReadFile(file));
  ASSERT_EQ(lines.size(), 2u) << ReadFile(file);
  EXPECT_TRUE(lines[0].ends_with("|file_logger_test.cpp:" + std::to_string(line) + "|TestBody|INFO|3 stacks")) << lines[0];
  EXPECT_TRUE(lines[1].ends_with("|TestBody|ERROR|send failed\\nbroken pipe")) << lines[1];
  EXPECT_EQ(ModeOf(file), 0600u);
}

}  // namespace
