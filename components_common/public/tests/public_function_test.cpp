/*
 * Exercises the support library's helpers against real files, processes and environment variables:
 * time texts, JSON and data files, size totals, task status records, input checks, module
 * arguments and log levels. Most tests build a temporary directory, call a helper and compare the
 * resulting file's exact text and mode, so a change of spacing or key order shows up. The writers
 * are also run against symbolic links and missing directories, to pin that they report failure and
 * leave existing data alone. Environment variables are shared by the whole process, so tests set
 * what they depend on before the call that reads it.
 */
#include "support/public_function.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <ctime>
#include <filesystem>

#include "capture_log.h"
#include "collector_common/args.h"
#include "common/spawn.h"
#include "support/file_logger.h"
#include "testing/testing.h"

namespace travek::support {
namespace {

namespace fs = std::filesystem;
using nlohmann::ordered_json;
using travek::support::testing::CaptureLog;
using travek::testing::ReadFile;
using travek::testing::ModeOf;
using travek::testing::TempDir;
using travek::testing::WriteFile;

TEST(TimeFormat, LocalTime) {
  ::setenv("TZ", "UTC", 1);
  // The C library takes over a changed TZ for certain only through tzset, so each setenv is
  // followed by it.
  tzset();
  EXPECT_EQ(timestamp_to_timeformat(0), "1970/01/01 00:00:00");
  // Fractions are cut, not rounded: 86399.9 rounded up would be 86400 and print 00:00:00 of the
  // next day.
  EXPECT_EQ(timestamp_to_timeformat(86399.9, "%H:%M:%S"), "23:59:59");
  EXPECT_EQ(timestamp_to_timeformat(0, ""), "");
  // Neither 1e300 nor NaN fits a time_t, and converting such a value to an integer is undefined in
  // C++. The answer is an empty text.
  EXPECT_EQ(timestamp_to_timeformat(1e300), "");
  EXPECT_EQ(timestamp_to_timeformat(std::nan("")), "");
  ::setenv("TZ", "CET-1", 1);
  tzset();
  // In a TZ text the sign counts westwards, so "CET-1" is one hour ahead of UTC and the epoch
  // falls at 01:00.
  EXPECT_EQ(timestamp_to_timeformat(0), "1970/01/01 01:00:00");
}

TEST(WriteJsonToTxt, OneLineAndModes) {
  TempDir dir;
  const ordered_json value = ordered_json::parse(R"({"a": "\u00e9", "b": [1, 2]})");
  // With the umask cleared, the 0600 checked below has to come from the function itself and not
  // from the caller's mask.
  const mode_t old_umask = umask(0);
  EXPECT_TRUE(write_json_to_txt(value, (dir / "new.json").string()));
  umask(old_umask);
  // The accented letter stays an ASCII escape, and a blank follows each comma and colon: this is
  // not the compact form that dump() gives by default.
  EXPECT_EQ(ReadFile(dir / "new.json"), R"({"a": "\u00e9", "b": [1, 2]})");
  EXPECT_EQ(ModeOf(dir / "new.json"), 0600u);

  // The old text is longer than the new one, so a write without truncation or replacement would
  // leave its tail. The 0644 shows that an existing file's mode is kept.
  WriteFile(dir / "old.json", "a much longer text than what replaces it", 0644);
  EXPECT_TRUE(write_json_to_txt(ordered_json{{"k", 1}}, (dir / "old.json").string()));
  EXPECT_EQ(ReadFile(dir / "old.json"), R"({"k": 1})");
  EXPECT_EQ(ModeOf(dir / "old.json"), 0644u);

  // Neither a link nor a value that cannot be written harms what is there.
  fs::create_symlink(dir / "old.json", dir / "link.json");
  EXPECT_FALSE(write_json_to_txt(ordered_json{{"k", 2}}, (dir / "link.json").string()));
  // "\xff" is no valid UTF-8, so turning the value into text fails. The old content has to
  // survive, which means that nothing may be emptied before the text is ready.
  EXPECT_FALSE(write_json_to_txt(ordered_json{{"k", "\xff"}}, (dir / "old.json").string()));
  EXPECT_EQ(ReadFile(dir / "old.json"), R"({"k": 1})");
  EXPECT_FALSE(write_json_to_txt(ordered_json{{"k", 3}}, (dir / "missing" / "x.json").string()));
  // The three entries are new.json, old.json and the link.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 3) << "no temporary left";
}

// The counted files are 1048576 + 524288 + 524288 = 2097152 bytes, exactly 2.000 MB at 1048576
// bytes each. The skipped files hold 1000 bytes apiece, just enough that counting a single one
// would round to 2.001.
TEST(DataSize, SkipRules) {
  TempDir dir;
  const fs::path r = dir / "result";
  fs::create_directories(r / "sub");
  WriteFile(r / "data.bin", std::string(1048576, 'd'));
  WriteFile(r / "sub" / "part.txt", std::string(524288, 'p'));
  WriteFile(r / "sub" / "asan.log.4242", std::string(524288, 'a'));  // counted
  WriteFile(r / "collection.log", std::string(1000, 'l'));
  WriteFile(r / "sub" / "memwatch.log.1.zip", std::string(1000, 'z'));
  WriteFile(r / "common_info.txt", std::string(1000, 'c'));
  // A link whose target is gone must neither stop the walk nor add to the total.
  fs::create_symlink(r / "gone", r / "dangling");
  fs::create_directories(dir / "elsewhere");
  // As large as all the counted data together: following the directory link would double the
  // result to 4.000 MB.
  WriteFile(dir / "elsewhere" / "big", std::string(2097152, 'e'));
  fs::create_directory_symlink(dir / "elsewhere", r / "linked");  // not entered
  EXPECT_EQ(calculate_data_total_size(r.string()), "2.000 MB");
  fs::create_directories(dir / "empty");
  EXPECT_EQ(calculate_data_total_size((dir / "empty").string()), "0.000 MB");
  // A missing directory counts as empty and is no error.
  EXPECT_EQ(calculate_data_total_size((dir / "missing").string()), "0.000 MB");

  // The record goes into the directory being measured, over the common_info.txt already there. As
  // that name is skipped, the size stays at 2.000 MB.
  EXPECT_TRUE(save_common_data("2026/01/02 03:04:05", r.string()));
  const ordered_json info = ordered_json::parse(ReadFile(r / "common_info.txt"));
  ASSERT_EQ(info.size(), 3u);
  EXPECT_EQ(info.begin().key(), "start_time");
  EXPECT_EQ(info["start_time"], "2026/01/02 03:04:05");
  EXPECT_EQ(info["size"], "2.000 MB");
  // The end time is the moment of the call, so only the length of "YYYY/MM/DD hh:mm:ss" is
  // checked.
  EXPECT_EQ(std::string(info["end_time"]).size(), 19u);
  EXPECT_EQ(ModeOf(r / "common_info.txt"), 0644u) << "an existing file keeps its mode";
  // With a third argument the size is still taken from the second, but the file goes to the third,
  // where it is new and gets 0600.
  EXPECT_TRUE(save_common_data("s", r.string(), (dir / "empty").string()));
  EXPECT_EQ(ModeOf(dir / "empty" / "common_info.txt"), 0600u);
  // A file that cannot be written is a failure the caller learns of, with its reason.
  errno = 0;
  // errno is cleared beforehand so that ENOENT can only stem from this call, not from an earlier
  // one.
  EXPECT_FALSE(save_common_data("s", r.string(), (dir / "missing").string()));
  EXPECT_EQ(errno, ENOENT);
}

TEST(TaskStatus, RecordsAndFiles) {
  // A code with "Success" in it fills success_info and a failure code becomes a key in
  // error_info_list. Passing an earlier status continues it: X.Fail followed by Y.Fail gives two
  // entries in that order. With no arguments the record is a timeout success.
  const std::vector<std::pair<ordered_json, std::string>> records = {
      {get_task_status(), R"({"error_info_list":[],"success_info":"Quenby.Success.TimeOut"})"},
      {get_task_status(std::nullopt, "ZirIzozeruva.Success.AppFinish"),
       R"({"error_info_list":[],"success_info":"ZirIzozeruva.Success.AppFinish"})"},
      {get_task_status(std::nullopt, "X.Fail", {{"a", "b"}}), R"({"error_info_list":[{"X.Fail":[["a","b"]]}],"success_info":""})"},
      {get_task_status(get_task_status(std::nullopt, "X.Fail"), "Y.Fail"),
       R"({"error_info_list":[{"X.Fail":[]},{"Y.Fail":[]}],"success_info":""})"},
      {get_module_task_status("io", std::nullopt, "X.Fail"), R"({"io":{"error_info_list":[{"X.Fail":[]}],"success_info":""}})"},
  };
  for (const auto& [record, text] : records) EXPECT_EQ(record.dump(), text);

  TempDir dir;
  const std::string d = dir.path().string();
  const fs::path file = dir / "task_status.json";
  // Reading without a file gives an empty success_info, unlike get_task_status(), whose default is
  // the timeout code. A reader can thus tell "nothing recorded" from a finished run.
  EXPECT_EQ(get_task_status_from_file(d).dump(), R"({"error_info_list":[],"success_info":""})");
  EXPECT_TRUE(write_task_status(std::nullopt, d));
  EXPECT_EQ(ReadFile(file), R"({"error_info_list": [], "success_info": "Quenby.Success.TimeOut"})");
  EXPECT_EQ(ModeOf(file), 0600u);
  // The last argument is a list of details, each itself a list of texts, so {{"why"}} is one
  // detail with one text.
  const ordered_json failed = get_task_status(std::nullopt, "X.Fail", {{"why"}});
  write_task_status(failed, d);
  EXPECT_EQ(get_task_status_from_file(d), failed) << "a status with errors is written as it is";
  // The module name wraps the whole record under its own key, and the record replaces the previous
  // file instead of being merged into it.
  write_task_status(std::nullopt, d, "X.Fail", {}, "io");
  EXPECT_EQ(ReadFile(file), R"({"io": {"error_info_list": [{"X.Fail": []}], "success_info": ""}})");

  write_task_status(failed, d);
  // Recording a success code leaves the errors already in the file; only success_info changes.
  EXPECT_TRUE(update_task_status_json(d, "Quenby.Success.AppFinish"));
  EXPECT_EQ(ReadFile(file),
            R"({"error_info_list": [{"X.Fail": [["why"]]}], "success_info": "Quenby.Success.AppFinish"})");
  // An empty code changes nothing, in particular it does not clear the success recorded before.
  update_task_status_json(d, "");
  EXPECT_EQ(ReadFile(file),
            R"({"error_info_list": [{"X.Fail": [["why"]]}], "success_info": "Quenby.Success.AppFinish"})");
  // Text that cannot be parsed reads like a missing file, so a damaged status does not throw at
  // the caller.
  WriteFile(file, "{broken");
  EXPECT_EQ(get_task_status_from_file(d).dump(), R"({"error_info_list":[],"success_info":""})");
  // Writes that fail are failures the caller learns of, with their reason.
  const std::string missing = (dir / "missing").string();
  errno = 0;
  EXPECT_FALSE(write_task_status(failed, missing));
  EXPECT_EQ(errno, ENOENT);
  errno = 0;
  EXPECT_FALSE(update_task_status_json(missing, "X.Fail"));
  EXPECT_EQ(errno, ENOENT);
}

// Another process may leave anything in task_status.json: what is no status record, or an
// error list that is no list, gets a fresh one when a code is recorded over it.
TEST(TaskStatus, CodeRecordedOverAForeignFile) {
  TempDir dir;
  const std::string d = dir.path().string();
  const fs::path file = dir / "task_status.json";
  // A value that is no object is replaced by a full fresh record. An object is kept with its other
  // keys: an unusable error list is replaced in its place, ahead of "pid", while a missing one is
  // appended after it, and no success_info is added in either case.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"5", R"({"error_info_list": [{"X.Fail": []}], "success_info": ""})"},
      {R"(["a"])", R"({"error_info_list": [{"X.Fail": []}], "success_info": ""})"},
      {R"({"error_info_list": "none", "pid": 7})", R"({"error_info_list": [{"X.Fail": []}], "pid": 7})"},
      {R"({"pid": 7})", R"({"pid": 7, "error_info_list": [{"X.Fail": []}]})"},
  };
  for (const auto& [text, recorded] : cases) {
    WriteFile(file, text);
    update_task_status_json(d, "X.Fail");
    EXPECT_EQ(ReadFile(file), recorded) << text;
  }
  // The same replacement for a success code, over a file whose JSON is a bare string.
  WriteFile(file, "\"done\"");
  update_task_status_json(d, "Quenby.Success.AppFinish");
  EXPECT_EQ(ReadFile(file), R"({"error_info_list": [], "success_info": "Quenby.Success.AppFinish"})");

