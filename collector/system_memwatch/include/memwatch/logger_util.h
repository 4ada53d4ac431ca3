// The logger choice of the memory diagnosis. The suite's own service user "travek" logs
// where the suite's tools log: through the run logger (libscrivo) or, given a directory,
// into a rotating file there. Anyone else (root running "travek doctor", say) gets the
// command-line logger: a rotating file in the "logs" directory beside the program's
// directory, or in <home>/travek/doctor/logs when that cannot be written.
//
//   auto log = LoggerUtil::init_log(MEM_USAGE_LOG, LoggerUtil::collector_log_dir());
//   log->info("Collection start");
//
// Logging never ends the program: when no place can be written, the logger is a null one.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "support/logger.h"

namespace travek::support::run_log {
class RunLoggers;
}

namespace travek::memwatch {

// The subsystem's log files.
inline constexpr std::string_view MEMWATCH_LOG = "memwatch.log";        // driver and sampler base
inline constexpr std::string_view MEM_USAGE_LOG = "mem_usage.log";      // sampler run
inline constexpr std::string_view MEM_CONSUME_LOG = "mem_consume.log";  // stack writer

// The login name that chooses the suite's loggers.
inline constexpr std::string_view SERVICE_USER = "travek";

// What the choice looks at.
struct LogChoice {
  std::string login;           // the running user's login name
  std::string executable_dir;  // the directory of the running program
  std::string home;            // the running user's home directory
  support::run_log::RunLoggers* run_loggers = nullptr;  // the run loggers to use

  // The running process's: the first non-empty of LOGNAME, USER, LNAME and USERNAME, else
  // the user database entry of the real user id; /proc/self/exe; HOME, else the user
  // database; the process's run loggers.
  static LogChoice process();
};

class LoggerUtil {
 public:
  // The logger for a log file name; `log_dir` is where the service user's file logger
  // writes (without one it gets the run logger).
  static std::shared_ptr<support::Logger> init_log(std::string_view file_name,
                                                   const std::optional<std::string>& log_dir = std::nullopt);
  static std::shared_ptr<support::Logger> init_log(std::string_view file_name,
                                                   const std::optional<std::string>& log_dir,
                                                   const LogChoice& choice);
  // The subsystem's log directory: "collector" below the run logger's base log directory;
  // none while the program lies in no install tree.
  static std::optional<std::string> collector_log_dir();
};

}  // namespace travek::memwatch
