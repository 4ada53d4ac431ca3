// Loading a log configuration: key checks, field values and header directives; writing anew
// one that holds no JSON.
#include "log_test_support.h"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "common/posix.h"
#include "log/log_cfg.h"
#include "log/log_self.h"

namespace {

using namespace logtest;
using TravekLog::LogHandler;

// Replaces every occurrence in one left-to-right pass. The search resumes behind the inserted
// text, so a replacement that contains the searched text is not expanded again. The searched text
// must not be empty, since an empty one matches at every position and the loop would not end.
std::string Replace(std::string text, const std::string& from, const std::string& to) {
  for (size_t pos = text.find(from); pos != std::string::npos; pos = text.find(from, pos + to.size())) {
    text.replace(pos, from.size(), to);
  }
  return text;
}

// Six of the seven required keys without the outer braces. A case puts its own logPath in front
// and the closing brace behind, so only the path varies.
constexpr const char* kGoodTail =
    R"("logFile":"a.log","logLevel":"INFO","logSize":1048576,"backupCount":3,)"
    R"("autoReload":false,"logHeaderFormat":"%time%level")";

struct LoadCase {
  const char* name;
  std::string text;      // "@DIR@" stands for an existing directory
  int expected;
  std::string selfLog;   // a line the failure leaves in the self-log
};

// Each row changes one aspect of an otherwise loadable file. 1048576.0 and 1e6 are whole numbers
// in value, but JSON reads them as floating point, so the unsigned check on logSize rejects them;
// -1 fails for backupCount because it is signed. In the row where logPath and logFile are both 7,
// the expected line names logPath, which fixes the order of the checks.
TEST(ParseCfg, ChecksKeysAndTypesInOrder) {
  SelfLog self;
  travek::testing::TempDir dir("log-cfg");
  const std::string tail = kGoodTail;
  const std::vector<LoadCase> cases = {
      {"extra keys ignored", R"({"logPath":"@DIR@","extra":[1,2],)" + tail + "}", 0, ""},
      {"fraction", R"({"logPath":"@DIR@","logFile":"a.log","logLevel":"INFO","logSize":1048576.0,"backupCount":3,"autoReload":false,"logHeaderFormat":"%time"})",
       -1, "SetCfgInfo: Json type logSize checking failed."},
      {"exponent", R"({"logPath":"@DIR@","logFile":"a.log","logLevel":"INFO","logSize":1e6,"backupCount":3,"autoReload":false,"logHeaderFormat":"%time"})",
       -1, "SetCfgInfo: Json type logSize checking failed."},
      {"negative", R"({"logPath":"@DIR@","logFile":"a.log","logLevel":"INFO","logSize":10,"backupCount":-1,"autoReload":false,"logHeaderFormat":"%time"})",
       -1, "SetCfgInfo: Json type backupCount checking failed."},
      {"string number", R"({"logPath":"@DIR@","logFile":"a.log","logLevel":"INFO","logSize":"3","backupCount":3,"autoReload":false,"logHeaderFormat":"%time"})",
       -1, "SetCfgInfo: Json type logSize checking failed."},
      {"string bool", R"({"logPath":"@DIR@","logFile":"a.log","logLevel":"INFO","logSize":10,"backupCount":3,"autoReload":"true","logHeaderFormat":"%time"})",
       -1, "SetCfgInfo: Json type autoReload checking failed."},
      {"first failing key", R"({"logPath":7,"logFile":7,"logLevel":"INFO","logSize":10,"backupCount":3,"autoReload":true,"logHeaderFormat":"%time"})",
       -1, "SetCfgInfo: Json type logPath checking failed."},
      {"missing key", R"({"logPath":"@DIR@","logFile":"a.log","logLevel":"INFO","logSize":10,"backupCount":3,"autoReload":false})",
       -1, "SetCfgInfo: Json filed checking exception: [json.exception.out_of_range.403] key 'logHeaderFormat' not found"},
      {"array", R"([1,2,3])", -1, "SetCfgInfo: Json filed checking exception: [json.exception.type_error"},
      {"missing dir", R"({"logPath":"@DIR@/nowhere",)" + tail + "}", -1,
       "ParseCfg: logPath is not existed! logPath: @DIR@/nowhere"},
      {"empty file", "", -1, "ParseCfg: Json parse exception: [json.exception.parse_error.101]"},
      {"comment", "// no comments\n{}", -1, "ParseCfg: Json parse exception: "},
  };
  int index = 0;
  for (const LoadCase& c : cases) {
    // Each case gets a file of its own, cfg0.json, cfg1.json and so on, so no case reads what
    // another one wrote.
    fs::path cfg = dir / ("cfg" + std::to_string(index++) + ".json");
    travek::testing::WriteFile(cfg, Replace(c.text, "@DIR@", dir.path().string()), 0600);
    LogHandler handler(cfg.string());
    EXPECT_EQ(TravekLog::ParseCfg(handler), c.expected) << c.name;
    // The expected line goes through the same substitution as the file text, because the
    // missing-directory message quotes the real path.
    if (!c.selfLog.empty()) {
      EXPECT_TRUE(self.Contains(Replace(c.selfLog, "@DIR@", dir.path().string()))) << c.name << "\n" << self.Text();
    }
  }
  // This file is never created, so the load fails at reading, before there is any JSON to parse.
  LogHandler missing((dir / "absent.json").string());
  EXPECT_EQ(TravekLog::ParseCfg(missing), -1);
  EXPECT_TRUE(self.Contains("ParseCfg: Read config file failed! cfgFile: " + (dir / "absent.json").string()));
}

TEST(ParseCfg, AssignsFieldsAndKeepsThemOnFailure) {
  SelfLog self;
  travek::testing::TempDir dir("log-cfg");
  fs::create_directory(dir / "logs");
  fs::path cfg = dir / "cfg.json";
  CfgFields fields;
  // The trailing slash has to disappear when the path is resolved; the checks below expect the
  // directory without it and exactly one slash before the file name.
  fields.logPath = (dir / "logs").string() + "/";
  fields.logFile = "plugin.log";
  // Level names are case-sensitive, so this one is unknown and takes the default 2, which is also
  // the value of INFO.
  fields.logLevel = "info";
  // The count is kept in one byte: 258 - 256 = 2, the value expected below.
  fields.backupCount = 258;
  fields.logSize = 5000;
  fields.autoReload = true;
  fields.logHeaderFormat = "%time%level%pid%tid%tname%file%function%line";
  WriteCfg(cfg, fields);
  LogHandler handler(cfg.string());
  ASSERT_EQ(TravekLog::ParseCfg(handler), 0);
  // Taken before the failed reload, so it can serve as the reference for what must not change.
  TravekLog::LogCfgInfo info = handler.GetCfgInfo();
  EXPECT_EQ(info.GetLogPath(), (dir / "logs").string());
  EXPECT_EQ(info.GetLogFilePath(), (dir / "logs" / "plugin.log").string());
  EXPECT_EQ(info.GetLogLevel(), 2);
  EXPECT_EQ(info.GetBackupCount(), 2);
  EXPECT_EQ(info.GetLogSize(), 5000u);
  EXPECT_TRUE(info.GetAutoReload());
  // All eight directives are present: 1 + 2 + 4 + 8 + 16 + 32 + 64 + 128 = 255.
  EXPECT_EQ(handler.GetFmtBits(), 255);

  // A broken file changes nothing, not even the header bits.
  travek::testing::WriteFile(cfg, R"({"logPath":"/nowhere/at/all","logFile":"x","logLevel":"ERROR","logSize":1,"backupCount":1,"autoReload":false,"logHeaderFormat":"%level"})", 0600);
  // Only the directory is unusable here; the other values have their right types. Had the reload
  // assigned fields before checking the path, the level would now be 0 and the header bits 2.
  EXPECT_EQ(handler.ReloadCfg(cfg.string()), -1);
  EXPECT_EQ(handler.GetCfgInfo().GetLogFilePath(), info.GetLogFilePath());
  EXPECT_EQ(handler.GetCfgInfo().GetLogLevel(), 2);
  EXPECT_EQ(handler.GetFmtBits(), 255);

  // The root directory keeps its one slash; a relative path is taken from the working directory.
  fields.logPath = "/";
  // Another unknown name. It also gives 2, so the default applies on a reload as it does on the
  // first load.
  fields.logLevel = "TRACE";
  WriteCfg(cfg, fields);
  ASSERT_EQ(handler.ReloadCfg(cfg.string()), 0);
  EXPECT_EQ(handler.GetCfgInfo().GetLogFilePath(), "/plugin.log");
  EXPECT_EQ(handler.GetCfgInfo().GetLogLevel(), 2);
  fs::path cwd = fs::current_path();
  // The working directory belongs to the whole process, so it is put back right after the reload.
  // The reload is checked with EXPECT and not ASSERT, because a fatal failure would leave the test
  // before that happens.
  fs::current_path(dir.path());
  fields.logPath = "logs";
  WriteCfg(cfg, fields);
  EXPECT_EQ(handler.ReloadCfg(cfg.string()), 0);
  fs::current_path(cwd);
  EXPECT_EQ(handler.GetCfgInfo().GetLogPath(), (dir / "logs").string());
}

// There is no trimming and no case folding: "DEBUG " with a trailing blank and "debug" both give 2
// instead of 3. The empty name is unknown too.
TEST(ParseLogLevel, NamesAreExact) {
  const std::vector<std::pair<std::string, int>> cases = {
      {"CRITICAL", -1}, {"ERROR", 0}, {"WARNING", 1}, {"INFO", 2}, {"DEBUG", 3},
      {"info", 2},      {"TRACE", 2}, {"", 2},       {"debug", 2}, {"DEBUG ", 2},
  };
  for (const auto& [name, level] : cases) {
    EXPECT_EQ(TravekLog::ParseLogLevel(name), level) << name;
  }
}

TEST(SetFmtBits, DirectivesGiveBits) {
  SelfLog self;
  struct FmtCase {
    std::string fmt;
    int bits;
    std::string selfLog;
  };
  // A wrong directive is reported and skipped while the others still count. "%time%%level" has an
  // empty piece in the middle, yet gives 1 + 2 = 3; in "%time %level" the blank belongs to the
  // first piece, so only level remains, 2. Leaving out tid gives 255 - 8 = 247. Blanks around the
  // whole text are dropped, but a tab is not, so the tab row has no leading "%" and gives 0. The
  // line feeds in some expected messages pin where the quoted text ends.
  const std::vector<FmtCase> cases = {
      {"%time%level%pid%tid%tname%file%function%line", 255, ""},
      {"%time%level%pid%tname%file%function%line", 247, ""},
      {"%level%time", 3, ""},
      {"  %time%level  ", 3, ""},
      {"%time%time", 1, ""},
      {"time%level", 0, "SetFmtBits: logFmt is invalid! logFmt: time%level"},
      {"", 0, "SetFmtBits: logFmt is invalid! logFmt: \n"},
      {"   ", 0, "SetFmtBits: logFmt is invalid! logFmt:    \n"},
      {"%TIME%level", 2, "SetFmtBits: format is wrong! fmt: %TIME"},
      {"%time%%level", 3, "SetFmtBits: format is wrong! fmt: %\n"},
      {"%time %level", 2, "SetFmtBits: format is wrong! fmt: %time \n"},
      {"\t%time", 0, "SetFmtBits: logFmt is invalid! logFmt: \t%time"},
  };
  for (const FmtCase& c : cases) {
    EXPECT_EQ(TravekLog::FmtBitsOf(c.fmt), c.bits) << "[" << c.fmt << "]";
    if (!c.selfLog.empty()) {
      EXPECT_TRUE(self.Contains(c.selfLog)) << "[" << c.fmt << "]";
    }
  }
}

// Identifies the file behind a path. An unchanged number shows that the content was written into
// the existing file and not into a new one renamed over it. Gives 0 when the path cannot be
// examined.
ino_t InodeOf(const fs::path& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 ? st.st_ino : 0;
}

// Only a file that holds no JSON at all is written anew, in place (same inode and mode); any
// JSON stays as it stands, whether or not it is a usable configuration.
TEST(RewriteCfgTextUnlessJson, ReplacesOnlyTextThatIsNoJson) {
  // The expected result is 1 for a rewritten file and 0 for one left alone; -1, for a file that is
  // missing, is checked after the table.
  struct Case {
    const char* name;
    std::string before;
    int expected;
  };
  const std::string fresh = R"({"logFile":"plugin.log"})" "\n";
  const std::vector<Case> cases = {
      {"empty", "", 1},
      {"blank", " \n\t\n", 1},
      {"cut short", R"({"autoReload":false,"backupCount":3,"logFi)", 1},
      {"cut inside a string", R"({"logPath":"/var/lo)", 1},
      {"object", R"({"logFile":"mine.log","extra":1})", 0},
      {"null", "null", 0},
      {"array", "[1,2]", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    travek::testing::TempDir dir("log-rewrite");
    fs::path cfg = dir / "cfg.ini";
    travek::testing::WriteFile(cfg, c.before, 0640);
    // Has to be read before the call, as there is nothing to compare with afterwards.
    ino_t inode = InodeOf(cfg);
    EXPECT_EQ(TravekLog::RewriteCfgTextUnlessJson(cfg.string(), fresh), c.expected);
    EXPECT_EQ(travek::testing::ReadFile(cfg), c.expected == 1 ? fresh : c.before);
    EXPECT_EQ(InodeOf(cfg), inode);
    EXPECT_EQ(ModeOf(cfg), 0640u);
  }
  travek::testing::TempDir dir("log-rewrite");
  // A missing file is an error and must not be created by the attempt.
  EXPECT_EQ(TravekLog::RewriteCfgTextUnlessJson((dir / "missing").string(), fresh), -1);
  EXPECT_FALSE(fs::exists(dir / "missing"));
}

// The rewrite waits while a reader holds its lock on the file, so no reader meets it halfway.
TEST(RewriteCfgTextUnlessJson, WaitsForAReadersLock) {
  travek::testing::TempDir dir("log-rewrite");
  fs::path cfg = dir / "cfg.ini";
  travek::testing::WriteFile(cfg, "", 0600);
  travek::UniqueFd reader(::open(cfg.c_str(), O_RDONLY | O_CLOEXEC));
  ASSERT_TRUE(reader);
  // Reader and rewriter are in the same process, where traditional record locks would not make one
  // wait for the other. The wait tested here therefore needs locks that belong to the open file
  // description.
  ASSERT_EQ(TravekLog::LockWholeFile(reader.get(), F_RDLCK), 0);
  // Starts at 2, which is none of the results 1, 0 and -1, so reading 2 means that the call has
  // not returned.
  std::atomic<int> result{2};
  std::thread rewrite([&] { result = TravekLog::RewriteCfgTextUnlessJson(cfg.string(), "{}\n"); });
  // Gives the thread time to reach the lock. A thread that starts late leaves the result at 2 as
  // well, so a slow machine does not make the check fail.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_EQ(result.load(), 2) << "rewritten under a reader's lock";
  EXPECT_EQ(travek::testing::ReadFile(cfg), "");
  // Must come before the join, which would otherwise wait for a thread that is itself waiting for
  // this lock.
  TravekLog::UnlockWholeFile(reader.get());
  rewrite.join();
  // The file was still empty once the lock was free, so it held no JSON and was rewritten.
  EXPECT_EQ(result.load(), 1);
  EXPECT_EQ(travek::testing::ReadFile(cfg), "{}\n");
}

}  // namespace
