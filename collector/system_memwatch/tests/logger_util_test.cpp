// The logger choice by login name with real files: the service user's run logger (through
// the libscrivo stand-in) and file logger, the command-line logger of everyone else, and
// the fallbacks when the first place cannot be written.
#include <gtest/gtest.h>
#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>

#include "memwatch/logger_util.h"
#include "support/path_util.h"
#include "support/run_logger.h"
#include "testing/testing.h"

namespace travek::memwatch {
namespace {

namespace fs = std::filesystem;
using travek::testing::ReadFile;
using travek::testing::TempDir;
using travek::testing::WriteFile;

// Sets the login variables for one scope and puts the old values back.
class LoginEnv {
 public:
  explicit LoginEnv(std::initializer_list<std::pair<const char*, const char*>> values) {
    for (const char* name : kNames) {
      const char* old = std::getenv(name);
      saved_.emplace_back(name, old ? std::optional<std::string>(old) : std::nullopt);
      unsetenv(name);
    }
    for (const auto& [name, value] : values) setenv(name, value, 1);
  }
  ~LoginEnv() {
    for (const auto& [name, value] : saved_) value ? setenv(name, value->c_str(), 1) : unsetenv(name);
  }

 private:
  static constexpr const char* kNames[] = {"LOGNAME", "USER", "LNAME", "USERNAME"};
  std::vector<std::pair<const char*, std::optional<std::string>>> saved_;
};

TEST(LoggerUtil, LoginNameFromTheEnvironmentThenTheUserDatabase) {
  const passwd* self = getpwuid(getuid());
  ASSERT_NE(self, nullptr);
  struct Case {
    std::initializer_list<std::pair<const char*, const char*>> env;
    std::string login;
  } cases[] = {
      {{{"LOGNAME", "travek"}, {"USER", "root"}}, "travek"},
      {{{"LOGNAME", "root"}, {"USER", "travek"}}, "root"},
      {{{"LOGNAME", ""}, {"USER", "travek"}}, "travek"},  // set but empty does not count
      {{{"USERNAME", "travek"}}, "travek"},
      {{{"LNAME", "bob"}, {"USERNAME", "travek"}}, "bob"},
      {{}, self->pw_name},
  };
  for (const auto& c : cases) {
    LoginEnv env(c.env);
    EXPECT_EQ(LogChoice::process().login, c.login);
  }
  const LogChoice choice = LogChoice::process();
  EXPECT_EQ(choice.executable_dir, fs::canonical("/proc/self/exe").parent_path().string());
  EXPECT_NE(choice.run_loggers, nullptr);
}

class LoggerChoice : public ::testing::Test {
 protected:
  LoggerChoice() {
    fs::create_directories(tmp / "prog/bin");
    choice.executable_dir = (tmp / "prog/bin").string();
    choice.home = (tmp / "home").string();
  }
  // Logs one line through the chosen logger and tells which file received it.
  std::string Written(const std::string& file_name, const std::optional<std::string>& dir) {
    const auto logger = LoggerUtil::init_log(file_name, dir, choice);
    logger->error("probe line of %s", file_name);
    for (const auto& entry : fs::recursive_directory_iterator(tmp.path())) {
      if (entry.is_regular_file() && entry.path().filename() == file_name &&
          ReadFile(entry.path()).find("probe line of " + file_name) != std::string::npos) {
        return fs::relative(entry.path(), tmp.path()).string();
      }
    }
    return "";
  }

  TempDir tmp;
  LogChoice choice;
};

TEST_F(LoggerChoice, ByLoginNameWithFallbacks) {
  const std::string collector = (tmp / "collector").string();
  choice.login = "root";
  EXPECT_EQ(Written("a.log", collector), "prog/logs/a.log");
  choice.login = "travek";
  EXPECT_EQ(Written("b.log", collector), "collector/b.log");

  // The first choice cannot be written: a file stands where a directory must be made.
  WriteFile(tmp / "blocked", "");
  EXPECT_EQ(Written("c.log", (tmp / "blocked/collector").string()), "prog/logs/c.log");
  fs::create_directories(tmp / "other/bin");
  WriteFile(tmp / "other/logs", "");
  choice.executable_dir = (tmp / "other/bin").string();
  choice.login = "root";
  EXPECT_EQ(Written("d.log", collector), "home/travek/doctor/logs/d.log");
  // Nowhere to write: logging is off, the program goes on.
  WriteFile(tmp / "nohome", "");
  choice.home = (tmp / "nohome").string();
  const auto off = LoggerUtil::init_log("e.log", collector, choice);
  EXPECT_TRUE(off->is_null());
}

// An install tree with the libscrivo stand-in, as the suite lays it out.
support::path_util::InstallLayout ScrivoTree(const fs::path& root, const fs::path& home) {
  const fs::path scrivo = root / "tools/log/lib/libscrivo.so";
  fs::create_directories(scrivo.parent_path());
  const fs::path staged = travek::testing::StageRoot() / "tools/log/lib/libscrivo.so";
  EXPECT_TRUE(fs::exists(staged)) << "the libscrivo stand-in is installed into the stage";
  fs::copy_file(staged, scrivo);
  fs::permissions(scrivo, fs::perms(0755));
  return support::path_util::InstallLayout(
      {.executable = (root / "travekplugins/sys_diagnosis/components/tool/allocwatch").string(),
       .home = home.string()});
}

TEST_F(LoggerChoice, ServiceUserWithoutDirectoryGetsTheRunLogger) {
  const fs::path root = tmp / "opt/Travek";
  support::run_log::RunLoggers run_loggers(ScrivoTree(root, tmp / "home"));
  choice.run_loggers = &run_loggers;
  choice.login = "travek";
  EXPECT_EQ(Written("memwatch.log", std::nullopt), "opt/Travek/logs/components_log/memwatch.log");
  EXPECT_TRUE(fs::exists(root / "logs/components_log/log_config/memwatch.log_cfg.json"));
}

TEST_F(LoggerChoice, ServiceUserRunLoggerThatCannotWriteFallsBack) {
  const fs::path root = tmp / "opt/Travek";
  support::run_log::RunLoggers run_loggers(ScrivoTree(root, tmp / "home"));
  WriteFile(root / "logs", "");  // a file where the run logger's directories must be made
  choice.run_loggers = &run_loggers;
  choice.login = "travek";
  EXPECT_EQ(Written("memwatch.log", std::nullopt), "prog/logs/memwatch.log");
}

}  // namespace
}  // namespace travek::memwatch
