#include "travek_common/logger_wrapper.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>

#include <nlohmann/json.hpp>

#include "travek_common/file_utils.h"
#include "travek_common/plugin_utils.h"
#include "travek_common/plugin_log.h"

namespace TravekCommon {
namespace {
constexpr const char* kSource = "sys_diagnosis/components/binary_entrance/common/src/logger_wrapper";
constexpr unsigned kDirMode = 0700;
constexpr unsigned kFileMode = 0600;
}  // namespace

LoggerWrapper* LoggerWrapper::mLog = nullptr;
std::atomic<int32_t> LoggerWrapper::sHandlerId{0};

LoggerWrapper* LoggerWrapper::GetInstance() {
  if (mLog == nullptr) mLog = new LoggerWrapper();
  return mLog;
}

void LoggerWrapper::DestroyInstance() {
  if (mLog == nullptr) return;
  sHandlerId.store(0, std::memory_order_release);
  delete mLog;
  mLog = nullptr;
}

void LoggerWrapper::PublishHandlerId() {
  if (mLog == this) sHandlerId.store(mHandlerId, std::memory_order_release);
}

void LoggerWrapper::CreateOrReloadHandler() {
  auto* recorder = TravekLog::LogHandlerRecorder::GetRecorder();
  if (mHandlerId <= 0) {
    mHandlerId = recorder->CreateLogHandler(mCfgFilePath);
    PublishHandlerId();
  } else if (auto* handler = recorder->FindHandlerByCfg(mCfgFilePath); handler != nullptr) {
    handler->ReloadCfg(mCfgFilePath);
  }
}

void LoggerWrapper::SetCfgFile(const std::string& cfgFile, std::string logPath, std::string logFile) {
  mCfgFilePath = cfgFile;
  auto* recorder = TravekLog::LogHandlerRecorder::GetRecorder();
  if (ExistFile(cfgFile)) {
    Init();
    if (!logPath.empty()) mLogPath = logPath;
    if (!logFile.empty()) mLogFile = logFile;
    if (!StartWith(mLogPath, "/")) {
      mLogPath = GetParentPath(GetParentPath(cfgFile)) + "/" + mLogPath;
      recorder->SetCfgLogPath(cfgFile, mLogPath);
    }
    if (!ExistFile(mLogPath)) CreateFolder(mLogPath, kDirMode);
  } else {
    InitCfgFile(cfgFile, logPath, logFile);
  }
  std::string logFilePath = mLogPath + "/" + mLogFile;
  if (!ExistFile(logFilePath)) CreateFile(logFilePath, kFileMode);
  recorder->SetCfgLogInfo(cfgFile, "logPath", mLogPath);
  recorder->SetCfgLogInfo(cfgFile, "logFile", mLogFile);
  CreateOrReloadHandler();
}

void LoggerWrapper::Init() {
  // ReadAll opens close-on-exec: another thread may be starting a collector meanwhile.
  std::string text = ReadAll(mCfgFilePath);
  if (text.empty()) return;
  try {
    auto cfg = nlohmann::json::parse(text);
    mLogFile = cfg.at("logFile").get<std::string>();
    mLogPath = cfg.at("logPath").get<std::string>();
  } catch (const std::exception&) {
    // A configuration that cannot be read keeps the members as they are.
  }
}

void LoggerWrapper::InitCfgFile(const std::string& cfgFile, std::string logPath, std::string logFile) {
  if (ExistFile(cfgFile)) return;
  std::string cfgDir = GetParentPath(cfgFile);
  if (!ExistFile(cfgDir)) CreateFolder(cfgDir, kDirMode);
  CreateFile(cfgFile, kFileMode);
  if (mLogPath.empty()) mLogPath = !logPath.empty() ? logPath : GetParentPath(cfgDir) + "/logs";
  if (!ExistFile(mLogPath)) CreateFolder(mLogPath, kDirMode);
  if (!logFile.empty()) mLogFile = logFile;

  nlohmann::json cfg = {
      {"autoReload", false},
      {"backupCount", 3u},
      {"logFile", mLogFile},
      {"logHeaderFormat", "%time%level%pid%tid%tname%file%function%line"},
      {"logLevel", GetLogLevelStr(mLogLevel)},
      {"logPath", mLogPath},
      {"logSize", 1048576u},
  };
  std::string text = cfg.dump() + "\n";
  // The file was just created 0600 by CreateFile; never follow a link planted since.
  int fd = open(GetRealPath(cfgFile).c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) {
    std::perror("cannot open the cfgFilePath file");
    return;
  }
  const char* data = text.data();
  size_t left = text.size();
  while (left > 0) {
    ssize_t n = write(fd, data, left);
    if (n <= 0) break;
    data += n;
    left -= static_cast<size_t>(n);
  }
  close(fd);
}

bool LoggerWrapper::SetLogPath(const std::string& logPath) {
  if (ExistFile(mCfgFilePath)) {
    if (!ExistFile(logPath)) CreateFolder(logPath, kDirMode);
    if (TravekLog::LogHandlerRecorder::GetRecorder()->SetCfgLogInfo(mCfgFilePath, "logPath", logPath) != 0) {
      return false;
    }
    CreateOrReloadHandler();
  }
  mLogPath = logPath;
  return true;
}

bool LoggerWrapper::SetLogFile(const std::string& logFile) {
  if (ExistFile(mCfgFilePath)) {
    if (TravekLog::LogHandlerRecorder::GetRecorder()->SetCfgLogInfo(mCfgFilePath, "logFile", logFile) != 0) {
      return false;
    }
    CreateOrReloadHandler();
  }
  mLogFile = logFile;
  return true;
}

bool LoggerWrapper::SetLogLevel(LogLevel level) {
  std::string text = GetLogLevelStr(level);
  if (mHandlerId <= 0) {
    mLogLevel = level;
    return true;
  }
  if (TravekLog::LogHandlerRecorder::GetRecorder()->SetCfgLogLevel(mCfgFilePath, text) != 0) {
    COLL_LOG(kLogError, kSource) << "Failed to set log level";
    return false;
  }
  mLogLevel = level;
  return true;
}

std::string LoggerWrapper::GetLogLevelStr(LogLevel level) {
  switch (level) {
    case LogLevel::Debug: return "DEBUG";
    case LogLevel::Info: return "INFO";
    case LogLevel::Warning: return "WARNING";
    case LogLevel::Error: return "ERROR";
  }
  return "";
}

}  // namespace TravekCommon
