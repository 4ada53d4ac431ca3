/*
 * Chooses the logger for a run and gathers the process facts that the choice rests on.
 * LogChoice::process() collects the login, home, program directory and run loggers; init_log then
 * branches on the login. The service user gets the directory it asked for, or the run logger when
 * it named none; other logins go to CommandLineLogger, which is also the fallback of both service
 * branches. It ends in a null logger, so a LogInitError does not reach the caller.
 */
#include "memwatch/logger_util.h"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <vector>

#include "support/file_logger.h"
#include "support/path_util.h"
#include "support/run_logger.h"

namespace travek::memwatch {
namespace {

namespace fs = std::filesystem;
namespace file_log = support::file_log;

// The real user's entry in the user database; none when it has no entry.
std::optional<passwd> UserEntry(std::vector<char>& buffer) {
  // The strings of the returned entry point into `buffer`, so the caller must keep it alive and
  // unresized while it reads them.
  passwd entry{};
  passwd* found = nullptr;
  buffer.resize(16384);
  while (getpwuid_r(getuid(), &entry, buffer.data(), buffer.size(), &found) == ERANGE) buffer.resize(buffer.size() * 2);
  if (found == nullptr) return std::nullopt;
  return entry;
}

std::string NonEmptyEnv(const char* name) {
  const char* value = std::getenv(name);
  return value == nullptr ? std::string() : std::string(value);
}

// The command-line logger: beside the program's directory, else below the user's home.
std::shared_ptr<support::Logger> CommandLineLogger(const std::string& file_name, const LogChoice& choice) {
  std::vector<std::string> dirs;
  // The logs directory is a sibling of the program's: /opt/x/bin gives /opt/x/logs.
  if (!choice.executable_dir.empty()) dirs.push_back((fs::path(choice.executable_dir).parent_path() / "logs").string());
  if (!choice.home.empty()) dirs.push_back((fs::path(choice.home) / "travek/doctor/logs").string());
  for (const std::string& dir : dirs) {
    try {
      return file_log::init_log(file_name, dir);
    } catch (const file_log::LogInitError&) {
      // Not writable here: the next place.
    }
  }
  // Cuts at the first dot, so "a.b.log" becomes "a"; without a dot, find gives npos and the whole
  // name stays.
  return std::make_shared<support::NullLog>(file_name.substr(0, file_name.find('.')));
}

}  // namespace

LogChoice LogChoice::process() {
  LogChoice choice;
  std::vector<char> buffer;
  // The first variable that is set and not empty wins; the user database is asked only when all
  // four fail.
  for (const char* name : {"LOGNAME", "USER", "LNAME", "USERNAME"}) {
    choice.login = NonEmptyEnv(name);
    if (!choice.login.empty()) break;
  }
  const std::optional<passwd> user = UserEntry(buffer);
  if (choice.login.empty() && user && user->pw_name != nullptr) choice.login = user->pw_name;
  choice.home = NonEmptyEnv("HOME");
  if (choice.home.empty() && user && user->pw_dir != nullptr) choice.home = user->pw_dir;
  std::error_code ec;
  // With the error code a failed read does not throw: executable_dir stays empty and
  // CommandLineLogger skips that candidate.
  const fs::path exe = fs::read_symlink("/proc/self/exe", ec);
  if (!ec) choice.executable_dir = exe.parent_path().string();
  choice.run_loggers = &support::run_log::RunLoggers::process();
  return choice;
}

std::shared_ptr<support::Logger> LoggerUtil::init_log(std::string_view file_name,
                                                      const std::optional<std::string>& log_dir) {
  return init_log(file_name, log_dir, LogChoice::process());
}

std::shared_ptr<support::Logger> LoggerUtil::init_log(std::string_view file_name,
                                                      const std::optional<std::string>& log_dir,
                                                      const LogChoice& choice) {
  const std::string name(file_name);
  if (choice.login != SERVICE_USER) return CommandLineLogger(name, choice);
  if (!log_dir) {
    // The run logger answers a place it cannot write with a null logger, never an error.
    const std::shared_ptr<support::Logger> run_logger =
        choice.run_loggers != nullptr ? choice.run_loggers->init_log(name) : nullptr;
    if (run_logger && !run_logger->is_null()) return run_logger;
    return CommandLineLogger(name, choice);
  }
  try {
    return file_log::init_log(name, *log_dir);
  } catch (const file_log::LogInitError&) {
    return CommandLineLogger(name, choice);
  }
}

std::optional<std::string> LoggerUtil::collector_log_dir() {
  const std::string& base = support::path_util::InstallLayout::current().BASE_LOG_DIR();
  // Without this check an empty base would yield the relative path "collector".
  if (base.empty()) return std::nullopt;
  return (fs::path(base) / "collector").string();
}

}  // namespace travek::memwatch
