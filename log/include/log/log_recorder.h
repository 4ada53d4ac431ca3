// The handler registry, the per-thread message buffers and the log statement.
#pragma once

#include "log/log_handler.h"

#include <array>
#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

namespace TravekLog {

// The line a thread is building. Owned by its thread (freed when the thread ends) and
// known to the registry while it lives.
struct LogBuffer {
  std::ostringstream stream;
  // The current statement passed its level test and wrote its header; values of any other
  // statement are dropped instead of piling up.
  bool active = false;
  // Manipulator for the next value of this thread's statement; null when none is pending.
  LogHandler::StateManip pendingManip = nullptr;
};

// The calling thread's buffer, or null when it has made no statement yet.
LogBuffer* CurrentLogBuf();

class LogHandlerRecorder {
 public:
  // The registry of this library copy, created on first use. The one symbol of the
  // logging library that a plug-in exports, with weak binding.
  __attribute__((visibility("default"), weak)) static LogHandlerRecorder* GetRecorder();

  // The same registry, for the library's own calls (never through the exported symbol).
  static LogHandlerRecorder& Instance();
  // The static, initially disabled handler under id 0.
  static LogHandler& DefaultHandler();

  int32_t CreateLogHandler(const std::string& cfgPath);
  // The same for the configuration file open as `cfgFd` at `cfgPath`: it is read from that
  // descriptor, and a link at its name is never followed.
  int32_t CreateLogHandler(const std::string& cfgPath, int cfgFd);
  LogHandler* GetLogHandler(int32_t id);
  LogHandler* FindHandlerByCfg(const std::string& canonicalCfg);

  // Set one string key of a configuration file under record locks; 0 or -1.
  int SetCfgLogInfo(const std::string& cfgPath, const std::string& key, const std::string& value);
  int SetCfgLogPath(const std::string& cfgPath, const std::string& value);
  int SetCfgLogLevel(const std::string& cfgPath, const std::string& level);

  // Derives the self-log path from the default configuration while it is still unknown.
  void SetLogSelfFile();

  // The calling thread's buffer, created on its first statement; null when that fails.
  LogBuffer* GetLogBuf();
  // Buffers of the threads alive now.
  size_t BufferCount();

  // For a fork preparation handler of a library that wraps this one: holds the registry's
  // mutex (which an ending thread takes to release its buffer) until UnlockAfterFork, so a
  // child never starts with it locked.
  void LockForFork();
  void UnlockAfterFork();

  ~LogHandlerRecorder();
  LogHandlerRecorder(const LogHandlerRecorder&) = delete;
  LogHandlerRecorder& operator=(const LogHandlerRecorder&) = delete;

 private:
  friend struct LogBufferRelease;
  LogHandlerRecorder();
  void ReleaseBuf(LogBuffer* buf);
  void EnterLocked(int32_t id, LogHandler* handler);
  std::vector<LogHandler*> HandlersInIdOrder();
  void SetUpDefaultHandler();
  // CreateLogHandler's work after the path is canonical, with `createMutex` held.
  int32_t CreateLocked(const std::string& canonical, int cfgFd);

  // Lookups of the first ids skip the mutex: handlers are never removed before teardown.
  static constexpr int32_t kFastIds = 64;

  int32_t lastId = 0;
  std::mutex mutex;
  std::map<int32_t, LogHandler*> handlers;
  std::vector<std::unique_ptr<LogHandler>> owned;  // every handler but the default one
  std::set<LogBuffer*> buffers;
  std::array<std::atomic<LogHandler*>, kFastIds> fastHandlers{};
  bool tornDown = false;
  // Creations take turns, so that two of one file cannot both enter a handler; the
  // registry's mutex is held only for short steps within one, never with a handler's.
  std::mutex createMutex;
};

// One log statement: started by PrintLog, fed through the returned handler, written when
// the message ends.
class LogMessage {
 public:
  explicit LogMessage(int32_t id) : handlerId(id == -1 ? 0u : static_cast<uint32_t>(id)) {}
  ~LogMessage();
  LogMessage(const LogMessage&) = delete;
  LogMessage& operator=(const LogMessage&) = delete;

  LogHandler& PrintLog(int32_t lvl, std::string_view file, std::string_view function, int64_t line);

 private:
  int32_t level = LOG_INFO;
  uint32_t handlerId;
  LogHandler* handler = nullptr;
  bool started = false;
};

}  // namespace TravekLog

// The plug-ins' log statement: TRAVEK_LOG(handlerId, TravekLog::LOG_INFO) << "text" << n;
// The line is written at the end of the full expression.
#define TRAVEK_LOG(handlerId, level) \
  ::TravekLog::LogMessage(handlerId).PrintLog((level), __FILE__, __func__, __LINE__)
