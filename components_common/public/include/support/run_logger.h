// The run logger: writes the diagnosis programs' run logs through the suite's logging
// library libscrivo, so that they share the format, rotation and levels of the suite's
// other components.
//
// For each logger name it writes a JSON log configuration, asks the library for a handler
// and records the configuration in the registry files shared by all of the suite's
// programs (log_param.json, plugin_config.json, under exclusive flock locks). Without a
// usable library, or without an install root, the caller gets a null logger and logging is
// off.
//
// The library is loaded only from the root that the install rules found, and only when it
// is a regular file owned by root or by the effective user and writable by nobody else:
// loading a library from a place others can write would run their code in this process.
//
// Safe to use from several threads and across fork: the registries have one mutex, which
// no thread holds while the process forks.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "support/logger.h"
#include "support/path_util.h"

namespace travek::support::run_log {

// Level names the library understands, by record level.
std::string_view scrivo_level_name(LogLevel level);

// The four functions of libscrivo, from one loaded copy.
class ScrivoLibrary {
 public:
  using CreateHandlerFn = int (*)(const char* cfg_path);
  using OutputFn = void (*)(int id, const char* level, const char* file, const char* function, long line,
                            const char* message);
  using SetCfgLevelFn = void (*)(const char* cfg_path, const char* level);
  using SetCfgPathFn = void (*)(const char* cfg_path, const char* log_dir);

  // Null when the file is missing, is no regular file, is owned by another user, is
  // writable by group or others, or does not load.
  static std::shared_ptr<const ScrivoLibrary> load(const std::string& path);
  ~ScrivoLibrary();
  ScrivoLibrary(const ScrivoLibrary&) = delete;
  ScrivoLibrary& operator=(const ScrivoLibrary&) = delete;

  int LogCreateHandler(const std::string& cfg_path) const;
  void LogOutputWithoutFormat(int id, std::string_view level, const std::string& file,
                              const std::string& function, long line, const std::string& message) const;
  void LogSetCfgLevel(const std::string& cfg_path, const std::string& level) const;
  void LogSetCfgPath(const std::string& cfg_path, const std::string& log_dir) const;

 private:
  ScrivoLibrary() = default;
  void* handle_ = nullptr;
  CreateHandlerFn create_ = nullptr;
  OutputFn output_ = nullptr;
  SetCfgLevelFn set_level_ = nullptr;
  SetCfgPathFn set_path_ = nullptr;
};

// The library binding, set once when the registries are made.
struct LogConfig {
  std::string SO_PATH;
  std::shared_ptr<const ScrivoLibrary> SO_LIBRARY;
  std::string LOG_DIR;  // of the most recently created run logger
};

// Configuration written for a new logger name.
inline constexpr const char* kHeaderFormat = "%time%level%pid%tname%file%function%line";
inline constexpr unsigned long long kScrivoLogSize = 104857600;
inline constexpr const char* kLogConfigDir = "log_config";
inline constexpr const char* kLogParamFile = "log_param.json";
inline constexpr const char* kLogParamLock = "log_param.lock";
inline constexpr const char* kPluginConfigFile = "plugin_config.json";
inline constexpr const char* kPluginConfigLock = "plugin_log_config.lock";
inline constexpr const char* kConfigPathKey = "plugin_name_to_config_path_dict";
inline constexpr const char* kLogPathKey = "plugin_name_to_log_path_dict";

// An exclusive flock on a lock file (created 0600, left in place), held while it lives.
class LogCfgFileLock {
 public:
  explicit LogCfgFileLock(std::string path);
  ~LogCfgFileLock();
  LogCfgFileLock(const LogCfgFileLock&) = delete;
  LogCfgFileLock& operator=(const LogCfgFileLock&) = delete;
  bool held() const { return fd_ >= 0; }

 private:
  std::string path_;
  int fd_ = -1;
};

// The run loggers of one process with their registries. The process has one
// (RunLoggers::process()); tests make their own from an install layout.
class RunLoggers {
 public:
  explicit RunLoggers(const path_util::InstallLayout& layout);
  static RunLoggers& process();
  ~RunLoggers();
  RunLoggers(const RunLoggers&) = delete;
  RunLoggers& operator=(const RunLoggers&) = delete;

  // The run logger of that name (a log file name such as "db_operation.log"), or a null
  // logger; never null.
  std::shared_ptr<Logger> init_log(const std::string& name);
  // The run logger of that name in that log directory; null when it cannot be made.
  std::shared_ptr<Logger> logger_create(const std::string& log_dir, const std::string& name);

  // Logs "start reset_log_level" and "finish reset_log_level" on the logger, if any, around
  // rest_all_cfg_log_level.
  void reset_log_level(const std::string& level, Logger* logger = nullptr);
  // Sets the level of every registered configuration; only the five level names count.
  void rest_all_cfg_log_level(const std::string& level);
  void reset_cfg_log_level(const std::string& name, const std::string& level);
  void set_cfg_log_level(const std::string& cfg_path, const std::string& level);
  void set_cfg_log_path_and_create_handler(const std::string& cfg_path, const std::string& log_dir);

  // Under log_param.lock: creates log_param.json from memory when missing, else writes
  // memory to it (write) or reads it into memory.
  void update_logger_param(bool write);
  // True unless the registry's entry under the two keys holds the value as one of its
  // "|"-separated elements.
  bool log_param_need_update(const std::string& first_key, const std::string& second_key,
                             const std::string& value) const;
  // Records the directory for the name in plugin_config.json under its lock.
  void update_plugin_log_path(const std::string& name, const std::string& dir);
  // The configuration path of a name, written when missing; empty on failure.
  std::string write_config_json(const std::string& log_dir, const std::string& name);
  // The library's handler id of a name; -1 when it has none.
  int get_log_handler_id(const std::string& name) const;

  LogConfig config() const;
  // The in-memory copy of log_param.json.
  nlohmann::ordered_json logger_param_dict() const;

 private:
  class RunLogger;
  std::string log_config_dir() const;

  path_util::InstallLayout layout_;
  LogConfig config_;
  std::map<std::string, std::shared_ptr<Logger>> logger_name_to_logger_dict_;
  std::map<std::string, int> logger_name_to_log_handler_id_dict_;
  nlohmann::ordered_json logger_param_dict_;
};

// The same operations on the process's run loggers.
std::shared_ptr<Logger> init_log(const std::string& name);
std::shared_ptr<Logger> logger_create(const std::string& log_dir, const std::string& name);
void reset_log_level(const std::string& level, Logger* logger = nullptr);

// The {name: "dir|dir"} map of a plugin_config.json; throws on a file that cannot be read
// or that holds no such map.
nlohmann::ordered_json read_plugin_path_config(const std::string& file);
// Creates the parent directory of a log path when missing with mode 0710, and sets that
// mode again unless the console flag is set.
void initial_log_dirs(const std::string& log_path, bool console);

}  // namespace travek::support::run_log
