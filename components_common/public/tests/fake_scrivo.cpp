// A libscrivo that records its calls, one line each, in the file named by FAKE_SCRIVO_RECORD
// ("loaded" when it is loaded), and answers LogCreateHandler with FAKE_SCRIVO_ID (7 when
// unset).
#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

namespace {

// Lets a test see which calls reached the library and with what arguments. Each exported function
// joins its arguments with "|" and hands the line to record; nulls appear as "(null)", and nothing
// is escaped.
std::string text(const char* value) { return value == nullptr ? "(null)" : value; }

void record(const std::string& line) {
  const char* file = std::getenv("FAKE_SCRIVO_RECORD");
  if (file == nullptr) return;
  // Append mode and a single write per line keep callers from overwriting each other's records.
  // Failures are silent, so the program under test is not disturbed.
  const int fd = open(file, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  if (fd < 0) return;
  const std::string whole = line + "\n";
  const ssize_t written = write(fd, whole.data(), whole.size());
  (void)written;
  close(fd);
}

// Runs while the library is being loaded, so FAKE_SCRIVO_RECORD must be set before that.
__attribute__((constructor)) void loaded() { record("loaded"); }

}  // namespace

extern "C" {

__attribute__((visibility("default"))) int LogCreateHandler(const char* cfg) {
  record("create|" + text(cfg));
  const char* id = std::getenv("FAKE_SCRIVO_ID");
  // atoi turns text that is no number into 0.
  return id == nullptr ? 7 : std::atoi(id);
}

__attribute__((visibility("default"))) void LogOutputWithoutFormat(int id, const char* level, const char* file,
                                                                    const char* function, long line,
                                                                    const char* message) {
  record("output|" + std::to_string(id) + "|" + text(level) + "|" + text(file) + "|" + text(function) + "|" +
         std::to_string(line) + "|" + text(message));
}

__attribute__((visibility("default"))) void LogSetCfgLevel(const char* cfg, const char* level) {
  record("level|" + text(cfg) + "|" + text(level));
}

__attribute__((visibility("default"))) void LogSetCfgPath(const char* cfg, const char* dir) {
  record("path|" + text(cfg) + "|" + text(dir));
}

}  // extern "C"
