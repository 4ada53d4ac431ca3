// The JSON log configuration of a handler: its record, level names and header directives.
#pragma once

#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <string>

namespace TravekLog {

class LogHandler;

// Level numbers; a statement is written when its level is at most the configured one.
enum LogLevelNum : int32_t {
  LOG_CRITICAL = -1,
  LOG_ERROR = 0,
  LOG_WARNING = 1,
  LOG_INFO = 2,
  LOG_DEBUG = 3,
};

// Header directive bits of "logHeaderFormat"; the header writes its fields in this order.
enum LogFmtBit : uint8_t {
  LOG_FMT_TIME = 1,
  LOG_FMT_LEVEL = 2,
  LOG_FMT_PID = 4,
  LOG_FMT_TID = 8,
  LOG_FMT_TNAME = 16,
  LOG_FMT_FILE = 32,
  LOG_FMT_FUNCTION = 64,
  LOG_FMT_LINE = 128,
};

// Keys of the configuration file, in the order they are checked and assigned.
inline constexpr const char* kCfgLogPath = "logPath";
inline constexpr const char* kCfgLogFile = "logFile";
inline constexpr const char* kCfgLogLevel = "logLevel";
inline constexpr const char* kCfgLogSize = "logSize";
inline constexpr const char* kCfgBackupCount = "backupCount";
inline constexpr const char* kCfgAutoReload = "autoReload";
inline constexpr const char* kCfgLogHeaderFormat = "logHeaderFormat";

class LogCfgInfo {
 public:
  const std::string& GetLogPath() const { return logPath; }
  void SetLogPath(const std::string& v) { logPath = v; }
  const std::string& GetLogFile() const { return logFile; }
  void SetLogFile(const std::string& v) { logFile = v; }
  const std::string& GetLogFilePath() const { return logFilePath; }
  void SetLogFilePath(const std::string& v) { logFilePath = v; }
  int32_t GetLogLevel() const { return logLevel; }
  void SetLogLevel(int32_t v) { logLevel = v; }
  uint64_t GetLogSize() const { return logSize; }
  void SetLogSize(uint64_t v) { logSize = v; }
  uint8_t GetBackupCount() const { return backupCount; }
  void SetBackupCount(uint8_t v) { backupCount = v; }
  bool GetAutoReload() const { return autoReload; }
  void SetAutoReload(bool v) { autoReload = v; }
  const std::string& GetLogHeaderFormat() const { return logHeaderFormat; }
  void SetLogHeaderFormat(const std::string& v) { logHeaderFormat = v; }

 private:
  std::string logPath;
  std::string logFile;
  std::string logFilePath;
  int32_t logLevel = LOG_INFO;
  uint64_t logSize = 0;
  uint8_t backupCount = 0;
  bool autoReload = false;
  std::string logHeaderFormat;
};

// Number of a level name; 2 (INFO) for any name not in the table.
int32_t ParseLogLevel(const std::string& name);
// Name of a level number as the header shows it; empty for a number outside the table.
const char* LogLevelName(int32_t level);

// 0 when the value holds the seven keys with their required JSON types, -1 otherwise.
int SetCfgInfo(const nlohmann::json& value);

// The text of a configuration file, read under a read lock, so never that of a file an edit
// is rewriting; false when it cannot be opened or read, or is no regular file at its name (a
// symbolic link there is not followed, a FIFO not waited on).
bool ReadCfgText(const std::string& path, std::string& text);
// The same from a configuration file open as `fd`, whatever stands at its name now.
bool ReadCfgText(int fd, std::string& text);

// Writes `text` over a configuration file that holds no JSON at all (empty, or cut short by
// an edit that could not finish writing), in place under the write lock: the handlers' locks
// belong to this inode. 1 when the file was rewritten, 0 when it holds JSON and stays as it
// is, -1 (errno set) when it cannot be opened (no regular file at its name, as for
// CfgFileLock::InitCfgLockFile), locked or written.
int RewriteCfgTextUnlessJson(const std::string& path, const std::string& text);

// Loads the handler's configuration file (from `cfgFd` when that is open on it, else through
// its path); 0 on success, -1 with the handler unchanged.
int ParseCfg(LogHandler& handler);
int ParseCfg(LogHandler& handler, int cfgFd);

// The directive bits of a header format text (also stored into the handler).
uint8_t FmtBitsOf(const std::string& logFmt);
void SetFmtBits(LogHandler& handler, const std::string& logFmt);

}  // namespace TravekLog
