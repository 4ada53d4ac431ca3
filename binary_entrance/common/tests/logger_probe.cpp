// A shared library built like a collector plug-in (hidden visibility, export list,
// -Bsymbolic) with its own copy of the logger set-up and the logging library, for tests
// that load it into host processes.
//
// With LOGGER_PROBE_INTERRUPT_IN=<dir> in the environment, the library's first write to a
// file directly in <dir> fails with EINTR, as when a signal arrives before anything was
// written, and "probe: interrupted a write" goes to standard error. Only the library's own
// calls see this write: it is hidden, so the host and the C library keep theirs.
//
// With LOGGER_PROBE_SWAP_CFG=<file>, right after the library first opens the configuration
// that ProbeSetUp was given, that name is replaced by a symbolic link to <file>, as by
// someone racing the set-up's check, and "probe: swapped the configuration" goes to
// standard error. Only the library's own openat calls see this, the same way.
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "travek_common/logger_wrapper.h"
#include "travek_common/plugin_log.h"

namespace {

bool DirectlyIn(int fd, const char* dir) {
  char link[PATH_MAX];
  std::string self = "/proc/self/fd/" + std::to_string(fd);
  ssize_t n = readlink(self.c_str(), link, sizeof link - 1);
  if (n <= 0) return false;
  std::string path(link, static_cast<size_t>(n));
  size_t slash = path.rfind('/');
  return slash != std::string::npos && path.compare(0, slash, dir) == 0 && std::string(dir).size() == slash;
}

}  // namespace

extern "C" __attribute__((visibility("hidden"))) ssize_t write(int fd, const void* data, size_t size) {
  static std::atomic<bool> interrupted{false};
  const char* dir = std::getenv("LOGGER_PROBE_INTERRUPT_IN");
  if (dir != nullptr && !interrupted.load() && DirectlyIn(fd, dir) && !interrupted.exchange(true)) {
    static const char kNote[] = "probe: interrupted a write\n";
    (void)syscall(SYS_write, STDERR_FILENO, kNote, sizeof kNote - 1);
    errno = EINTR;
    return -1;
  }
  return syscall(SYS_write, fd, data, size);
}

namespace {

// The configuration that ProbeSetUp was given.
std::string& SetUpCfg() {
  static std::string path;
  return path;
}

void SwapCfgForALink() {
  const char* target = std::getenv("LOGGER_PROBE_SWAP_CFG");
  const std::string link = SetUpCfg() + ".swap";
  if (symlink(target, link.c_str()) == 0 && rename(link.c_str(), SetUpCfg().c_str()) == 0) {
    static const char kNote[] = "probe: swapped the configuration\n";
    (void)syscall(SYS_write, STDERR_FILENO, kNote, sizeof kNote - 1);
  }
}

}  // namespace

extern "C" __attribute__((visibility("hidden"))) int openat(int dir, const char* name, int flags, ...) {
  mode_t mode = 0;
  if ((flags & O_CREAT) != 0 || (flags & O_TMPFILE) == O_TMPFILE) {
    va_list args;
    va_start(args, flags);
    mode = va_arg(args, mode_t);
    va_end(args);
  }
  const int fd = static_cast<int>(syscall(SYS_openat, dir, name, flags, mode));
  static std::atomic<bool> swapped{false};
  const std::string& cfg = SetUpCfg();
  if (fd >= 0 && std::getenv("LOGGER_PROBE_SWAP_CFG") != nullptr && !cfg.empty() &&
      cfg.substr(cfg.rfind('/') + 1) == name && !swapped.exchange(true)) {
    const int saved = errno;
    SwapCfgForALink();
    errno = saved;
  }
  return fd;
}

#define PROBE_EXPORT extern "C" __attribute__((visibility("default")))

PROBE_EXPORT void ProbeSetUp(const char* cfgFile, const char* logPath, const char* logFile) {
  SetUpCfg() = cfgFile;
  TravekCommon::LoggerWrapper::GetInstance()->SetCfgFile(cfgFile, logPath, logFile);
}

PROBE_EXPORT int ProbeHandlerId() { return TravekCommon::LoggerWrapper::HandlerId(); }

PROBE_EXPORT void ProbeLog(const char* text) { COLL_LOG(TravekCommon::kLogInfo, "probe") << text; }

PROBE_EXPORT void ProbeTearDown() { TravekCommon::LoggerWrapper::DestroyInstance(); }