  ordered_json list = ordered_json::parse(R"([{"E1": "cmd a"}, {"E2": {"k": 1}}])");
  // A known code whose value is not a list loses that value: "cmd a" is not wrapped and kept, the
  // new detail starts a fresh list.
  set_error_info_list(list, "E1", "cmd b");
  set_error_info_list(list, "E2", "cmd c");
  EXPECT_EQ(list.dump(), R"([{"E1":[["cmd b"]]},{"E2":[["cmd c"]]}])");
}

// There is one entry per code, in order of first appearance, and each detail is wrapped in a list
// of its own. A repeated detail is dropped, and a code without a detail still gets an entry, with
// an empty list.
TEST(TaskStatus, ErrorInfoList) {
  ordered_json list = ordered_json::array();
  set_error_info_list(list, "E1", "cmd a");
  set_error_info_list(list, "E1", "cmd a");  // already there
  set_error_info_list(list, "E1", "cmd b");
  set_error_info_list(list, "E1");           // nothing to add
  set_error_info_list(list, "E2");
  set_error_info_list(list, "E3", "cmd c");
  EXPECT_EQ(list.dump(), R"([{"E1":[["cmd a"],["cmd b"]]},{"E2":[]},{"E3":[["cmd c"]]}])");
}

TEST(DataFiles, PidsAndData) {
  TempDir dir;
  const std::string d = dir.path().string();
  // An empty list must not even create the file.
  write_pid_to_file({}, d);
  EXPECT_FALSE(fs::exists(dir / "subprocess_pid.txt"));
  write_pid_to_file({1, 2, 3}, d);
  write_pid_to_file({4}, d);
  // Each call writes its pids last to first and appends them: {1, 2, 3} gives "3,2,1," and the
  // later {4} adds "4,". Every pid is followed by a comma, so appended groups never run together.
  EXPECT_EQ(ReadFile(dir / "subprocess_pid.txt"), "3,2,1,4,");
  EXPECT_EQ(ModeOf(dir / "subprocess_pid.txt"), 0600u);
  write_pid_to_file({7}, d, "other.txt");
  EXPECT_EQ(ReadFile(dir / "other.txt"), "7,");

  const std::string f = (dir / "data.txt").string();
  // The result tells whether data was written. Empty data normally leaves no file; with the last
  // argument true the file is created, yet the answer is still false.
  EXPECT_FALSE(write_data_to_file("", f));
  EXPECT_FALSE(fs::exists(f));
  EXPECT_FALSE(write_data_to_file("", f, WriteMode::Append, true)) << "an empty file holds no data";
  EXPECT_TRUE(fs::exists(f));
  EXPECT_TRUE(write_data_to_file("ab", f));
  EXPECT_TRUE(write_data_to_file("cd", f));
  EXPECT_EQ(ReadFile(f), "abcd");
  EXPECT_TRUE(write_data_to_file("x", f, WriteMode::Truncate));
  EXPECT_EQ(ReadFile(f), "x");
  EXPECT_EQ(ModeOf(f), 0600u);
  fs::create_symlink(f, dir / "link.txt");
  // A link is refused even though its target is a plain writable file, and the target keeps its
  // "x".
  EXPECT_FALSE(write_data_to_file("y", (dir / "link.txt").string()));
  EXPECT_EQ(ReadFile(f), "x");
}

// True means that the command holds none of the shell's special characters. Each text in the
// second list has one kind of them, which alone must be enough; a line feed counts because the
// shell ends a command there.
TEST(Checks, DangerCommand) {
  for (const char* harmless : {"", "ls -l /tmp/x", "perf record -g -p 42", "a=b c.d/e_f"}) {
    EXPECT_TRUE(check_danger_command(harmless)) << harmless;
  }
  for (const char* danger : {"a;b", "a|b", "a&b", "a>b", "a<b", "a`b`", "$HOME", "a!b", "a\nb"}) {
    EXPECT_FALSE(check_danger_command(danger)) << danger;
  }
}

TEST(Checks, LauncherCodes) {
  // The executable's path puts the root at the staged tree, so the script that gets run is the
  // staged one, which takes its exit code and argument file from the environment variables set
  // below.
  const path_util::InstallLayout layout(
      {.executable = (travek::testing::StageRoot() / "travekplugins/sys_diagnosis/components/tool/allocwatch").string()});
  ASSERT_FALSE(layout.root().empty());
  // 2 and 136 share one text. 0 has no entry of its own and gets the general launch error, as does
  // -1 further down, so callers have to test for success before converting.
  const std::vector<std::pair<int, std::string>> cases = {
      {1, "ZirIzozeruva.Common.Collect.NotPermission"},
      {13, "ZirIzozeruva.Common.Collect.PermitRootLogin"},
      {2, "ZirIzozeruva.Common.Collect.AppNotExist"},
      {136, "ZirIzozeruva.Common.Collect.AppNotExist"},
      {139, "ZirIzozeruva.Common.Common.CreateTask.SuPermissionDeficient"},
      {0, "ZirIzozeruva.Common.Request.AppParamLaunchError"},
  };
  for (const auto& [code, text] : cases) {
    ::setenv("TRAVEK_APP_AUTH_EXIT", std::to_string(code).c_str(), 1);
    const int got = check_launcher_app_path("user", "/opt/app", false, layout);
    EXPECT_EQ(got, code);
    EXPECT_EQ(check_launcher_code_convert_to_error_code(got), text) << code;
  }
  EXPECT_EQ(check_launcher_code_convert_to_error_code(-1), "ZirIzozeruva.Common.Request.AppParamLaunchError");

  // Each argument reaches the script whole.
  TempDir dir;
  ::setenv("TRAVEK_APP_AUTH_EXIT", "0", 1);
  ::setenv("TRAVEK_APP_AUTH_ARGS", (dir / "args").c_str(), 1);
  // Blanks, ";" and "|" would split the command if a shell saw this text; the script must receive
  // it as plain arguments.
  EXPECT_EQ(check_launcher_app_path("a b; id", "/opt/my app|x", true, layout), 0);
  // One argument per line, with the boolean passed on as "1".
  EXPECT_EQ(ReadFile(dir / "args"), "a b; id\n/opt/my app|x\n1\n");
  ::unsetenv("TRAVEK_APP_AUTH_ARGS");
  // Outside an install tree there is no script to run.
  EXPECT_EQ(check_launcher_app_path("user", "/opt/app", false, path_util::InstallLayout({.executable = "/usr/bin/x"})),
            -1);
}

// A process with a name of its own: /bin/sleep started through a link of that name.
class NamedProcess {
 public:
  // Returns once the kernel shows the new name, or after the last attempt. The kernel keeps at
  // most 15 characters of a process name, hence the shortened comparison with comm.
  NamedProcess(const fs::path& dir, const std::string& name) {
    fs::create_symlink("/bin/sleep", dir / name);
    pid_ = Spawn({.argv = {(dir / name).string(), "30"}, .in = Stream::Null(), .out = Stream::Null()});
    if (pid_ < 0) throw std::runtime_error("spawn failed");
    // Its command line is the link's until exec is done.
    for (int i = 0; i < 200 && ReadFile("/proc/" + std::to_string(pid_) + "/comm") != name.substr(0, 15) + "\n"; ++i) {
      // 200 rounds of 5 ms bound the wait to about one second.
      usleep(5000);
    }
  }
  // The wait after the kill collects the child; without it a zombie would keep the pid visible
  // under /proc to later checks.
  ~NamedProcess() {
    kill(pid_, SIGKILL);
    WaitExit(pid_);
  }
  std::string pid() const { return std::to_string(pid_); }

