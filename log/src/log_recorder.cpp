#include "log/log_recorder.h"

#include "log/log_self.h"
#include "log_util.h"

#include <sys/stat.h>

#include <new>
#include <optional>

namespace TravekLog {

// Frees a thread's buffer when its thread ends. A thread_local with a destructor keeps a
// dlopen'ed library loaded until every such thread has ended, so the destructor never runs
// after the code it belongs to is gone.
struct LogBufferRelease {
  void operator()(LogBuffer* buf) const { LogHandlerRecorder::Instance().ReleaseBuf(buf); }
};

namespace {
thread_local std::unique_ptr<LogBuffer, LogBufferRelease> tlsLogBuf;
}  // namespace

LogBuffer* CurrentLogBuf() { return tlsLogBuf.get(); }

LogHandlerRecorder* LogHandlerRecorder::GetRecorder() { return &Instance(); }

LogHandlerRecorder& LogHandlerRecorder::Instance() {
  static LogHandlerRecorder recorder;
  return recorder;
}

LogHandler& LogHandlerRecorder::DefaultHandler() {
  static LogHandler defaultHandler(0);
  return defaultHandler;
}

LogHandlerRecorder::LogHandlerRecorder() {
  // Built before the registry, so it is destroyed after it.
  (void)DefaultHandler();
}

LogHandlerRecorder::~LogHandlerRecorder() {
  std::lock_guard<std::mutex> lock(mutex);
  tornDown = true;
  for (auto& slot : fastHandlers) {
    slot.store(nullptr, std::memory_order_release);
  }
  handlers.clear();
  owned.clear();  // in id order; the default handler is not owned here
  buffers.clear();
}

void LogHandlerRecorder::ReleaseBuf(LogBuffer* buf) {
  {
    std::lock_guard<std::mutex> lock(mutex);
    if (!tornDown) {
      buffers.erase(buf);
    }
  }
  std::default_delete<LogBuffer>()(buf);
}

LogBuffer* LogHandlerRecorder::GetLogBuf() {
  if (LogBuffer* buf = tlsLogBuf.get()) {
    return buf;
  }
  std::unique_ptr<LogBuffer> buf;
  try {
    buf.reset(new LogBuffer);
    std::lock_guard<std::mutex> lock(mutex);
    buffers.insert(buf.get());
  } catch (const std::exception&) {
    LogSelf("CreateLogBuf: Create log buffer failed.");
    return nullptr;
  }
  tlsLogBuf.reset(buf.release());
  return tlsLogBuf.get();
}

size_t LogHandlerRecorder::BufferCount() {
  std::lock_guard<std::mutex> lock(mutex);
  return buffers.size();
}

void LogHandlerRecorder::EnterLocked(int32_t id, LogHandler* handler) {
  handler->id = id;
  handler->PublishLocked();
  handlers[id] = handler;
  if (id >= 0 && id < kFastIds) {
    fastHandlers[static_cast<size_t>(id)].store(handler, std::memory_order_release);
  }
}

LogHandler* LogHandlerRecorder::GetLogHandler(int32_t id) {
  if (id >= 0 && id < kFastIds) {
    if (LogHandler* handler = fastHandlers[static_cast<size_t>(id)].load(std::memory_order_acquire)) {
      return handler;
    }
  }
  {
    std::lock_guard<std::mutex> lock(mutex);
    auto it = handlers.find(id);
    if (it != handlers.end()) {
      return it->second;
    }
  }
  LogSelf("GetLogHandler: No handle id found! id: %d", id);
  return nullptr;
}

// The registry's mutex is held only to copy the list: a handler's mutex, which a statement
// may hold while it waits for its configuration's lock, is taken after it is released.
// Handlers stay until the teardown, so the pointers stay valid.
std::vector<LogHandler*> LogHandlerRecorder::HandlersInIdOrder() {
  std::lock_guard<std::mutex> lock(mutex);
  std::vector<LogHandler*> list;
  list.reserve(handlers.size());
  for (const auto& entry : handlers) {
    list.push_back(entry.second);
  }
  return list;
}

LogHandler* LogHandlerRecorder::FindHandlerByCfg(const std::string& canonicalCfg) {
  for (LogHandler* handler : HandlersInIdOrder()) {
    if (handler->GetCfgPath() == canonicalCfg) {
      return handler;
    }
  }
  return nullptr;
}

void LogHandlerRecorder::SetUpDefaultHandler() {
  {
    std::lock_guard<std::mutex> lock(mutex);
    if (handlers.find(0) != handlers.end()) {
      return;
    }
  }
  // No statement reaches the default handler before it is entered, so it is configured
  // without its mutex; creations take turns, so only one configures it.
  LogHandler& def = DefaultHandler();
  std::string dir = GetDefaultCfgDir();
  std::string defaultCfg = GetDefaultCfgFile();
  if (!dir.empty() && !defaultCfg.empty()) {
    def.cfgPath = defaultCfg;
    if (ParseCfg(def) == 0) {
      def.Init();
    } else {
      def.cfgPath.clear();
    }
  }
  std::lock_guard<std::mutex> lock(mutex);
  EnterLocked(0, &def);
}

namespace {

// The canonical name of a file at `path`, a link at its last name not followed: the
// canonical directory and that name. Empty when the directory does not exist or the path
// has no last name.
std::optional<std::string> CanonicalName(const std::string& path) {
  const size_t slash = path.rfind('/');
  const std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
  if (name.empty() || name == "." || name == "..") {
    return std::nullopt;
  }
  std::optional<std::string> dir =
      travek::CanonicalPath(slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash));
  if (!dir) {
    return std::nullopt;
  }
  return *dir + (dir->back() == '/' ? "" : "/") + name;
}

}  // namespace

