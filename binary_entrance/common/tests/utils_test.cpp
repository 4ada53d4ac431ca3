/*
 * Exercises the path, file, directory, text, sleep, command and task-parameter helpers against
 * real temporary trees and the live process environment. Tests that depend on HOME run in a
 * fixture that swaps the variable for a fresh directory and restores it afterwards, because the
 * environment is shared by the whole process. Two small functions turn a file's mode and a thrown
 * error into plain values that can be compared. Many cases pin exact error texts or odd results,
 * so a change in a helper's wording or parsing shows up here.
 */
#include <signal.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

#include "testing/testing.h"
#include "travek_common/file_utils.h"
#include "travek_common/plugin_utils.h"
#include "travek_common/zir_izozeruva_plugin.h"

namespace {

namespace fs = std::filesystem;
using namespace TravekCommon;
using nlohmann::json;
using travek::testing::ReadFile;
using travek::testing::TempDir;
using travek::testing::WriteFile;

// Uses lstat, so a symbolic link reports its own mode and not its target's. The mask drops the
// file type and keeps the permission, setuid, setgid and sticky bits. If lstat fails, the test is
// marked failed and the zeroed struct yields 0.
mode_t ModeOf(const fs::path& path) {
  struct stat st {};
  EXPECT_EQ(lstat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

// Turns a thrown standard exception into its text. A call that does not throw yields a marker, so
// a comparison with an expected message fails instead of passing unnoticed.
std::string ErrorOf(const std::function<void()>& call) {
  try {
    call();
  } catch (const std::exception& e) {
    return e.what();
  }
  return "(no error)";
}

// HOME pointed at a fresh tree for one test.
class HomeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* old = getenv("HOME");
    // An unset HOME and an empty one are different states, so a flag is kept beside the text. The
    // value is copied before setenv, which may invalidate the pointer from getenv.
    hadHome_ = old != nullptr;
    oldHome_ = hadHome_ ? old : "";
    setenv("HOME", home_.path().c_str(), 1);
  }
  // The test framework calls this even after a failed assertion in the test body, so later tests
  // see the HOME they would have had.
  void TearDown() override {
    if (hadHome_) {
      setenv("HOME", oldHome_.c_str(), 1);
    } else {
      unsetenv("HOME");
    }
  }
  void WriteIni(const std::string& text) {
    fs::create_directories(home_ / "Travek/conf");
    WriteFile(home_ / "Travek/conf/install.ini", text);
  }
  TempDir home_;
  bool hadHome_ = false;
  std::string oldHome_;
};

// A trailing slash does not count as a level: "/a/b/" gives "/a". When cutting at the last slash
// would leave nothing, as for "/a", or there is no slash, the path comes back unchanged.
TEST(FileUtils, ParentPathTable) {
  const struct {
    const char* path;
    const char* parent;
  } cases[] = {
      {"/a/b/c", "/a/b"}, {"/a/b/", "/a"}, {"/a", "/a"}, {"/", "/"},
      {"a/b", "a"},       {"abc", "abc"},  {"//a", "/"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(GetParentPath(c.path), c.parent) << c.path;
  }
  EXPECT_THROW(GetParentPath(""), std::out_of_range);
}

// The first line containing the key wins, and its value starts after the first "=" of that line.
// Hence "key=1 INSTALL_PATH=/c" yields "1 INSTALL_PATH=/c". Trailing blanks and carriage returns
// stay in the value, and an empty value is returned as such, without falling back to "/opt".
TEST_F(HomeTest, InstallPathTable) {
  const struct {
    const char* ini;  // null: no file
    const char* install;
  } cases[] = {
      {nullptr, "/opt"},
      {"INSTALL_PATH=/srv/tools\nINSTALL_PATH=/second\n", "/srv/tools"},
      {"INSTALL_PATH=/a=b\n", "/a=b"},
      {"# comment\nkey=1 INSTALL_PATH=/c\n", "1 INSTALL_PATH=/c"},
      {"INSTALL_PATH=/d \r\n", "/d \r"},
      {"INSTALL_PATH=", ""},
      {"OTHER=/x\n", "/opt"},
  };
  for (const auto& c : cases) {
    // Clears the previous case's file, which would otherwise answer for the case that has none.
    fs::remove_all(home_ / "Travek");
    if (c.ini != nullptr) {
      WriteIni(c.ini);
    }
    EXPECT_EQ(PluginUtils::GetInstallPath(), c.install) << (c.ini ? c.ini : "(none)");
  }
  fs::remove_all(home_ / "Travek");
  EXPECT_EQ(PluginUtils::GetDiagToolsDir(), "/opt/Travek/travekplugins/sys_diagnosis/components/tool/");
}

TEST_F(HomeTest, HomeVariableDecides) {
  // An empty HOME counts as set, so the password database is not consulted; that happens when the
  // variable is absent.
  setenv("HOME", "", 1);
  EXPECT_EQ(PluginUtils::GetHomePath(), "");
  EXPECT_EQ(PluginUtils::GetInstallPath(), "/opt");  // reads /Travek/conf/install.ini
  setenv("HOME", (home_.path().string() + "/x/../y").c_str(), 1);
  // Searching backwards from position 0 can match only at the start, so this compares the prefix
  // and ignores the path that follows.
  EXPECT_EQ(ErrorOf([] { PluginUtils::GetInstallPath(); }).rfind("it is not a canonical path:", 0), 0u);
  unsetenv("HOME");
  EXPECT_FALSE(PluginUtils::GetHomePath().empty());  // from the password database
}

// GetRealPath accepts a last component that does not exist yet, while PluginUtils::RealPath
// returns an empty string for the same path. Two dots inside a name, as in "a..b", are refused
// although they do not form a parent step.
TEST(FileUtils, RealPathOfPathsToBe) {
  TempDir dir;
  std::string real = fs::canonical(dir.path()).string();
  EXPECT_EQ(GetRealPath(dir.path().string() + "/new.txt"), real + "/new.txt");
  EXPECT_EQ(GetRealPath(dir.path().string() + "/.//new.txt"), real + "/new.txt");
  EXPECT_EQ(ErrorOf([&] { GetRealPath(dir.path().string() + "/a..b"); }),
            "it is not a canonical path:" + dir.path().string() + "/a..b");
  EXPECT_EQ(PluginUtils::RealPath(dir.path().string() + "/new.txt"), "");
}

// The path must already equal its resolved form, so a trailing slash is enough to fail. A missing
// path fails differently, with the system's error text appended.
TEST(FileUtils, CanonicalCheck) {
  TempDir dir;
  std::string real = fs::canonical(dir.path()).string();
  EXPECT_NO_THROW(CheckCanonicalPath(real));
  EXPECT_EQ(ErrorOf([&] { CheckCanonicalPath(real + "/"); }), "it is not a canonical path:" + real + "/");
  EXPECT_EQ(ErrorOf([&] { CheckCanonicalPath(real + "/missing"); }),
            "it occur error to check file path:" + real + "/missing error message:No such file or directory");
}

TEST(FileUtils, CreateFolderAndFileModes) {
  TempDir dir;
  std::string root = fs::canonical(dir.path()).string();
  CreateFolder(root + "/a/b/c", 0700);
  for (const char* sub : {"/a", "/a/b", "/a/b/c"}) {
    EXPECT_EQ(ModeOf(root + sub), 0700u) << sub;
  }
  // An existing folder is an error here, whereas PluginUtils::CreateDirectory reports success for
  // one.
  EXPECT_EQ(ErrorOf([&] { CreateFolder(root + "/a", 0700); }),
            "it occur error when creating direct:" + root + "/aerror message:File exists");

  CreateFile(root + "/a/log.txt", 0600);
  EXPECT_EQ(ModeOf(root + "/a/log.txt"), 0600u);
  // Creating a file that exists leaves its content and its mode alone: 0644 stays although 0600
  // was requested.
  WriteFile(root + "/a/kept.txt", "content", 0644);
  CreateFile(root + "/a/kept.txt", 0600);
  EXPECT_EQ(ModeOf(root + "/a/kept.txt"), 0644u);
  EXPECT_EQ(ReadFile(root + "/a/kept.txt"), "content");
  EXPECT_EQ(ReadAll(root + "/a/kept.txt"), "content");
  // A missing file reads as empty text, so the result alone cannot tell it from an empty file.
  EXPECT_EQ(ReadAll(root + "/a/none.txt"), "");

  // A missing parent is an error, and nothing is created in its place.
  EXPECT_EQ(ErrorOf([&] { CreateFile(root + "/missing/f.txt", 0600); }).rfind("it occur error to check file path:", 0), 0u);
  EXPECT_FALSE(fs::exists(root + "/missing"));
}

// The tree holds a link to a directory (via), a link to an existing file (planted) and a link to a
// missing file (dangling). Each assertion on the targets proves that the refusal happened before
// anything was changed behind the link.
TEST(FileUtils, LinksAreRefused) {
  TempDir dir;
  std::string root = fs::canonical(dir.path()).string();
  fs::create_directory(root + "/real");
  fs::create_directory_symlink(root + "/real", root + "/via");
  WriteFile(root + "/target.txt", "untouched", 0644);
  fs::create_symlink(root + "/target.txt", root + "/real/planted");
  fs::create_symlink(root + "/gone.txt", root + "/real/dangling");

  // A directory reached through a link is not canonical.
  EXPECT_EQ(ErrorOf([&] { CreateFolder(root + "/via/sub", 0700); }), "it is not a canonical path:" + root + "/via");
  // A folder made through the link would appear under the real directory, so that is where to
  // look.
  EXPECT_FALSE(fs::exists(root + "/real/sub"));
  EXPECT_FALSE(PluginUtils::CreateDirectory(root + "/via/sub/deeper"));
  EXPECT_FALSE(fs::exists(root + "/real/sub"));

  // A link at the name is never written through, dangling or not.
  EXPECT_EQ(ErrorOf([&] { CreateFile(root + "/real/planted", 0600); }).rfind("it occur error to create file:", 0), 0u);
  EXPECT_EQ(ErrorOf([&] { CreateFile(root + "/real/dangling", 0600); }).rfind("it occur error to create file:", 0), 0u);
  EXPECT_FALSE(PluginUtils::WriteDataToFile(root + "/real/planted", "evil"));
  EXPECT_FALSE(PluginUtils::WriteDataToFile(root + "/real/dangling", "evil"));
  EXPECT_EQ(ReadFile(root + "/target.txt"), "untouched");
  EXPECT_EQ(ModeOf(root + "/target.txt"), 0644u);
  // An open that followed the dangling link with the create flag would have made this file.
  EXPECT_FALSE(fs::exists(root + "/gone.txt"));
  EXPECT_TRUE(fs::is_symlink(root + "/real/planted"));
}

// A newline is appended to the data. Unlike CreateFile, this function replaces existing content
// and narrows an existing mode, here from 0644 to 0600.
TEST(PluginUtils, WriteDataToFile) {
  TempDir dir;
  std::string root = fs::canonical(dir.path()).string();
  ASSERT_TRUE(PluginUtils::WriteDataToFile(root + "/p.log", "{\"a\":1}"));
  EXPECT_EQ(ReadFile(root + "/p.log"), "{\"a\":1}\n");
  EXPECT_EQ(ModeOf(root + "/p.log"), 0600u);

  WriteFile(root + "/old.log", "a much longer earlier content", 0644);
  ASSERT_TRUE(PluginUtils::WriteDataToFile(root + "/old.log", "new"));
  EXPECT_EQ(ReadFile(root + "/old.log"), "new\n");
  EXPECT_EQ(ModeOf(root + "/old.log"), 0600u);

  EXPECT_FALSE(PluginUtils::WriteDataToFile(root + "/missing/f.log", "x"));
  EXPECT_FALSE(fs::exists(root + "/missing"));
  EXPECT_FALSE(PluginUtils::WriteDataToFile(root, "x"));
  // A path with a parent step throws, while the ordinary failures above return false; callers have
  // to handle both.
  EXPECT_THROW(PluginUtils::WriteDataToFile(root + "/../x", "x"), std::runtime_error);
}

TEST(PluginUtils, CreateDirectoryWalk) {
  TempDir dir;
  std::string root = fs::canonical(dir.path()).string();
  EXPECT_TRUE(PluginUtils::CreateDirectory(root + "/x/y/z"));
  EXPECT_EQ(ModeOf(root + "/x/y/z"), 0700u);
  EXPECT_TRUE(PluginUtils::CreateDirectory(root + "/x/y/z/"));  // exists already
  WriteFile(root + "/file", "");
  EXPECT_FALSE(PluginUtils::CreateDirectory(root + "/file/sub"));
  chmod((root + "/x").c_str(), 0500);
  // Root bypasses directory permission bits, so the refusal can be checked only for other users.
  if (geteuid() != 0) {
    EXPECT_FALSE(PluginUtils::CreateDirectory(root + "/x/denied"));
  }
  // Gives back write permission so that entries below the directory can be removed again.
  chmod((root + "/x").c_str(), 0700);
}

TEST(PluginUtils, PathTests) {
  TempDir dir;
  std::string root = fs::canonical(dir.path()).string();
  WriteFile(root + "/f", "");
  fs::create_symlink(root + "/f", root + "/lf");
  fs::create_symlink(root + "/none", root + "/dl");
  mkfifo((root + "/fifo").c_str(), 0600);
  // PluginUtils::ExistFile follows the link to a regular file but rejects a directory. The
  // namespace-level ExistFile used further down is a separate function that also accepts a fifo.
  EXPECT_TRUE(PluginUtils::ExistFile(root + "/lf"));
  EXPECT_FALSE(PluginUtils::ExistFile(root));
  EXPECT_TRUE(PluginUtils::ExistFolder(root));
  EXPECT_FALSE(PluginUtils::ExistPath(root + "/dl"));
  EXPECT_TRUE(PluginUtils::ExistLink(root + "/dl"));
  EXPECT_FALSE(PluginUtils::ExistLink(root + "/f"));
  EXPECT_TRUE(ExistFile(root + "/fifo"));
  EXPECT_FALSE(ExistFile(root + "/dl"));
  EXPECT_TRUE(VerifyPermissions(root + "/f", R_OK));
  EXPECT_EQ(GetFileType(root + "/f"), kRegularFile);
  EXPECT_EQ(GetFileType(root), kDirectory);
  // The type is that of the link itself; a path that does not exist yields kOtherFile instead of
  // an error.
  EXPECT_EQ(GetFileType(root + "/dl"), kSymbolicLink);
  EXPECT_EQ(GetFileType(root + "/fifo"), kFifo);
  EXPECT_EQ(GetFileType("/dev/null"), kCharDevice);
  EXPECT_EQ(GetFileType(root + "/none"), kOtherFile);
  // Returning at all matters here: a blocking open for writing on a fifo without a reader would
  // hang the test.
  EXPECT_FALSE(PluginUtils::WriteDataToFile(root + "/fifo", "x"));  // not a regular file
}

// Both splitters keep empty pieces at the start and in the middle but drop the one after a final
// separator: "x--y----z--" gives x, y, an empty piece and z. An empty separator leaves the text
// whole, and empty text gives no pieces.
TEST(PluginUtils, TextHelpers) {
  using V = std::vector<std::string>;
  EXPECT_EQ(PluginUtils::StringSplit("/d/res/f.log", "/d"), (V{"", "/res/f.log"}));
  EXPECT_EQ(PluginUtils::StringSplit("x--y----z--", "--"), (V{"x", "y", "", "z"}));
  EXPECT_EQ(PluginUtils::StringSplit("abc", "--"), (V{"abc"}));
  EXPECT_EQ(PluginUtils::StringSplit("abc", ""), (V{"abc"}));
  EXPECT_EQ(PluginUtils::StringSplit("", "-"), V{});
  EXPECT_EQ(Split("a,b,,c", ','), (V{"a", "b", "", "c"}));
  EXPECT_EQ(Split("a,", ','), (V{"a"}));
  EXPECT_EQ(Split(",a", ','), (V{"", "a"}));
  EXPECT_EQ(Split("", ','), V{});
  EXPECT_TRUE(StartWith("abc", ""));
  EXPECT_TRUE(StartWith("abc", "ab"));
  EXPECT_FALSE(StartWith("ab", "abc"));
  EXPECT_TRUE(PluginUtils::EndWith("abc", ""));
  EXPECT_TRUE(PluginUtils::EndWith("abc", "bc"));
  EXPECT_FALSE(PluginUtils::EndWith("c", "bc"));
}

// A signal handler may write this type while the interrupted code reads it.
volatile sig_atomic_t gAlarms = 0;
void OnAlarm(int) { gAlarms = gAlarms + 1; }

// The timer fires every 20 ms during a 150 ms sleep, about seven times. A sleep that gave up at
// the first interruption would end after roughly 20 ms and fail the elapsed check.
TEST(PluginUtils, SleepsResumeAfterSignals) {
  struct sigaction action {};
  action.sa_handler = OnAlarm;  // no SA_RESTART: the sleep sees EINTR
  struct sigaction previous {};
  ASSERT_EQ(sigaction(SIGALRM, &action, &previous), 0);
  itimerval timer{};
  timer.it_value.tv_usec = 20000;
  timer.it_interval.tv_usec = 20000;
  ASSERT_EQ(setitimer(ITIMER_REAL, &timer, nullptr), 0);
  auto start = std::chrono::steady_clock::now();
  PluginUtils::MilliSleep(150);
  auto elapsed = std::chrono::steady_clock::now() - start;
  itimerval off{};
  // The timer is disarmed before the old handler returns, because the default action of a late
  // SIGALRM would end the process.
  setitimer(ITIMER_REAL, &off, nullptr);
  sigaction(SIGALRM, &previous, nullptr);
  EXPECT_GT(gAlarms, 0);
  EXPECT_GE(elapsed, std::chrono::milliseconds(150));

  // Zero and values negative as signed return at once; nothing overflows.
  PluginUtils::MilliSleep(0);
  // As a signed number this is -1, and 2 to the power 63 below is the lowest signed value.
  PluginUtils::MilliSleep(UINT64_MAX);
  PluginUtils::SecondSleep(0);
  PluginUtils::SecondSleep(uint64_t{1} << 63);
}

TEST(PluginUtils, PopenCollectsAllOutput) {
  // Stale text shows that the output parameter is replaced, not appended to.
  std::string out = "stale";
  ASSERT_TRUE(PluginUtils::PopenExecuteCmd("head -c 300 /dev/zero | tr '\\0' 'x'", out));
  EXPECT_EQ(out, std::string(300, 'x'));
  ASSERT_TRUE(PluginUtils::PopenExecuteCmd("printf 'a\\000b'", out));
  // The explicit length of 3 keeps the zero byte in the expected text, proving that output is not
  // cut at it.
  EXPECT_EQ(out, std::string("a\0b", 3));
  // This variant returns 0 on success, the reverse of the boolean one above.
  EXPECT_EQ(ZirIzozeruvaPlugin::PopenExecuteCmd("true", out), 0);
  EXPECT_EQ(out, "");
}

TEST(ExecutionPath, OfTheRunningProgram) {
  std::string dir = fs::canonical("/proc/self/exe").parent_path().string() + "/";
  EXPECT_EQ(GetExecutionPath(), dir);
  // The first script does not exist, so the command names the second one. The arguments go last,
  // and the parent steps stay unresolved in the text.
  EXPECT_EQ(ZirIzozeruvaPlugin::GetPyPath("-x 1", "missing_script.py", "other.pyc"),
            dir + "../../../../tools/python_venv/bin/python3 " + dir + "../../../../other.pyc -x 1");
  EXPECT_TRUE(ZirIzozeruvaPlugin::FileExistsCheck(dir));
  EXPECT_FALSE(ZirIzozeruvaPlugin::FileExistsCheck(dir + "missing_script.py"));
  EXPECT_FALSE(GetCurrentDir().empty());
}

// Entries of info.params form the base, and the task's own logLevel replaces the one found there.
// The result directory appears under two keys. The expected tool path relies on the fixture's HOME
// having no ini file, which gives the "/opt" default.
TEST_F(HomeTest, SetParamsAdaptsTheTask) {
  const std::string kill = "/opt/Travek/travekplugins/sys_diagnosis/components/tool/kill_process_diagnosis.sh";
  json task = json::parse(R"({"info":{"params":{"a":1,"logLevel":"x"}},"logLevel":"DEBUG","resultDir":"/r"})");
  json expected = {{"a", 1},          {"logLevel", "DEBUG"}, {"kill_process", kill}, {"result_dir", "/r"},
                   {"resultDir", "/r"}, {"user_name", ""},     {"password", ""}};
  EXPECT_EQ(ZirIzozeruvaPlugin::SetParams(task), expected);

  // A logLevel that is not a string becomes "INFO", and a null user name becomes empty text.
  json other = json::parse(R"({"info":{"user_name":null,"password":"***"},"logLevel":3,"resultDir":"/r"})");
  json adapted = ZirIzozeruvaPlugin::SetParams(other);
  EXPECT_EQ(adapted["logLevel"], "INFO");
  EXPECT_EQ(adapted["user_name"], "");
  EXPECT_EQ(adapted["password"], "***");
  EXPECT_FALSE(adapted.contains("a"));

  json bare = json::parse(R"({"resultDir":"/r"})");
  // Without info or logLevel, the six fixed keys remain: logLevel, kill_process, result_dir,
  // resultDir, user_name and password.
  EXPECT_EQ(ZirIzozeruvaPlugin::SetParams(bare).size(), 6u);
}

// The inputs cover a missing or non-string resultDir, an info or params of the wrong kind, and
// tasks that are not objects. Expecting the library's base exception accepts both its type and its
// missing-key errors.
TEST_F(HomeTest, SetParamsRefusesBadTasks) {
  for (const char* text : {R"({"info":{}})", R"({"resultDir":5})", R"({"resultDir":"/r","info":"x"})",
                           R"({"resultDir":"/r","info":{"params":[1]}})", R"([1,2])", R"("text")"}) {
    json task = json::parse(text);
    EXPECT_THROW(ZirIzozeruvaPlugin::SetParams(task), nlohmann::json::exception) << text;
  }
}

}  // namespace
