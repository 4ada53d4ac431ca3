// The process-wide logger set-up of a collector plug-in: makes sure the log configuration,
// the log directory and the log file exist and registers a handler of the logging library
// for them. Every log statement of the plug-in library addresses that handler.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>

#define TRAVEK_COLLECTOR_EXPORT __attribute__((visibility("default")))

namespace TravekCommon {

// The set-up's own numbering; only its text reaches a configuration file.
enum class LogLevel : int32_t { Debug = 0, Info = 1, Warning = 2, Error = 3 };

class TRAVEK_COLLECTOR_EXPORT LoggerWrapper {
 public:
  static LoggerWrapper* GetInstance();
  static void DestroyInstance();
  // Handler id for log statements on any thread: that of the instance, 0 while none exists.
  static int32_t HandlerId() { return sHandlerId.load(std::memory_order_acquire); }

  void SetCfgFile(const std::string& cfgFile, std::string logPath, std::string logFile);
  void Init();
  void InitCfgFile(const std::string& cfgFile, std::string logPath, std::string logFile);
  bool SetLogPath(const std::string& logPath);
  bool SetLogFile(const std::string& logFile);
  bool SetLogLevel(LogLevel level);
  std::string GetLogLevelStr(LogLevel level);

  // The single instance; owned here, null while none exists.
  static LoggerWrapper* mLog;

  LoggerWrapper(const LoggerWrapper&) = delete;
  LoggerWrapper& operator=(const LoggerWrapper&) = delete;

 private:
  LoggerWrapper() = default;
  ~LoggerWrapper() = default;
  void PublishHandlerId();
  // Registers the handler, or reloads it, from the configuration open as `cfgFd` (-1:
  // through its name).
  void CreateOrReloadHandler(int cfgFd = -1);
  // InitCfgFile's work; false (nothing done) when the configuration exists already, unless
  // the set-up opened it as `existingFd` (-1: none) and it holds no JSON at all: then it is
  // written anew in place.
  bool MakeCfgFile(const std::string& cfgFile, const std::string& logPath, const std::string& logFile,
                   int existingFd);

  std::string mCfgFilePath;
  int32_t mHandlerId = 0;
  LogLevel mLogLevel = LogLevel::Info;
  std::string mLogFile = "plugin.log";
  std::string mLogPath;

  // Statements read this, never the instance, so a statement racing DestroyInstance
  // meets handler id 0 instead of a freed object.
  static std::atomic<int32_t> sHandlerId;
};

}  // namespace TravekCommon