 private:
  pid_t pid_;
};

TEST(Checks, InputPidAndNameAreFixedTexts) {
  TempDir dir;
  // Declared after the directory, so the process is gone before the directory with its link is
  // removed. The name is longer than the 15 characters in comm, so a search there alone could not
  // find all of it.
  const NamedProcess probe(dir.path(), "travekXprobe-process-name");
  const std::string self = std::to_string(getpid());
  const std::string name = "travekXprobe-process-name";
  // Each input is the pid list, then optionally a name and an exclusion. The result holds a
  // verdict for the pids, one for the name, the pids found and the pids refused. Blanks and
  // repeats vanish from " self ,self", but a leading zero is refused, because pids are compared as
  // written and not as numbers.
  const std::vector<std::pair<std::vector<std::string>, PidNameCheck>> cases = {
      {{self}, {true, true, {self}, {}}},
      {{" " + self + " ," + self}, {true, true, {self}, {}}},
      {{self + ",999999999"}, {false, true, {self, "999999999"}, {"999999999"}}},
      {{"[0-9]*,.*"}, {false, true, {"[0-9]*", ".*"}, {"[0-9]*", ".*"}}},  // no patterns
      {{"0" + self}, {false, true, {"0" + self}, {"0" + self}}},
      {{self, name}, {true, true, {self, probe.pid()}, {}}},
      {{"", "travek.probe"}, {true, false, {}, {}}},                       // "." is no wildcard
      {{"", name, "probe-process"}, {true, false, {}, {}}},                 // excluded
  };
  for (const auto& [input, expected] : cases) {
    const std::string ids = input[0];
    // Parts left out of a case become empty texts, which is how a check of one kind alone is asked
    // for.
    const std::string wanted = input.size() > 1 ? input[1] : "";
    const std::string excluded = input.size() > 2 ? input[2] : "";
    EXPECT_EQ(check_input_pid_name(ids, wanted, excluded), expected) << ids << " / " << wanted;
  }
}

// Options are parsed first, then the message is decoded as JSON and returned. It is also logged,
// and only that logged copy passes the password filter.
TEST(ModuleArgument, DecodesAndFiltersTheMessage) {
  CaptureLog log;
  EXPECT_EQ(get_module_argument({"-m", R"({"a": [1]})", "-l", "DEBUG"}, log), ordered_json::parse(R"({"a": [1]})"));
  EXPECT_EQ(log.messages(), (std::vector<std::string>{"Enter get_module_argument", R"(message: {"a": [1]})"}));
  log.records.clear();
  // The caller still gets the real value while the log record comes out empty. An unknown level
  // such as LOUD does not make the call fail.
  EXPECT_EQ(get_module_argument({"--message", R"({"PassWord": "s3cret"})", "--log_level", "LOUD"}, log)["PassWord"],
            "s3cret");
  EXPECT_EQ(log.messages(), (std::vector<std::string>{"Enter get_module_argument", ""})) << "a password word in any case";
  // Errors reach the caller as exceptions: broken JSON as the library's parse error, an unknown
  // option as the parser's exit.
  EXPECT_THROW(get_module_argument({"-m", "{not json"}, log), nlohmann::ordered_json::parse_error);
  EXPECT_THROW(get_module_argument({"-x"}, log), args::ParserExit);
}

TEST(ResetLogLevel, FileLoggersNamedByTheFiles) {
  TempDir dir;
  // Both loggers write to subdirectories of the directory passed to reset_log_level, so the search
  // for log files has to descend.
  const auto logger = file_log::init_log("lvprobe.log", (dir / "collector").string(), "", LogLevel::WARNING);
  const auto rotated = file_log::init_log("lvrotated.log", (dir / "other").string(), "", LogLevel::WARNING);
  // After this only a rotated backup is left of the second log, and its name, lvrotated.log.1.zip,
  // matches no logger.
  fs::remove(dir / "other" / "lvrotated.log");
  WriteFile(dir / "other" / "lvrotated.log.1.zip", "");
  ASSERT_FALSE(logger->is_enabled_for(LogLevel::DEBUG));
  // An unknown level name is ignored and leaves the loggers as they were.
  reset_log_level("LOUD", dir.path().string());
  EXPECT_FALSE(logger->is_enabled_for(LogLevel::DEBUG));
  reset_log_level("DEBUG", dir.path().string());
  EXPECT_TRUE(logger->is_enabled_for(LogLevel::DEBUG));
  EXPECT_FALSE(rotated->is_enabled_for(LogLevel::DEBUG)) << "rotated backups name no logger";
}

}  // namespace
}  // namespace travek::support