int32_t LogHandlerRecorder::CreateLogHandler(const std::string& cfgPath) {
  SetLogSelfFile();
  std::lock_guard<std::mutex> createLock(createMutex);
  SetUpDefaultHandler();
  std::optional<std::string> canonical = travek::CanonicalPath(cfgPath);
  if (!canonical) {
    LogSelf("CreateLogHandler: absCfg is not existed! cfg: %s", cfgPath.c_str());
    return -1;
  }
  return CreateLocked(*canonical, -1);
}

int32_t LogHandlerRecorder::CreateLogHandler(const std::string& cfgPath, int cfgFd) {
  SetLogSelfFile();
  std::lock_guard<std::mutex> createLock(createMutex);
  SetUpDefaultHandler();
  std::optional<std::string> canonical = CanonicalName(cfgPath);
  if (!canonical) {
    LogSelf("CreateLogHandler: absCfg is not existed! cfg: %s", cfgPath.c_str());
    return -1;
  }
  return CreateLocked(*canonical, cfgFd);
}

int32_t LogHandlerRecorder::CreateLocked(const std::string& canonical, int cfgFd) {
  if (LogHandler* existing = FindHandlerByCfg(canonical)) {
    return existing->GetId();
  }
  struct stat st {};
  if ((cfgFd >= 0 ? ::fstat(cfgFd, &st) : ::stat(canonical.c_str(), &st)) != 0) {
    return 0;
  }
  std::unique_ptr<LogHandler> handler;
  try {
    handler = std::make_unique<LogHandler>(canonical);
  } catch (const std::bad_alloc&) {
    LogSelf("CreateLogHandler: create handle failed! cfg: %s", canonical.c_str());
    return -1;
  }
  // Loaded before it is entered: no statement reaches it yet.
  if (ParseCfg(*handler, cfgFd) == -1) {
    LogSelf("CreateLogHandler: ParseCfg failed! cfg: %s", canonical.c_str());
    return -1;
  }
  handler->Init(cfgFd);
  std::lock_guard<std::mutex> lock(mutex);
  try {
    owned.reserve(owned.size() + 1);
  } catch (const std::bad_alloc&) {
    LogSelf("CreateLogHandler: create handle failed! cfg: %s", canonical.c_str());
    return -1;
  }
  int32_t id = lastId + 1;
  lastId = id;
  EnterLocked(id, handler.get());
  owned.push_back(std::move(handler));
  return id;
}

LogHandler& LogMessage::PrintLog(int32_t lvl, std::string_view file, std::string_view function,
                                 int64_t line) {
  level = lvl;
  LogHandlerRecorder& recorder = LogHandlerRecorder::Instance();
  handler = recorder.GetLogHandler(static_cast<int32_t>(handlerId));
  // The buffer exists before the values come, so that those of a statement without a
  // handler are dropped quietly like those of a filtered one.
  LogBuffer* buf = recorder.GetLogBuf();
  if (buf != nullptr) {
    // Until this statement writes its header, its values are dropped.
    buf->active = false;
    buf->pendingManip = nullptr;
  }
  if (handler == nullptr) {
    LogSelf("PrintLog: handler is NULL.");
    return LogHandlerRecorder::DefaultHandler();
  }
  if (buf == nullptr) {
    return *handler;
  }
  started = handler->LogInfo(level, file, function, line);
  return *handler;
}

LogMessage::~LogMessage() {
  if (handler == nullptr) {
    handler = LogHandlerRecorder::Instance().GetLogHandler(static_cast<int32_t>(handlerId));
    if (handler == nullptr) {
      LogSelf("~LogMessage: handler is NULL.");
      return;
    }
  }
  if (!started) {
    return;
  }
  std::lock_guard<std::mutex> lock(handler->GetMutex());
  if (level > handler->GetLogLevel()) {
    if (LogBuffer* buf = CurrentLogBuf()) {
      buf->active = false;
    }
    return;
  }
  handler->PrintLog();
}

}  // namespace TravekLog
