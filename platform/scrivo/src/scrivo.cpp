// Stand-in for the maker's logging library: its C interface over the logging library.
//
// Each entry reads a null text as "", lets no exception out, and writes the message as it
// is (it is data, never a format). One mutex serialises the entries; together with the
// registry's mutex it is held across fork, so a child of a process whose threads log
// always starts with both free.
#include <limits.h>
#include <pthread.h>
#include <stdlib.h>

#include <mutex>
#include <string>

#include "log/log.h"

namespace {

std::mutex& entry_mutex() {
  static std::mutex mutex;
  return mutex;
}

void prepare_fork() {
  entry_mutex().lock();
  TravekLog::LogHandlerRecorder::Instance().LockForFork();
}

void after_fork() {
  TravekLog::LogHandlerRecorder::Instance().UnlockAfterFork();
  entry_mutex().unlock();
}

__attribute__((constructor)) void register_fork_handlers() { pthread_atfork(prepare_fork, after_fork, after_fork); }

std::string text(const char* value) { return value == nullptr ? std::string() : std::string(value); }

// The handler made from that configuration file, if any, loads it again.
void reload(const std::string& cfg_path) {
  char canonical[PATH_MAX];
  if (realpath(cfg_path.c_str(), canonical) == nullptr) return;
  if (TravekLog::LogHandler* handler = TravekLog::LogHandlerRecorder::Instance().FindHandlerByCfg(canonical)) {
    handler->ReloadCfg(canonical);
  }
}

}  // namespace

extern "C" {

__attribute__((visibility("default"))) int LogCreateHandler(const char* cfgPath) {
  try {
    std::lock_guard<std::mutex> lock(entry_mutex());
    return TravekLog::LogHandlerRecorder::Instance().CreateLogHandler(text(cfgPath));
  } catch (...) {
    return -1;
  }
}

__attribute__((visibility("default"))) void LogOutputWithoutFormat(int id, const char* level, const char* file,
                                                                    const char* function, long line,
                                                                    const char* message) {
  try {
    std::lock_guard<std::mutex> lock(entry_mutex());
    TravekLog::LogMessage(id).PrintLog(TravekLog::ParseLogLevel(text(level)), text(file), text(function), line)
        << text(message);
  } catch (...) {
  }
}

__attribute__((visibility("default"))) void LogSetCfgLevel(const char* cfgPath, const char* level) {
  try {
    std::lock_guard<std::mutex> lock(entry_mutex());
    if (TravekLog::LogHandlerRecorder::Instance().SetCfgLogLevel(text(cfgPath), text(level)) == 0) {
      reload(text(cfgPath));
    }
  } catch (...) {
  }
}

__attribute__((visibility("default"))) void LogSetCfgPath(const char* cfgPath, const char* logDir) {
  try {
    std::lock_guard<std::mutex> lock(entry_mutex());
    if (TravekLog::LogHandlerRecorder::Instance().SetCfgLogPath(text(cfgPath), text(logDir)) == 0) {
      reload(text(cfgPath));
    }
  } catch (...) {
  }
}

}  // extern "C"
