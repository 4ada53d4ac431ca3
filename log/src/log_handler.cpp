/*
 * Turns a log statement into one line of text and hands it to LogString. LogInfo decides whether
 * the statement passes and writes the header into the calling thread's buffer, the << operators
 * add the values, and PrintLog ends the line, writes it and empties the buffer. The buffer's
 * active flag ties these steps together: while it is false, values are dropped. Settings are
 * guarded by the handler's mutex, with atomic copies that let LogInfo turn a statement away
 * without locking. LogInfo also reloads the configuration once the interval has passed.
 */
#include "log/log_handler.h"

#include "log/log_file.h"
#include "log/log_recorder.h"
#include "log/log_self.h"

#include "common/path_safety.h"

#include <fcntl.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <ctime>
#include <thread>

namespace TravekLog {
namespace {

constexpr int64_t kNsPerSec = 1000000000;
// Room for 26 characters and the terminator. When a format expands to more, strftime returns 0 and
// the time comes out empty, not cut short.
constexpr size_t kTimeBufSize = 27;
constexpr size_t kThreadNameSize = 16;  // 15 characters and the terminator

int64_t SteadyNowNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// Elapsed whole seconds beyond 9: the reload interval has passed.
bool IntervalPassed(int64_t now, int64_t last) {
  // The division drops the fraction: with an interval of 10, 9.9 s counts as 9 and is not yet due,
  // while 10.0 s is.
  return (now - last) / kNsPerSec > kReloadIntervalSec - 1;
}

// Cuts at the last slash first, so a dot in a directory name is not taken for the extension:
// "a.d/main" gives "main" and "src/x.y.cpp" gives "x.y". The result points into the caller's
// characters.
std::string_view BaseNameWithoutExt(std::string_view file) {
  size_t slash = file.rfind('/');
  if (slash != std::string_view::npos) {
    file.remove_prefix(slash + 1);
  }
  size_t dot = file.rfind('.');
  if (dot != std::string_view::npos) {
    file = file.substr(0, dot);
  }
  return file;
}

// Replacing the text leaves error bits and format flags behind, so each is reset separately; an
// error bit left set would make later insertions write nothing.
void ResetStream(std::ostringstream& os) {
  os.str(std::string());
  os.clear();
  os.flags(std::ios_base::skipws | std::ios_base::dec);
}

}  // namespace

size_t FormatTime(char* buf, size_t size, const char* format) {
  std::time_t now = std::time(nullptr);
  struct tm local {};
  if (::localtime_r(&now, &local) == nullptr) {
    buf[0] = '\0';
    return 0;
  }
  // The header format is configuration; strftime reads no arguments from it.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
  return std::strftime(buf, size, format, &local);
#pragma GCC diagnostic pop
}

std::string GetTimeStr(const char* format) {
  char buf[kTimeBufSize] = {};
  size_t n = FormatTime(buf, sizeof buf, format);
  return std::string(buf, n);
}

LogHandler::LogHandler(const std::string& path) : cfgPath(path), clock_(SteadyNowNs) {
  lastLoadTime = SteadyNowNs();
  PublishLocked();
}

LogHandler::LogHandler(int32_t handlerId) : id(handlerId), clock_(SteadyNowNs) {
  lastLoadTime = SteadyNowNs();
  PublishLocked();
}

LogHandler::~LogHandler() {
  if (lockFd != -1) {
    ::close(lockFd);
  }
}

// Copies the guarded settings into the atomics that LogInfo reads without the mutex. Call it after
// changing any of them, holding the mutex or while no other thread can reach the handler, as in
// the constructors; otherwise LogInfo keeps deciding by the old values.
void LogHandler::PublishLocked() {
  enabledMirror_.store(!Disabled(), std::memory_order_relaxed);
  levelMirror_.store(cfgInfo.GetLogLevel(), std::memory_order_relaxed);
  reloadMirror_.store(cfgInfo.GetAutoReload(), std::memory_order_relaxed);
  firstCallMirror_.store(firstCall == 1, std::memory_order_relaxed);
  lastLoadMirror_.store(lastLoadTime, std::memory_order_relaxed);
}

std::string LogHandler::GetCfgPath() const {
  std::lock_guard<std::mutex> lock(mutex);
  return cfgPath;
}

LogCfgInfo LogHandler::GetCfgInfo() const {
  std::lock_guard<std::mutex> lock(mutex);
  return cfgInfo;
}

uint8_t LogHandler::GetFmtBits() const {
  std::lock_guard<std::mutex> lock(mutex);
  return fmtBits;
}

// Shared body of the value operators. It needs no mutex, because the buffer belongs to the calling
// thread. A pending manipulator is used up by one value: with hex pending, 255 followed by 255
// gives "ff255".
template <typename T>
LogHandler& LogHandler::Append(const T& value) {
  LogBuffer* buf = CurrentLogBuf();
  if (buf == nullptr) {
    LogSelf("AppendBuf: Log buffer is NULL.");
    return *this;
  }
  if (!buf->active) {
    buf->pendingManip = nullptr;
    return *this;
  }
  if (buf->pendingManip != nullptr) {
    // The manipulator formats this one value; the stream's state is restored after it.
    std::ios_base::fmtflags saved = buf->stream.flags();
    buf->pendingManip(buf->stream);
    buf->pendingManip = nullptr;
    buf->stream << value;
    buf->stream.flags(saved);
  } else {
    buf->stream << value;
  }
  return *this;
}

LogHandler& LogHandler::operator<<(bool value) { return Append(value); }
LogHandler& LogHandler::operator<<(char value) { return Append(value); }
LogHandler& LogHandler::operator<<(unsigned char value) { return Append(value); }
LogHandler& LogHandler::operator<<(short value) { return Append(value); }
LogHandler& LogHandler::operator<<(unsigned short value) { return Append(value); }
LogHandler& LogHandler::operator<<(int value) { return Append(value); }
LogHandler& LogHandler::operator<<(unsigned int value) { return Append(value); }
LogHandler& LogHandler::operator<<(long value) { return Append(value); }
LogHandler& LogHandler::operator<<(unsigned long value) { return Append(value); }
LogHandler& LogHandler::operator<<(long long value) { return Append(value); }
LogHandler& LogHandler::operator<<(unsigned long long value) { return Append(value); }
LogHandler& LogHandler::operator<<(float value) { return Append(static_cast<double>(value)); }
LogHandler& LogHandler::operator<<(double value) { return Append(value); }
LogHandler& LogHandler::operator<<(long double value) { return Append(value); }
// Inserting a null character pointer into a stream is undefined, so the word is written in its
// place.
LogHandler& LogHandler::operator<<(const char* value) {
  return value == nullptr ? Append("null") : Append(value);
}
LogHandler& LogHandler::operator<<(const std::string& value) { return Append(value); }

// Only remembered here and applied by the next Append. There is one slot, so of two manipulators
// in a row the second replaces the first.
LogHandler& LogHandler::operator<<(StateManip manip) {
  LogBuffer* buf = CurrentLogBuf();
  if (buf != nullptr && buf->active) {
    buf->pendingManip = manip;
  }
  return *this;
}

// The argument is ignored: whichever manipulator of this type is passed, a line feed is added and
// nothing is flushed. A pending state manipulator stays for the next value.
LogHandler& LogHandler::operator<<(StreamManip) {
  LogBuffer* buf = CurrentLogBuf();
  if (buf == nullptr) {
    LogSelf("Log buffer is NULL.");
    return *this;
  }
  if (buf->active) {
    buf->stream << '\n';
  }
  return *this;
}

bool LogHandler::ReloadDueLocked(int64_t now) const {
  return firstCall == 1 || IntervalPassed(now, lastLoadTime);
}

bool LogHandler::LogInfo(int32_t level, std::string_view file, std::string_view function,
                         int64_t line) {
  // A statement that cannot pass and has no reload due is decided without the mutex.
  if (!enabledMirror_.load(std::memory_order_relaxed)) {
    return false;
  }
  // Higher numbers are filtered out: at a configured level of 3, level 3 passes and level 4 does
  // not. With a reload due, level 4 still goes on to the mutex, since the new configuration may
  // raise the limit.
  if (level > levelMirror_.load(std::memory_order_relaxed)) {
    if (!reloadMirror_.load(std::memory_order_relaxed)) {
      return false;
    }
    if (!firstCallMirror_.load(std::memory_order_relaxed) &&
        !IntervalPassed(clock_.load(std::memory_order_relaxed)(),
                        lastLoadMirror_.load(std::memory_order_relaxed))) {
      return false;
    }
  }

  std::lock_guard<std::mutex> lock(mutex);
  // Asked again under the mutex, because the atomic copy may have been outdated when it was read.
  if (Disabled()) {
    return false;
  }
  if (cfgInfo.GetAutoReload()) {
    ClockFn clock = clock_.load(std::memory_order_relaxed);
    if (ReloadDueLocked(clock())) {
      firstCall = 0;
      (void)ParseCfg(*this);
      // Set whether or not ParseCfg succeeded, so a configuration that fails to load is not
      // retried by each statement. The clock is read anew so that the interval starts after the
      // load, however long that took.
      lastLoadTime = clock();
      PublishLocked();
    }
  }
  if (level > cfgInfo.GetLogLevel()) {
    return false;
  }
  LogBuffer* buf = CurrentLogBuf();
  if (buf == nullptr) {
    LogSelf("LogInfo: Log buffer is NULL.");
    return false;
  }
  ResetStream(buf->stream);
  buf->pendingManip = nullptr;
  WriteHeader(buf->stream, level, file, function, line);
  // Set last, once the header is in place; from here on the << operators append to this record.
  buf->active = true;
  return true;
}

// File, function and line share one pair of brackets: with all three bits set, "src/a.cpp", "Run"
// and 12 give "[a:Run:12] ". The caller holds the mutex, which guards fmtBits.
void LogHandler::WriteHeader(std::ostream& os, int32_t level, std::string_view file,
                             std::string_view function, int64_t line) const {
  if (fmtBits & LOG_FMT_TIME) {
    char time[kTimeBufSize] = {};
    size_t n = FormatTime(time, sizeof time, kTimeFmtHeader);
    os << '[' << std::string_view(time, n) << "] ";
  }
  if (fmtBits & LOG_FMT_LEVEL) {
    os << '[' << LogLevelName(level) << "] ";
  }
  if (fmtBits & LOG_FMT_PID) {
    os << "[ProcessID:" << ::getpid() << "] ";
  }
  if (fmtBits & LOG_FMT_TID) {
    os << "[ThreadID:" << std::this_thread::get_id() << "] ";
  }
  if (fmtBits & LOG_FMT_TNAME) {
    char name[kThreadNameSize + 1] = {};
    if (::prctl(PR_GET_NAME, name) == 0) {
      os << '[' << name << "] ";
    } else {
      char err[128] = {};
      os << "[prctl error:" << ::strerror_r(errno, err, sizeof err) << "] ";
    }
  }
  if (fmtBits & LOG_FMT_FILE) {
    os << '[' << BaseNameWithoutExt(file) << ':';
  }
  if (fmtBits & LOG_FMT_FUNCTION) {
    os << function << ':';
  }
  if (fmtBits & LOG_FMT_LINE) {
    os << line << "] ";
  }
}

// The caller holds the handler's mutex, as ~LogMessage does, so this must not lock it again. A
// failed file lock is ignored: the record is still written.
void LogHandler::PrintLog() {
  LogBuffer* buf = CurrentLogBuf();
  if (buf == nullptr) {
    LogSelf("PrintLog: Log buffer is NULL.");
    return;
  }
  if (Disabled()) {
    ResetStream(buf->stream);
    buf->active = false;
    return;
  }
  buf->stream << '\n';
  (void)LockWriteFile();
  // The view points into the stream's own storage, so the stream may be reset only after this call
  // returns.
  LogString(cfgInfo, buf->stream.view());
  UnlockFile();
  ResetStream(buf->stream);
  buf->active = false;
  buf->pendingManip = nullptr;
}

int LogHandler::ReloadCfg(const std::string& path) { return ReloadCfg(path, -1); }

int LogHandler::ReloadCfg(const std::string& path, int cfgFd) {
  std::lock_guard<std::mutex> lock(mutex);
  cfgPath = path;
  int rc = ParseCfg(*this, cfgFd);
  PublishLocked();
  return rc;
}

// Opens the configuration file as the lock file, for writing too, since a write lock needs that.
// When sameAsFd is given, device and inode must match it: if the name now leads to a different
// file, the handler keeps no lock file.
void LogHandler::Init(int sameAsFd) {
  if (lockFd != -1) {
    ::close(lockFd);
  }
  // Only the regular file at its own name: never through a link put there since the path
  // was resolved, and never waiting on a FIFO.
  lockFd = travek::OpenRegularFile(cfgPath, O_RDWR | O_CLOEXEC).release();
  struct stat opened {};
  struct stat read {};
  if (lockFd >= 0 && sameAsFd >= 0 &&
      (::fstat(lockFd, &opened) != 0 || ::fstat(sameAsFd, &read) != 0 || opened.st_dev != read.st_dev ||
       opened.st_ino != read.st_ino)) {
    ::close(lockFd);
    // Forgets the closed number, so that neither a later Init nor the destructor closes a
    // descriptor that has since reused it.
    lockFd = -1;
  }
  if (lockFd < 0) {
    lockFd = -1;
    LogSelf("Init: Set lock file failed! cfgFile: %s", cfgPath.c_str());
  }
}

// The handler's lock belongs to its own open file description: handlers of other library
// copies in this process and configuration edits exclude it like other processes do.
// Nothing else is locked while it is held.
int LogHandler::LockWriteFile() {
  // Waits while another description holds a conflicting lock. Without a lock file the descriptor
  // is -1, so the call fails and is logged.
  if (LockWholeFile(lockFd, F_WRLCK) == 0 || errno == EAGAIN) {
    return 0;
  }
  LogSelf("LockWriteFile: lock write file failed! lockFd: %d", lockFd);
  return -1;
}

int LogHandler::LockReadFile() {
  if (LockWholeFile(lockFd, F_RDLCK) == 0 || errno == EAGAIN) {
    return 0;
  }
  LogSelf("LockReadFile: lock read file failed! lockFd: %d", lockFd);
  return -1;
}

// Ends a read or a write lock alike, and does nothing when there is no lock file.
void LogHandler::UnlockFile() {
  if (lockFd != -1) {
    UnlockWholeFile(lockFd);
  }
}

}  // namespace TravekLog
