// The functions for the suite's other tools, against real processes, links, archives and
// SQLite files; the perf script, the archiver and the kill script are the staged stand-ins.
#include "support/tools.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <limits>

#include "../../../travek_security/tests/archive_writer.h"
#include "common/spawn.h"
#include "testing/testing.h"

namespace travek::support::tools {
namespace {

namespace fs = std::filesystem;
using travek::security::testing::Kind;
using travek::security::testing::Member;
using travek::security::testing::WriteArchive;
using travek::testing::ModeOf;
using travek::testing::ReadFile;
using travek::testing::StageRoot;
using travek::testing::TempDir;
using travek::testing::WriteFile;

// Points the kill settings at the staged script; the other settings keep their defaults.
common::KillSettings StageKill() {
  return {.script = (StageRoot() / "travekplugins/sys_diagnosis/components/tool/kill_process_diagnosis.sh").string()};
}

PerfTools StageTools() {
  return PerfTools::from(path_util::InstallLayout(
      {.executable = (StageRoot() / "travekplugins/sys_diagnosis/components/tool/allocwatch").string()}));
}

// Starts a process for a test to stop. It leads a process group of its own, which keeps group
// signals away from the test runner, and it ends after 30 s if nothing stops it. The caller has to
// reap it.
pid_t StartSleeper() {
  const pid_t pid = Spawn({.argv = {"/bin/sleep", "30"}, .in = Stream::Null(), .newProcessGroup = true});
  EXPECT_GT(pid, 0);
  return pid;
}

// The form gives the number of decimals: "1" leaves none, and "0.00" pads 7 to "7.00". Ties go to
// the even digit, so 2.665 becomes 2.66 while 2.675 becomes 2.68; 2.6651 is past the tie and goes
// up to 2.67. Values are passed as text because the nearest double to 2.675 lies slightly below it
// and would round down.
TEST(DecForm, RoundsHalfToEven) {
  const struct {
    const char* value;
    const char* form;
    const char* expected;
  } cases[] = {
      {"2.675", "0.01", "2.68"}, {"2.665", "0.01", "2.66"}, {"-2.675", "0.01", "-2.68"},
      {"2.5", "1", "2"},         {"3.5", "1", "4"},         {"7", "0.00", "7.00"},
      {"9.995", "0.01", "10.00"}, {"2.6651", "0.01", "2.67"}, {".5", "1", "0"},
  };
  for (const auto& c : cases) EXPECT_EQ(dec_form(c.value, c.form), c.expected) << c.value << " " << c.form;
  EXPECT_DOUBLE_EQ(dec_form_float("2.675", "0.01"), 2.68);
  // Exponent notation and empty text are refused with an exception instead of being read as some
  // number.
  EXPECT_THROW(dec_form("1e5", "0.01"), std::invalid_argument);
  EXPECT_THROW(dec_form("", "1"), std::invalid_argument);
}

// The sign is carried by the numerator, so 6 / -4 gives -3/2. The edge is kMin, whose magnitude
// 2^63 is one more than kMax: 2 / kMin reduces to -1/2^62 and fits, but 1 / kMin would need 2^63
// as its denominator and kMin / -1 would need it as its numerator, so both throw.
TEST(DivideSecure, LowestTermsOrRefusedWhenTheyDoNotFit) {
  constexpr long long kMin = std::numeric_limits<long long>::min();
  constexpr long long kMax = std::numeric_limits<long long>::max();
  const struct {
    long long a, b;
    std::optional<Fraction> expected;  // none: the quotient has no long long form
  } cases[] = {
      {6, -4, Fraction{-3, 2}},        {-6, -4, Fraction{3, 2}},     {0, -5, Fraction{0, 1}},
      {kMin, 1, Fraction{kMin, 1}},    {kMin, 2, Fraction{kMin / 2, 1}}, {kMin, -2, Fraction{-(kMin / 2), 1}},
      {kMin, kMin, Fraction{1, 1}},    {2, kMin, Fraction{-1, -(kMin / 2)}}, {kMax, -kMax, Fraction{-1, 1}},
      {kMin, -1, std::nullopt},        {1, kMin, std::nullopt},      {kMax, kMin, std::nullopt},
  };
  for (const auto& c : cases) {
    if (c.expected) {
      EXPECT_EQ(divide_secure(c.a, c.b), *c.expected) << c.a << " / " << c.b;
    } else {
      EXPECT_THROW(divide_secure(c.a, c.b), std::overflow_error) << c.a << " / " << c.b;
    }
  }
  // Division by zero has an error type of its own, apart from the overflow above.
  EXPECT_THROW(divide_secure(1, 0), DivisionError);
}

// A status other than the number 0 counts as an error, strings included, so "2" in the first
// result is kept over a later 1. A second result without a status changes nothing, and its data is
// not merged in. Status and info are taken over as they are, even when info is null.
TEST(DealDataResult, TheFirstErrorWinsWhateverTheFieldsHold) {
  using nlohmann::ordered_json;
  const struct {
    const char* first;
    const char* second;
    const char* expected;
  } cases[] = {
      {R"({"status": 0, "info": ""})", R"({"status": 1, "info": "failed"})", R"({"status": 1, "info": "failed"})"},
      {R"({"status": 0, "info": ""})", R"({"status": "failed", "info": "x"})", R"({"status": "failed", "info": "x"})"},
      {R"({"status": 0, "info": ""})", R"({"status": 1, "info": null})", R"({"status": 1, "info": null})"},
      {R"({"status": 0, "info": "", "data": {}})", R"({"data": 5})", R"({"status": 0, "info": "", "data": {}})"},
      {R"({"status": 2, "info": "first"})", R"({"status": "x", "info": null})", R"({"status": 2, "info": "first"})"},
      {R"({"status": "2", "info": "first"})", R"({"status": 1, "info": "second"})",
       R"({"status": "2", "info": "first"})"},
  };
  for (const auto& c : cases) {
    ordered_json first = ordered_json::parse(c.first);
    deal_data_result(first, ordered_json::parse(c.second));
    EXPECT_EQ(first, ordered_json::parse(c.expected)) << c.first << " + " << c.second;
  }
}

TEST(SizeMonitor, StopsARealWriterAtTheLimit) {
  TRAVEK_REQUIRE_ROOT();  // the kill script runs as root
  TempDir dir;
  // Two pipes give the writer real output and error streams, whose read ends the Process object
  // then owns.
  std::optional<Pipe> out = OpenPipe();
  std::optional<Pipe> err = OpenPipe();
  ASSERT_TRUE(out && err);
  // Bounded at 1 GiB in case the stop never comes; synced writes keep the pace modest.
  const pid_t dd = Spawn({.argv = {"dd", "if=/dev/zero", "of=" + (dir / "out").string(), "bs=1M", "count=1024",
                                   "oflag=dsync", "status=none"},
                          .searchPath = true, .in = Stream::Null(), .out = Stream::Fd(out->writeEnd.get()),
                          .err = Stream::Fd(err->writeEnd.get()), .newProcessGroup = true});
  ASSERT_GT(dd, 0);
  Process writer(dd, std::move(out->readEnd), std::move(err->readEnd));
  // Drops the parent's copies of the write ends. While one stayed open here, the read ends would
  // not reach end of file after the writer had gone.
  out.reset();
  err.reset();
  // The limit counts in MiB, as the size check below shows. The writer's id is also its process
  // group, since it was started with a new one.
  MonitorArgs args{.path = dir.path().string(), .pid = dd, .max_size = 3, .kill = StageKill()};
  const auto [ok, error] = monitor_size_process(writer, args);
  EXPECT_FALSE(ok) << "a stopped writer did not succeed";
  EXPECT_EQ(error, "");
  EXPECT_EQ(args.stop_sign->load(), 2) << "the monitor's child set the shared cell";
  EXPECT_NE(kill(dd, 0), 0) << "the writer is gone and reaped";
  // Allows the file to be one 1 MiB block short of the limit: at least 2 MiB must be there, which
  // shows that the writer was not stopped at the start.
  EXPECT_GE(fs::file_size(dir / "out"), 3u * 1024 * 1024 - 1024 * 1024);
  // A missing directory has no size, which differs from an empty one with size 0.
  EXPECT_EQ(get_dir_size((dir / "missing").string()), std::nullopt);
}

TEST(SizeMonitor, AnswersHowTheProcessEnded) {
  TempDir top;
  const fs::path other = top / "task";
  const fs::path schedule = top / "schedule";
  fs::create_directories(other);
  fs::create_directories(schedule);
  // An install of its own, so that the cases decide what the password-check result says.
  fs::create_directories(top / "home/Travek/conf");
  // The layout finds the install root through this file in the made-up home, so the password-check
  // result is looked for under top/install and not in a real installation.
  WriteFile(top / "home/Travek/conf/install.ini", "INSTALL_PATH=" + (top / "install").string() + "\n");
  const path_util::InstallLayout layout({.executable = "/nowhere/tool", .home = (top / "home").string()});
  const fs::path password = top / "install" / kPasswordResultFile;
  fs::create_directories(password.parent_path());
  // The shell signals itself, so the process ends by SIGTERM although the monitor did not stop it.
  const std::string terminated = "sh -c 'kill -TERM $$'";
  const struct {
    const char* what;
    std::string command;
    fs::path dir;
    std::optional<std::string> password_result;
    bool ok;
    std::string error;
  } cases[] = {
      {"exit 0", "true", other, std::nullopt, true, ""},
      // No time-out: the process may run as long as it needs.
      {"exit 0 after 2.5 s", "sleep 2.5", other, std::nullopt, true, ""},
      {"exit 1 with error output", "sh -c 'echo bad >&2; exit 1'", other, std::nullopt, false, "bad\n"},
      {"SIGTERM elsewhere", terminated, other, "0", false, ""},
      {"SIGTERM in schedule, no password error", terminated, schedule, "0\n", true, ""},
      {"SIGTERM in schedule, password error", terminated, schedule, "1\n", false, ""},
      {"SIGTERM in schedule, no password-check result", terminated, schedule, std::nullopt, false,
       password.string() + " does not exist"},
  };
  for (const auto& c : cases) {
    std::error_code ec;
    // Removes the result left by the previous case; otherwise a case without one would read the
    // old file.
    fs::remove(password, ec);
    if (c.password_result) WriteFile(password, *c.password_result, 0600);
    Process process = execute_shell_non_block(c.command);
    ASSERT_TRUE(process) << c.what;
    const MonitorArgs args{.path = c.dir.string(), .pid = process.pid(), .kill = StageKill(), .layout = &layout};
    // Declared outside the macro, because ASSERT_NO_THROW puts its statement in a scope of its
    // own.
    std::pair<bool, std::string> answer;
    ASSERT_NO_THROW(answer = monitor_size_process(process, args)) << c.what;
    EXPECT_EQ(answer, std::make_pair(c.ok, c.error)) << c.what;
    // The shared cell stays 0 when the size limit was not the reason the process ended.
    EXPECT_EQ(args.stop_sign->load(), 0) << c.what;
  }
}

TEST(FilesChmod, LeavesWhatLinksPointAtAlone) {
  // The link targets lie outside the tree with modes 0644 and 0755. Had the walk followed a link,
  // they would have become 0600 or 0700.
  TempDir outside;
  WriteFile(outside / "secret", "x", 0644);
  fs::create_directory(outside / "d");
  // Set explicitly, since the mode of a new directory depends on the umask.
  fs::permissions(outside / "d", fs::perms(0755));
  TempDir tree;
  fs::create_directories(tree / "sub/deeper");
  fs::permissions(tree / "sub", fs::perms(0755));
  WriteFile(tree / "sub/deeper/f", "y", 0644);
  // One link sits inside a subdirectory and points at a file, the other sits at the top and points
  // at a directory, so both kinds are met during the walk.
  fs::create_symlink(outside / "secret", tree / "sub/file_link");
  fs::create_symlink(outside / "d", tree / "dir_link");
  files_chmod(tree.path().string());
  EXPECT_EQ(ModeOf(tree.path()), 0700u);
  EXPECT_EQ(ModeOf(tree / "sub"), 0700u);
  EXPECT_EQ(ModeOf(tree / "sub/deeper/f"), 0600u);
  EXPECT_EQ(ModeOf(outside / "secret"), 0644u);
  EXPECT_EQ(ModeOf(outside / "d"), 0755u);
}

TEST(StopProcesses, DecimalIdsOnlyReachTheKillScript) {
  TRAVEK_REQUIRE_ROOT();
  TempDir dir;
  const pid_t sleeper = StartSleeper();
  const std::string marker = (dir / "x").string();
  WriteFile(marker, "kept");
  // A "|" in an id must never become another program: the id is refused, the good one stopped.
  EXPECT_FALSE(clean_super_process(std::to_string(sleeper) + ",1|rm -rf " + marker, 15, StageKill()));
  // The wait ends before the sleeper's own 30 s are over, so an exit within it comes from the
  // signal. The call above still answers false, as one of its two ids was refused.
  const std::optional<ExitStatus> status = WaitExitFor(sleeper, std::chrono::seconds(10));
  ASSERT_TRUE(status);
  EXPECT_EQ(status->signal, SIGTERM);
  EXPECT_TRUE(fs::exists(marker));
  // To kill(), 0 means the caller's process group and -1 every process it may signal, so neither
  // may pass as an ordinary id.
  EXPECT_FALSE(clean_super_process(std::vector<std::string>{"0", "-1", "abc"}, 15, StageKill()));

  // This library's own helper signals directly and refuses ids that reach groups.
  const pid_t second = StartSleeper();
  // Here 1 is the answer for a refusal and 0 for a signal that was sent, the reverse of the bool
  // answers of the clean functions.
  for (const char* refused : {"0", "-1", "1 2", ""}) EXPECT_EQ(system_kill(refused), 1) << refused;
  EXPECT_EQ(system_kill(std::to_string(second), "9"), 0);
  // Reaping has to come before the next check: an unreaped process still accepts signals, and
  // system_kill would answer 0 for it.
  EXPECT_EQ(WaitExit(second)->signal, SIGKILL);
  EXPECT_EQ(system_kill(std::to_string(second)), 1) << "gone";
  EXPECT_FALSE(clean_process(0));
  // An empty entry and an id that is already gone leave nothing to stop, so the list call answers
  // false.
  EXPECT_FALSE(clean_pid_list({"", std::to_string(second)}));
}

TEST(SampleIni, WritesAndRefusesLineBreaks) {
  TempDir dir;
  ASSERT_TRUE(write_sample_ini(dir.path().string(), {{"interval", "5"}, {"path", "/a b"}}));
  EXPECT_EQ(ReadFile(dir / "sample.ini"), "[GENERAL]\ninterval=5\npath=/a b\n");
  EXPECT_EQ(ModeOf(dir / "sample.ini"), 0600u);
  EXPECT_EQ(readinifile(dir.path().string()), (std::map<std::string, std::string>{{"interval", "5"}, {"path", "/a b"}}));
  // Written out as given, the first value would close the GENERAL section and add one named OTHER.
  // The second case puts a carriage return in the key, so keys are checked as well as values.
  for (const IniEntries& forged : {IniEntries{{"a", "1\n[OTHER]\nb=2"}}, IniEntries{{"a\rb", "1"}}}) {
    EXPECT_FALSE(write_sample_ini(dir.path().string(), forged));
  }
  // A refused write leaves the earlier file whole, so the check has to come before the file is
  // replaced.
  EXPECT_EQ(ReadFile(dir / "sample.ini"), "[GENERAL]\ninterval=5\npath=/a b\n") << "nothing lost";
  // Caught by hand because the test compares the message, which names the full path, and not just
  // the exception's type.
  try {
    readinifile((dir / "none").string());
    ADD_FAILURE() << "no error for a missing file";
  } catch (const std::runtime_error& error) {
    EXPECT_EQ(std::string(error.what()), (dir / "none/sample.ini").string() + " file does not exist!");
  }
}

TEST(PerfArchive, UnpacksSafelyAndRefusesClimbingMembers) {
  TempDir top;
  const fs::path dir = top / "cache";
  fs::create_directory(dir);
  // From the cache directory, "../x" would land beside it as top/x, the path checked below.
  WriteArchive(dir / "perf.data.tar", Kind::Tar, {{.name = "../x", .data = "escape"}});
  EXPECT_FALSE(uncompress_perf_archive(dir.string()));
  EXPECT_FALSE(fs::exists(top / "x"));

  // Replaces the refused archive under the same name. The archive lists cdef but not its parent
  // ab, and ab too must end up with mode 0700.
  WriteArchive(dir / "perf.data.tar", Kind::Tar,
               {{.name = ".build-id/ab/cdef", .type = AE_IFDIR}, {.name = ".build-id/ab/cdef/elf", .data = "ELF"}});
  ASSERT_TRUE(uncompress_perf_archive(dir.string()));
  EXPECT_EQ(ReadFile(dir / ".build-id/ab/cdef/elf"), "ELF");
  EXPECT_EQ(ModeOf(dir / ".build-id/ab/cdef/elf"), 0600u);
  EXPECT_EQ(ModeOf(dir / ".build-id/ab"), 0700u);
}

TEST(PerfRecordings, BuildIdsCachePathsAndArchive) {
  TempDir task;
  const fs::path data = task / "data";
  const std::string id(40, 'a');
  const std::string kernel = "0123456789abcdef0123456789abcdef01234567";
  // The cache splits a build id after two digits: forty times "a" becomes the directory "aa"
  // followed by a name of 38 characters, with the file "elf" inside.
  fs::create_directories(data / ".debug/.build-id/aa" / id.substr(2));
  WriteFile(data / ".debug/.build-id/aa" / id.substr(2) / "elf", "ELF");
  WriteFile(data / "perf.data.2", std::string(40, '0') + " /zero\n" + id + " /usr/lib/libx.so\nshort /y\n" +
                                      kernel + " [kernel.kallsyms]\n");
  WriteFile(data / "perf.data.10", std::string(40, 'b') + " /usr/lib/libx.so\n");
  WriteFile(data / "perf.data.txt", "");
  // Numbered recordings are ordered by number, so 2 comes before 10, although plain text order
  // would reverse them. The .txt file is left out because its ending is not a number.
  EXPECT_EQ(list_perf_data(data.string()), (std::vector<std::string>{"perf.data.2", "perf.data.10"}));

  const ElfDebugDict dict = get_module_elf_dic(data.string(), {}, StageTools());
  // Comparing the dumps also checks the order of the keys. The lines for /zero and /y yield no
  // entry, the kernel gets an empty object, and libx.so keeps the ELF path of the first recording
  // although the second lists another id for it.
  EXPECT_EQ(dict.dump(), nlohmann::ordered_json::parse(R"({"/usr/lib/libx.so": {"elf": ")" +
                                                       (data / ".debug/.build-id/aa" / id.substr(2) / "elf").string() +
                                                       R"(", "debug": ""}, "[kernel.kallsyms]": {}})")
                             .dump());
  // A directory that does not exist gives an empty object instead of an error.
  EXPECT_EQ(get_module_elf_dic((task / "none").string(), {}, StageTools()), nlohmann::ordered_json::object());
  EXPECT_EQ(performance_ver_err_check("perf: incompatible file format"),
            "Quenby.Common.Analysis.PerfVersionNotCompatibleError");

  const nlohmann::ordered_json archived = perf_archive(task.path().string(), false, StageTools());
  EXPECT_EQ(archived["status"], 0) << archived.dump();
  EXPECT_TRUE(fs::is_regular_file(data / ".debug/perf.data.tar"));
  // The manifest is a working file of the archiving step and must be gone once the archive is
  // made.
  EXPECT_FALSE(fs::exists(data / "perf-archive-manifest"));
  // Failure is reported in the returned object, with the error code in info, so callers have to
  // look at it instead of catching an exception.
  EXPECT_EQ(perf_archive((task / "none").string(), false, StageTools())["info"], "Quenby.Common.PerfArchiveError");
}

