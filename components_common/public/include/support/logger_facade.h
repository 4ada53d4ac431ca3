// The logging facade of the suite's other tools: one process-wide logger, a null logger
// until a factory sets it, whose records carry the place of the facade's caller.
//
//   class MyFactory : public LoggerFactoryBase { ... logger_name() ... };
//   Logger::init_logger(MyFactory(LogLevel::INFO));
//   Logger::info("started %s", name);
#pragma once

#include <memory>
#include <string>

#include "support/file_logger.h"
#include "support/logger.h"
#include "support/path_util.h"

namespace travek::support::log_facade {

// Makes the file logger of one name in the install root's components log directory.
class LoggerFactoryBase {
 public:
  explicit LoggerFactoryBase(LogLevel level,
                             const path_util::InstallLayout& layout = path_util::InstallLayout::current());
  virtual ~LoggerFactoryBase() = default;

  // The log file name, such as "tool.log"; set by each concrete factory.
  virtual std::string logger_name() const = 0;
  // The real path of the root's logs/components_log; empty without an install root.
  const std::string& log_dir() const { return log_dir_; }
  LogLevel level() const { return level_; }
  // file_log::init_log of the name, the directory and the level (file_log::LogInitError
  // when the directory or the file cannot be made).
  std::shared_ptr<support::Logger> get_logger() const;

 private:
  LogLevel level_;
  std::string log_dir_;
};

class Logger {
 public:
  // Sets the process's logger from the factory; on an error the logger stays as it was.
  static void init_logger(const LoggerFactoryBase& factory);
  // The process's logger (a null logger until init_logger).
  static std::shared_ptr<support::Logger> get();
  // The path of the logger's file output; "" for a logger without one.
  static std::string abspath();

  template <typename... Args>
  static void log(LogLevel level, LogFormat format, const Args&... args) {
    get()->log(level, format, args...);
  }
  template <typename... Args>
  static void debug(LogFormat format, const Args&... args) {
    get()->debug(format, args...);
  }
  template <typename... Args>
  static void info(LogFormat format, const Args&... args) {
    get()->info(format, args...);
  }
  template <typename... Args>
  static void warning(LogFormat format, const Args&... args) {
    get()->warning(format, args...);
  }
  template <typename... Args>
  static void error(LogFormat format, const Args&... args) {
    get()->error(format, args...);
  }
  template <typename... Args>
  static void critical(LogFormat format, const Args&... args) {
    get()->critical(format, args...);
  }
  // At error level, followed by the text of the exception being handled.
  template <typename... Args>
  static void exception(LogFormat format, const Args&... args) {
    get()->exception(format, args...);
  }
};

}  // namespace travek::support::log_facade
