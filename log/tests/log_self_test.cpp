// The self-log: its set-up from the default configuration, its lines and its file mode.
#include "log_test_support.h"

#include <sched.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <thread>

namespace {

using namespace logtest;
using TravekLog::LogHandlerRecorder;

LogHandlerRecorder& Recorder() { return *LogHandlerRecorder::GetRecorder(); }

// A default configuration directory whose DefaultLogCfg.json holds the given text.
struct DefaultCfg {
  travek::testing::TempDir dir{"log-default"};
  fs::path logs = dir / "logs";
  DefaultCfg() { fs::create_directory(logs); }
  void Write(const std::string& text) {
    travek::testing::WriteFile(dir / TravekLog::kDefaultCfgName, text, 0600);
  }
  void WriteFor(const std::string& logPath) {
    CfgFields fields;
    fields.logPath = logPath;
    fields.logFile = "self.log";
    Write(CfgJson(fields).dump());
  }
  // The suffix lets a test name the directory with a trailing slash.
  void Point(const std::string& suffix = "") {
    ::setenv(TravekLog::kDefaultCfgEnv, (dir.path().string() + suffix).c_str(), 1);
  }
};

// While no self-log path is set, problems found by the set-up go to standard output, so the
// captured text is where a test sees them.
std::string CapturedSetUp() {
  ::testing::internal::CaptureStdout();
  Recorder().SetLogSelfFile();
  return ::testing::internal::GetCapturedStdout();
}

TEST(SelfLog, SilentWithoutDefaultConfiguration) {
  ::unsetenv(TravekLog::kDefaultCfgEnv);
  EXPECT_EQ(TravekLog::GetDefaultCfgDir(), "");
  ::testing::internal::CaptureStdout();
  travek::testing::TempDir dir("log-self");
  // Only the first field, logPath, is given; the others keep their defaults.
  WriteCfg(dir / "cfg.json", CfgFields{dir.path().string()});
  EXPECT_EQ(Recorder().CreateLogHandler(dir.path() / "cfg.json"), 1);
  TravekLog::LogSelf("nobody reads %d", 1);
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
  EXPECT_EQ(TravekLog::GetLogSelfPath(), "");
}

TEST(SelfLog, SetUpRetriesUntilTheDefaultConfigurationExists) {
  DefaultCfg def;
  def.Point("/");
  EXPECT_EQ(TravekLog::GetDefaultCfgDir(), def.dir.path().string() + "/");
  // A missing file is no error: nothing is printed and the path stays empty, which leaves a later
  // call free to try again.
  EXPECT_EQ(CapturedSetUp(), "");
  EXPECT_EQ(TravekLog::GetLogSelfPath(), "");

  // With a trailing slash on the directory the self-log path still has one "/".
  def.WriteFor(def.logs.string() + "/");
  def.Point();
  EXPECT_EQ(TravekLog::GetDefaultCfgFile(), (def.dir / TravekLog::kDefaultCfgName).string());
  EXPECT_EQ(CapturedSetUp(), "");
  EXPECT_EQ(TravekLog::GetLogSelfPath(), (def.logs / "self.log").string());

  // Set once: a later default configuration changes nothing.
  fs::create_directory(def.dir / "other");
  def.WriteFor((def.dir / "other").string());
  Recorder().SetLogSelfFile();
  EXPECT_EQ(TravekLog::GetLogSelfPath(), (def.logs / "self.log").string());
}

TEST(SelfLog, BadDefaultConfigurationsLeaveNoPath) {
  struct BadCase {
    std::string text;
    std::string console;
  };
  DefaultCfg def;
  def.Point();
  // The expected texts are only beginnings, because the JSON library's messages go on after the
  // error number.
  const std::vector<BadCase> cases = {
      {R"({"logPath":"@DIR@/missing","logFile":"self.log"})",
       "SetLogSelfFile: defaultPath is not existed! defaultPath: @DIR@/missing\n"},
      {"{not json", "SetLogSelfFile: Json parse exception: [json.exception.parse_error.101]"},
      {R"({"logPath":3,"logFile":"self.log"})", "SetLogSelfFile: Json parse exception: [json.exception.type_error.302]"},
      {R"({"logFile":"self.log"})", "SetLogSelfFile: Json parse exception: [json.exception.out_of_range.403]"},
  };
  for (const BadCase& c : cases) {
    std::string text = c.text;
    std::string console = c.console;
    // The directory is known only at run time, so it replaces the 5 characters of the mark in both
    // the configuration and the expected message.
    for (std::string* s : {&text, &console}) {
      if (size_t at = s->find("@DIR@"); at != std::string::npos) {
        s->replace(at, 5, def.dir.path().string());
      }
    }
    def.Write(text);
    std::string out = CapturedSetUp();
    EXPECT_EQ(out.rfind(console, 0), 0u) << text << "\n" << out;
    // One line for each attempt: a bad configuration is reported once and not again by a later
    // step of the set-up.
    EXPECT_EQ(std::count(out.begin(), out.end(), '\n'), 1) << out;
    // The empty path is also what lets the next case run the set-up again in the same process.
    EXPECT_EQ(TravekLog::GetLogSelfPath(), "");
  }
  // A host creating a handler meanwhile gets its handler, not an exception.
  travek::testing::TempDir dir("log-self");
  WriteCfg(dir / "cfg.json", CfgFields{dir.path().string()});
  ::testing::internal::CaptureStdout();
  // The last bad configuration, the one without logPath, is still in place here.
  EXPECT_EQ(Recorder().CreateLogHandler(dir.path() / "cfg.json"), 1);
  ::testing::internal::GetCapturedStdout();
}

TEST(SelfLog, LinesFitTheBuffer) {
  DefaultCfg def;
  def.WriteFor(def.logs.string());
  def.Point();
  Recorder().SetLogSelfFile();
  // 1023 characters are the longest text that gets through. With 1024 the line is left out as a
  // whole, not cut off, so no t appears in the file.
  const std::string fits(1023, 'f');
  const std::string tooLong(1024, 't');
  TravekLog::LogSelf("%s", fits.c_str());
  TravekLog::LogSelf("%s", tooLong.c_str());
  TravekLog::LogSelf("ends with a line feed %d\n", 7);
  TravekLog::LogSelf("%s", "");
  // A line feed is added only where the text does not end with one: the third text keeps its
  // single one, and the empty text becomes an empty line.
  EXPECT_EQ(travek::testing::ReadFile(def.logs / "self.log"), fits + "\nends with a line feed 7\n\n");
}

TEST(SelfLog, FileModeUnderARestrictiveMask) {
  DefaultCfg def;
  def.WriteFor(def.logs.string());
  def.Point();
  Recorder().SetLogSelfFile();
  // The mask has to be in force before the first line, because writing that line creates the file:
  // 0660 without the bits of 077 is 0600.
  mode_t old = ::umask(077);
  TravekLog::LogSelf("first");
  ::umask(old);
  EXPECT_EQ(ModeOf(def.logs / "self.log"), 0600) << "the mask narrows 0660 for other users";

}

TEST(SelfLog, GroupUserKeepsGroupModeUnderARestrictiveMask) {
  TRAVEK_REQUIRE_ROOT();
  DefaultCfg def;
  def.WriteFor(def.logs.string());
  def.Point();
  // Done before the fork, so the child inherits the self-log path and the parent can check the
  // file that the child writes.
  Recorder().SetLogSelfFile();
  // The password database names this process's user "travek" inside a private mount
  // namespace of a child process.
  fs::path passwd = def.dir / "passwd";
  travek::testing::WriteFile(passwd, "travek:x:" + std::to_string(::getuid()) + ":0::/root:/bin/sh\n", 0644);
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  // The child ends with _exit, so the destructors and exit handlers it inherited from the test
  // program do not run a second time.
  if (child == 0) {
    // The order matters: first a mount namespace of its own, then private propagation, and only
    // then the bind mount. Without the second step the replaced /etc/passwd could spread to the
    // rest of the system. A failed step skips those after it and makes the exit status 1.
    bool ok = ::unshare(CLONE_NEWNS) == 0 && ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0 &&
              ::mount(passwd.c_str(), "/etc/passwd", nullptr, MS_BIND, nullptr) == 0;
    ::umask(077);
    TravekLog::LogSelf("as travek");
    ::_exit(ok ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "no private mount namespace";
  EXPECT_EQ(travek::testing::ReadFile(def.logs / "self.log"), "as travek\n");
  // Same mask as in the test before, but the group bits survive: 0660 instead of 0600, because the
  // user is now named "travek".
  EXPECT_EQ(ModeOf(def.logs / "self.log"), 0660);
}

TEST(SelfLog, PathIsPublishedSafelyToOtherThreads) {
  DefaultCfg def;
  def.WriteFor(def.logs.string());
  def.Point();
  std::atomic<bool> stop{false};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    // The threads log before a path exists, so the path appears while they are reading it. How
    // many of their early lines are dropped depends on timing, so the test does not count them.
    threads.emplace_back([&, t] {
      int n = 0;
      while (!stop.load()) {
        TravekLog::LogSelf("thread %d line %d", t, n++);
      }
      TravekLog::LogSelf("thread %d done", t);
    });
  }
  Recorder().SetLogSelfFile();
  // Must follow the set-up: a thread that sees stop also sees the path, so its "done" line has to
  // be in the file.
  stop = true;
  for (auto& th : threads) {
    th.join();
  }
  std::string text = travek::testing::ReadFile(def.logs / "self.log");
  for (int t = 0; t < 4; ++t) {
    EXPECT_NE(text.find("thread " + std::to_string(t) + " done\n"), std::string::npos);
  }
}

}  // namespace
