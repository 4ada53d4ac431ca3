#include "travek_common/logger_wrapper.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <stdexcept>

#include <nlohmann/json.hpp>

#include "common/path_safety.h"
#include "common/posix.h"
#include "internal.h"
#include "log/log_cfg.h"
#include "travek_common/file_utils.h"
#include "travek_common/plugin_utils.h"
#include "travek_common/plugin_log.h"

namespace TravekCommon {
namespace {
constexpr const char* kSource = "sys_diagnosis/components/binary_entrance/common/src/logger_wrapper";
constexpr unsigned kDirMode = 0700;
constexpr unsigned kFileMode = 0600;
// Names tried for the configuration's temporary file before giving up.
constexpr int kTempAttempts = 100;

// The set-up's directories, made like CreateFolder from the top down, except that a
// directory another process makes at the same moment counts as made: the plug-in hosts of a
// fresh install start together, and each finds the log directory missing.
void MakeFolder(const std::string& path) {
  if (ExistFile(path)) return;
  std::string parent = GetParentPath(path);
  if (parent != path) MakeFolder(parent);
  try {
    CreateFolder(path, kDirMode);
  } catch (const std::runtime_error&) {
    struct stat st {};
    if (lstat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) throw;
    // Made by someone else; it must still lie in a canonical directory.
    CheckCanonicalPath(parent);
  }
}

// The configuration's own name, never resolved: it is read, rewritten and created only as a
// regular file at that name, so a link there is refused by the opens instead of followed. A
// path holding ".." is refused as GetRealPath refuses it.
const std::string& CfgName(const std::string& cfgFile) {
  if (internal::HasDotDot(cfgFile)) internal::ThrowNotCanonical(cfgFile);
  return cfgFile;
}

// Whether anything is at the configuration's name, a link (even a dangling one) included.
bool CfgNameTaken(const std::string& cfgFile) {
  struct stat st {};
  return lstat(CfgName(cfgFile).c_str(), &st) == 0;
}

// Anything but a regular file at the configuration's name (a link, a FIFO, a device, a
// directory) stops the set-up with the reason before it reads, writes or creates anything;
// nothing at the name is fine: the set-up creates the file. The opens after this one refuse
// such a file too, so one put there meanwhile is never written through or waited on.
void RefuseUnlessRegular(const std::string& cfgFile) {
  struct stat st {};
  if (lstat(CfgName(cfgFile).c_str(), &st) != 0 || S_ISREG(st.st_mode)) return;
  const char* kind = S_ISLNK(st.st_mode)                          ? "a symbolic link"
                     : S_ISFIFO(st.st_mode)                       ? "a FIFO"
                     : S_ISCHR(st.st_mode) || S_ISBLK(st.st_mode) ? "a device"
                     : S_ISDIR(st.st_mode)                        ? "a directory"
                     : S_ISSOCK(st.st_mode)                       ? "a socket"
                                                                  : "another kind of file";
  throw std::runtime_error("the log configuration " + cfgFile + " is " + kind + ", not a regular file");
}

// Writes the configuration beside its place and links it there only while the name is free,
// so that nobody ever reads it empty or cut short. When another process placed one first,
// that one stays: it was written by the same set-up.
void PlaceCfgFile(const std::string& cfgFile, const std::string& text) {
  CheckCanonicalPath(GetParentPath(cfgFile));
  std::string name;
  travek::UniqueFd dir = travek::OpenCanonicalParent(CfgName(cfgFile), &name);
  travek::UniqueFd file;
  std::string temp;
  for (int attempt = 0; dir && !file && attempt < kTempAttempts; ++attempt) {
    temp = "." + name + "." + std::to_string(getpid()) + "." + std::to_string(attempt);
    file.reset(openat(dir.get(), temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, kFileMode));
    if (!file && errno != EEXIST) break;
  }
  if (!file) {
    std::perror("cannot open the cfgFilePath file");
    return;
  }
  bool placed = travek::WriteAll(file.get(), text);
  placed = file.reset() && placed;
  placed = placed && (linkat(dir.get(), temp.c_str(), dir.get(), name.c_str(), 0) == 0 || errno == EEXIST);
  int err = errno;
  unlinkat(dir.get(), temp.c_str(), 0);
  if (!placed) {
    errno = err;
    std::perror("cannot open the cfgFilePath file");
  }
}

// A configuration that holds no JSON at all: an edit that could not finish writing (a full
// disk, a host killed meanwhile) left it empty or cut short, and no handler could ever be
// made from it again.
bool HoldsNoJson(int cfgFd) {
  std::string text;
  return TravekLog::ReadCfgText(cfgFd, text) && !nlohmann::json::accept(text);
}

// The configuration at its own name, opened once after the check: the set-up reads it, and
// makes its handler from it, through this descriptor and never through the name again, so
// a link put there meanwhile is not followed. Invalid when nothing (or nothing readable) is
// there; something else put there since the check is refused like one that was there.
travek::UniqueFd OpenCfgFile(const std::string& cfgFile) {
  RefuseUnlessRegular(cfgFile);
  travek::UniqueFd fd = travek::OpenRegularFile(CfgName(cfgFile), O_RDONLY);
  if (!fd && errno != ENOENT && errno != EACCES) RefuseUnlessRegular(cfgFile);
  return fd;
}

// Reads "logFile", then "logPath", from the configuration open as `cfgFd`.
void ReadLogNames(int cfgFd, std::string& logFile, std::string& logPath) {
  // Read under the configuration's read lock: another host may be rewriting it meanwhile.
  std::string text;
  if (cfgFd < 0 || !TravekLog::ReadCfgText(cfgFd, text)) return;
  try {
    auto cfg = nlohmann::json::parse(text);
    logFile = cfg.at("logFile").get<std::string>();
    logPath = cfg.at("logPath").get<std::string>();
  } catch (const std::exception&) {
    // A configuration that cannot be read keeps the members as they are.
  }
}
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

void LoggerWrapper::CreateOrReloadHandler(int cfgFd) {
  auto* recorder = TravekLog::LogHandlerRecorder::GetRecorder();
  if (mHandlerId <= 0) {
    mHandlerId = cfgFd >= 0 ? recorder->CreateLogHandler(mCfgFilePath, cfgFd) : recorder->CreateLogHandler(mCfgFilePath);
    PublishHandlerId();
  } else if (auto* handler = recorder->FindHandlerByCfg(mCfgFilePath); handler != nullptr) {
    handler->ReloadCfg(mCfgFilePath, cfgFd);
  }
}

void LoggerWrapper::SetCfgFile(const std::string& cfgFile, std::string logPath, std::string logFile) {
  mCfgFilePath = cfgFile;
  travek::UniqueFd cfg = OpenCfgFile(cfgFile);
  auto* recorder = TravekLog::LogHandlerRecorder::GetRecorder();
  // A configuration that another host creates meanwhile is taken like one that was there.
  const bool made = MakeCfgFile(cfgFile, logPath, logFile, cfg.get());
  if (!cfg) cfg = OpenCfgFile(cfgFile);
  if (!made) {
    ReadLogNames(cfg.get(), mLogFile, mLogPath);
    if (!logPath.empty()) mLogPath = logPath;
    if (!logFile.empty()) mLogFile = logFile;
    if (!StartWith(mLogPath, "/")) {
      mLogPath = GetParentPath(GetParentPath(cfgFile)) + "/" + mLogPath;
      recorder->SetCfgLogPath(cfgFile, mLogPath);
    }
    MakeFolder(mLogPath);
  }
  std::string logFilePath = mLogPath + "/" + mLogFile;
  if (!ExistFile(logFilePath)) CreateFile(logFilePath, kFileMode);
  recorder->SetCfgLogInfo(cfgFile, "logPath", mLogPath);
  recorder->SetCfgLogInfo(cfgFile, "logFile", mLogFile);
  CreateOrReloadHandler(cfg.get());
}

void LoggerWrapper::Init() {
  const travek::UniqueFd cfg = travek::OpenRegularFile(CfgName(mCfgFilePath), O_RDONLY);
  ReadLogNames(cfg.get(), mLogFile, mLogPath);
}

void LoggerWrapper::InitCfgFile(const std::string& cfgFile, std::string logPath, std::string logFile) {
  MakeCfgFile(cfgFile, logPath, logFile, -1);
}

bool LoggerWrapper::MakeCfgFile(const std::string& cfgFile, const std::string& logPath, const std::string& logFile,
                                int existingFd) {
  const bool exists = existingFd >= 0 || CfgNameTaken(cfgFile);
  if (exists && !(existingFd >= 0 && HoldsNoJson(existingFd))) return false;
  std::string cfgDir = GetParentPath(cfgFile);
  MakeFolder(cfgDir);
  if (mLogPath.empty()) mLogPath = !logPath.empty() ? logPath : GetParentPath(cfgDir) + "/logs";
  MakeFolder(mLogPath);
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
  // One that another set-up placed or wrote anew first stays: the same set-up wrote it.
  const std::string text = cfg.dump() + "\n";
  if (!exists) {
    PlaceCfgFile(cfgFile, text);
  } else if (TravekLog::RewriteCfgTextUnlessJson(CfgName(cfgFile), text) < 0) {
    std::perror("cannot open the cfgFilePath file");
  }
  return true;
}

bool LoggerWrapper::SetLogPath(const std::string& logPath) {
  if (ExistFile(mCfgFilePath)) {
    MakeFolder(logPath);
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