TEST(CommonInfo, BoundParametersKeepTextsAsData) {
  TempDir dir;
  std::optional<SqliteDb> db = create_analysys_db(dir.path().string(), "a.db");
  ASSERT_TRUE(db);
  EXPECT_EQ(ModeOf(dir / "a.db"), 0600u);
  create_common_info_table(db->cursor);
  // The key holds a quote and a whole DROP statement, which must come back unchanged as a key. The
  // number 3 is stored as text and read back as "3".
  WriteFile(dir / "info.json", R"({"k'); DROP TABLE common_info; --": "v", "n": 3})");
  ASSERT_TRUE(write_common_info_table(db->cursor, (dir / "info.json").string()));
  // Rows not committed are lost when the connection closes, and get_common_info opens the file
  // afresh by its path.
  db->connection.commit();
  db->connection.close();
  EXPECT_EQ(get_common_info((dir / "a.db").string()),
            (std::map<std::string, std::string>{{"k'); DROP TABLE common_info; --", "v"}, {"n", "3"}}));
  EXPECT_TRUE(get_common_info((dir / "missing.db").string()).empty());
  // Looking up a missing database must not leave an empty file behind.
  EXPECT_FALSE(fs::exists(dir / "missing.db"));

  std::optional<SqliteDb> standard = create_analysys_db(dir.path().string(), "standard_common.db");
  ASSERT_TRUE(standard);
  standard->cursor.execute("CREATE TABLE optimize_suggest (suggest_key TEXT, suggest_chs TEXT, suggest_en TEXT)");
  const SqlRow row = {std::string("k' OR '1'='1"), std::string("标题\n甲\n乙"), std::string("Title\nOne\nTwo")};
  // Passes a span of one row, built from the row's address and the length 1.
  standard->cursor.executemany("INSERT INTO optimize_suggest VALUES (?, ?, ?)", {&row, 1});
  standard->connection.commit();
  // The first line of each text becomes the title and the remaining lines are joined without
  // breaks, so "Title\nOne\nTwo" gives "Title" and "OneTwo".
  EXPECT_EQ(get_optimize_suggest("k' OR '1'='1", dir.path().string()),
            (std::map<std::string, std::string>{
                {"suggest_chs", "甲乙"}, {"suggest_en", "OneTwo"}, {"title_chs", "标题"}, {"title_en", "Title"}}));
  EXPECT_TRUE(get_optimize_suggest("k", dir.path().string()).empty()) << "the key is data, never SQL";
}

}  // namespace
}  // namespace travek::support::tools
