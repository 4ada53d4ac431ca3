// A shared library built like a collector plug-in (hidden visibility, export list,
// -Bsymbolic) with its own copy of the logger set-up and the logging library, for tests
// that load it into host processes.
//
// With LOGGER_PROBE_INTERRUPT_IN=<dir> in the environment, the library's first write to a
// file directly in <dir> fails with EINTR, as when a signal arrives before anything was
// written, and "probe: interrupted a write" goes to standard error. Only the library's own
// calls see this write: it is hidden, so the host and the C library keep theirs.
#include <errno.h>
#include <limits.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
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

#define PROBE_EXPORT extern "C" __attribute__((visibility("default")))

PROBE_EXPORT void ProbeSetUp(const char* cfgFile, const char* logPath, const char* logFile) {
  TravekCommon::LoggerWrapper::GetInstance()->SetCfgFile(cfgFile, logPath, logFile);
}

PROBE_EXPORT int ProbeHandlerId() { return TravekCommon::LoggerWrapper::HandlerId(); }

PROBE_EXPORT void ProbeLog(const char* text) { COLL_LOG(TravekCommon::kLogInfo, "probe") << text; }

PROBE_EXPORT void ProbeTearDown() { TravekCommon::LoggerWrapper::DestroyInstance(); }
