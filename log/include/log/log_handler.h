// A log handler: one configuration file, the log file it names, and the line header.
#pragma once

#include "log/log_cfg.h"

#include <atomic>
#include <cstdint>
#include <ios>
#include <mutex>
#include <ostream>
#include <string>
#include <string_view>

namespace TravekLog {

// Local time as "%Y-%m-%d %H:%M:%S" (line headers) or "%Y%m%d%H%M%S" (archive names).
inline constexpr const char* kTimeFmtHeader = "%Y-%m-%d %H:%M:%S";
inline constexpr const char* kTimeFmtCompact = "%Y%m%d%H%M%S";
std::string GetTimeStr(const char* format);
// The same into a caller's buffer; the length written.
size_t FormatTime(char* buf, size_t size, const char* format);

// Seconds after the last load at which an auto-reloading handler reads its file again
// (the elapsed whole seconds must exceed 9).
inline constexpr int64_t kReloadIntervalSec = 10;

class LogHandler final {
 public:
  using StateManip = std::ios_base& (*)(std::ios_base&);
  using StreamManip = std::ostream& (*)(std::ostream&);
  // Steady-clock time in nanoseconds.
  using ClockFn = int64_t (*)();

  explicit LogHandler(const std::string& cfgPath);
  explicit LogHandler(int32_t id);
  ~LogHandler();
  LogHandler(const LogHandler&) = delete;
  LogHandler& operator=(const LogHandler&) = delete;

  // Inserters: each writes one value into the calling thread's line. Values of a statement
  // that did not pass its level test are dropped.
  virtual LogHandler& operator<<(bool value);
  virtual LogHandler& operator<<(char value);
  virtual LogHandler& operator<<(unsigned char value);
  virtual LogHandler& operator<<(short value);
  virtual LogHandler& operator<<(unsigned short value);
  virtual LogHandler& operator<<(int value);
  virtual LogHandler& operator<<(unsigned int value);
  virtual LogHandler& operator<<(long value);
  virtual LogHandler& operator<<(unsigned long value);
  virtual LogHandler& operator<<(long long value);
  virtual LogHandler& operator<<(unsigned long long value);
  virtual LogHandler& operator<<(float value);
  virtual LogHandler& operator<<(double value);
  virtual LogHandler& operator<<(long double value);
  virtual LogHandler& operator<<(const char* value);
  virtual LogHandler& operator<<(const std::string& value);
  // A format-state manipulator (std::hex, ...) applies to the next value of this thread's
  // statement only.
  virtual LogHandler& operator<<(StateManip manip);
  // std::endl and its kind write one line feed.
  virtual LogHandler& operator<<(StreamManip manip);

  // Statement start: due reload, level test, header. True when the line was started.
  bool LogInfo(int32_t level, std::string_view file, std::string_view function, int64_t line);
  // Statement end, with the mutex held by the caller: appends the line to the log file.
  void PrintLog();
  int ReloadCfg(const std::string& path);
  // The same from the configuration file open as `cfgFd`, not through its path.
  int ReloadCfg(const std::string& path, int cfgFd);
  // Opens the configuration file as the descriptor of the write lock; given the descriptor
  // that the configuration was read from, only when the file at the path is still that one.
  void Init(int sameAsFd = -1);
  int LockWriteFile();
  int LockReadFile();
  void UnlockFile();

  int32_t GetId() const { return id; }
  std::string GetCfgPath() const;
  int32_t GetLogLevel() const { return cfgInfo.GetLogLevel(); }
  LogCfgInfo GetCfgInfo() const;
  uint8_t GetFmtBits() const;
  std::mutex& GetMutex() { return mutex; }

  // Tests replace the steady clock to step past the reload interval without waiting.
  void SetClock(ClockFn clock) { clock_.store(clock, std::memory_order_relaxed); }

 private:
  friend int ParseCfg(LogHandler& handler, int cfgFd);
  friend void SetFmtBits(LogHandler& handler, const std::string& logFmt);
  friend class LogHandlerRecorder;

  bool Disabled() const { return id == 0 && cfgPath.empty(); }
  bool ReloadDueLocked(int64_t now) const;
  void WriteHeader(std::ostream& os, int32_t level, std::string_view file,
                   std::string_view function, int64_t line) const;
  // Mirrors of the configuration for the lock-free filter of statements; refreshed under
  // the mutex whenever the configuration, the path or the reload state changes.
  void PublishLocked();
  template <typename T>
  LogHandler& Append(const T& value);

  LogCfgInfo cfgInfo;
  uint8_t fmtBits = 0;
  std::string cfgPath;
  int64_t lastLoadTime = 0;
  int32_t lockFd = -1;
  int32_t id = -1;
  mutable std::mutex mutex;
  int32_t firstCall = 1;

  std::atomic<ClockFn> clock_;
  std::atomic<bool> enabledMirror_{false};
  std::atomic<int32_t> levelMirror_{LOG_INFO};
  std::atomic<bool> reloadMirror_{false};      // autoReload and the first reload still due
  std::atomic<bool> firstCallMirror_{true};
  std::atomic<int64_t> lastLoadMirror_{0};
};

}  // namespace TravekLog
