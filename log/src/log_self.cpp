#include "log/log_self.h"

#include "bounds/bounds_checked.h"
#include "log/log_recorder.h"
#include "log_util.h"

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include <atomic>
#include <cerrno>
#include <cstdarg>
#include <cstring>
#include <mutex>
#include <vector>

namespace TravekLog {
namespace {

// Room of the formatted text, terminator included; the line feed gets a byte of its own.
constexpr size_t kSelfLogTextMax = 1024;
constexpr mode_t kSelfLogMode = 0660;
constexpr const char* kGroupUser = "travek";

// The self-log path: set at most once, then only read. Never destroyed, so that lines
// logged while the process tears down still find it.
struct SelfLogPath {
  std::mutex mutex;
  std::string path;
  std::atomic<bool> ready{false};
};

SelfLogPath& SelfPath() {
  static SelfLogPath* state = new SelfLogPath;
  return *state;
}

// Whether the process's real user is the suite's group user, looked up with a private
// buffer that is wiped afterwards.
bool RealUserIsGroupUser() {
  long hint = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  size_t size = hint > 0 ? static_cast<size_t>(hint) : 16384;
  for (int attempt = 0; attempt < 8; ++attempt, size *= 2) {
    std::vector<char> buf(size);
    struct passwd entry {};
    struct passwd* found = nullptr;
    int rc = ::getpwuid_r(::getuid(), &entry, buf.data(), buf.size(), &found);
    bool isGroupUser = rc == 0 && found != nullptr && entry.pw_name != nullptr &&
                       std::strcmp(entry.pw_name, kGroupUser) == 0;
    memset_s(buf.data(), buf.size(), 0, buf.size());
    memset_s(&entry, sizeof entry, 0, sizeof entry);
    if (rc != ERANGE) {
      return isGroupUser;
    }
  }
  return false;
}

}  // namespace

void LogSelf(const char* format, ...) {
  SelfLogPath& self = SelfPath();
  if (!self.ready.load(std::memory_order_acquire)) {
    return;
  }
  const std::string& path = self.path;

  char line[kSelfLogTextMax + 1];
  memset_s(line, sizeof line, 0, sizeof line);
  va_list args;
  va_start(args, format);
  int n = vsprintf_s(line, kSelfLogTextMax, format, args);
  va_end(args);
  if (n < 0) {
    return;
  }
  size_t len = static_cast<size_t>(n);
  if (len == 0 || line[len - 1] != '\n') {
    line[len++] = '\n';
  }

  // Never waiting on the open, and only a regular file: a FIFO or a device at the name
  // would hold or swallow the lines.
  constexpr int kFlags = O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK;
  struct stat st {};
  int fd;
  if (::stat(path.c_str(), &st) != 0) {
    bool groupUser = RealUserIsGroupUser();
    fd = ::open(path.c_str(), kFlags, kSelfLogMode);
    if (fd >= 0 && groupUser) {
      // The group user's file keeps its group access whatever the creation mask.
      (void)::fchmod(fd, kSelfLogMode);
    }
  } else {
    fd = ::open(path.c_str(), kFlags, kSelfLogMode);
  }
  struct stat opened {};
  if (fd >= 0 && (::fstat(fd, &opened) != 0 || !S_ISREG(opened.st_mode))) {
    ::close(fd);
    fd = -1;
  }
  if (fd < 0) {
    detail::PrintLine("LogSelf: Open log default file failed! logFile: " + path);
    return;
  }
  // One write call: lines of several threads and processes stay whole.
  ssize_t written;
  do {
    written = ::write(fd, line, len);
  } while (written < 0 && errno == EINTR);
  if (written != static_cast<ssize_t>(len)) {
    detail::PrintLine("LogSelf: Write log default file failed.");
  }
  ::close(fd);
}

std::string GetDefaultCfgDir() {
  const char* value = std::getenv(kDefaultCfgEnv);
  if (value == nullptr) {
    return {};
  }
  std::string dir(value);
  if (dir.empty() || dir.back() != '/') {
    dir += '/';
  }
  return dir;
}

std::string GetDefaultCfgFile() {
  std::string dir = GetDefaultCfgDir();
  if (dir.empty()) {
    return {};
  }
  return travek::CanonicalPath(dir + kDefaultCfgName).value_or(std::string());
}

std::string GetLogSelfPath() {
  SelfLogPath& self = SelfPath();
  if (!self.ready.load(std::memory_order_acquire)) {
    return {};
  }
  return self.path;
}

void PublishLogSelfPath(const std::string& path) {
  if (path.empty()) {
    return;
  }
  SelfLogPath& self = SelfPath();
  std::lock_guard<std::mutex> lock(self.mutex);
  if (self.ready.load(std::memory_order_relaxed)) {
    return;
  }
  self.path = path;
  self.ready.store(true, std::memory_order_release);
}

namespace {

int SetWholeFileLock(int fd, int cmd, short type) {
  struct flock lock {};
  lock.l_type = type;
  lock.l_whence = SEEK_SET;
  lock.l_start = 0;
  lock.l_len = 0;
  lock.l_pid = 0;  // required for descriptions' locks
  int rc;
  do {
    rc = ::fcntl(fd, cmd, &lock);
  } while (rc != 0 && errno == EINTR);
  return rc == 0 ? 0 : -1;
}

}  // namespace

int LockWholeFile(int fd, short type) { return SetWholeFileLock(fd, F_OFD_SETLKW, type); }

int TryLockWholeFile(int fd, short type) { return SetWholeFileLock(fd, F_OFD_SETLK, type); }

void UnlockWholeFile(int fd) { (void)SetWholeFileLock(fd, F_OFD_SETLK, F_UNLCK); }

void CfgFileLock::InitCfgLockFile(const std::string& path) {
  CloseCfgLockFile();
  // Only a regular file, never through a link at its name, never waiting on a FIFO.
  cfgLockFd = travek::OpenRegularFile(path, O_RDWR).release();
  if (cfgLockFd < 0) {
    cfgLockFd = -1;
    LogSelf("InitCfgLockFile: Set lock file failed! cfgFile: %s", path.c_str());
  }
}

int CfgFileLock::LockReadCfgFile() {
  if (LockWholeFile(cfgLockFd, F_RDLCK) == 0 || errno == EAGAIN) {
    return 0;
  }
  lastError = errno;
  LogSelf("LockReadFile: lock read file failed! lockFd: %d", cfgLockFd);
  return -1;
}

int CfgFileLock::LockWriteCfgFile() {
  if (LockWholeFile(cfgLockFd, F_WRLCK) == 0 || errno == EAGAIN) {
    return 0;
  }
  lastError = errno;
  LogSelf("LockWriteCfgFile: lock write file failed! lockCfgFd: %d", cfgLockFd);
  return -1;
}

int CfgFileLock::TryLockWriteCfgFile() {
  if (TryLockWholeFile(cfgLockFd, F_WRLCK) == 0) {
    return 0;
  }
  lastError = errno;
  if (lastError != EAGAIN && lastError != EACCES) {
    LogSelf("LockWriteCfgFile: lock write file failed! lockCfgFd: %d", cfgLockFd);
  }
  return -1;
}

void CfgFileLock::UnlockCfgFile() {
  if (cfgLockFd >= 0) {
    UnlockWholeFile(cfgLockFd);
  }
}

void CfgFileLock::CloseCfgLockFile() {
  if (cfgLockFd >= 0) {
    UnlockWholeFile(cfgLockFd);
    ::close(cfgLockFd);
    cfgLockFd = -1;
  }
}

void LogHandlerRecorder::SetLogSelfFile() {
  if (!GetLogSelfPath().empty()) {
    return;
  }
  std::string dir = GetDefaultCfgDir();
  std::string cfgFile = GetDefaultCfgFile();
  if (dir.empty() || cfgFile.empty()) {
    return;
  }
  CfgFileLock lock;
  lock.InitCfgLockFile(cfgFile);
  if (lock.LockReadCfgFile() != 0) {
    lock.CloseCfgLockFile();
    detail::PrintLine("SetLogSelfFile: LockReadCfgFile failed!");
    return;
  }
  std::string text;
  if (!detail::ReadWholeFd(lock.Fd(), text)) {
    lock.CloseCfgLockFile();
    detail::PrintLine("SetLogSelfFile: Read defalut config file failed!defaultCfgFile: " + cfgFile);
    return;
  }
  std::string logPath;
  std::string logFile;
  try {
    nlohmann::json cfg = nlohmann::json::parse(text);
    logPath = cfg.at(kCfgLogPath).get<std::string>();
    logFile = cfg.at(kCfgLogFile).get<std::string>();
  } catch (const nlohmann::json::exception& e) {
    // A broken default configuration must not throw into the host: no self-log then.
    lock.CloseCfgLockFile();
    detail::PrintLine(std::string("SetLogSelfFile: Json parse exception: ") + e.what());
    return;
  }
  std::optional<std::string> dirPath = travek::CanonicalPath(logPath);
  if (dirPath) {
    std::string path = *dirPath;
    if (path.back() != '/') {
      path += '/';
    }
    PublishLogSelfPath(path + logFile);
  } else {
    detail::PrintLine("SetLogSelfFile: defaultPath is not existed! defaultPath: " + logPath);
  }
  lock.CloseCfgLockFile();
}

}  // namespace TravekLog
