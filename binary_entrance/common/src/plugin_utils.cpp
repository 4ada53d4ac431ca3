/*
 * Offers helpers that keep no state between calls: finding the install tree, sleeping, probing and
 * creating paths, running commands and splitting text. The install lookup is a chain in which the
 * home directory leads to the ini file, and its value, or the default, becomes the prefix of the
 * tools directory. Failures mostly come back as false or an empty value, but a ".." in the path
 * makes WriteDataToFile throw, and GetInstallPath too through GetRealPath.
 */
#include "travek_common/plugin_utils.h"

#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <pwd.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <memory>

#include "internal.h"
#include "travek_common/file_utils.h"

namespace TravekCommon {

namespace {

constexpr const char* kInstallIni = "/Travek/conf/install.ini";
constexpr const char* kInstallKey = "INSTALL_PATH=";
constexpr const char* kDefaultInstallPath = "/opt";
constexpr const char* kToolsDir = "/Travek/travekplugins/sys_diagnosis/components/tool/";

// Sleeps the whole span on the monotonic clock, going on after interruptions.
void SleepFor(time_t seconds, long nanoseconds) {
  struct timespec left {seconds, nanoseconds};
  // clock_nanosleep returns the error number itself and stores the unslept rest in left, so each
  // retry sleeps just what remains.
  while (clock_nanosleep(CLOCK_MONOTONIC, 0, &left, &left) == EINTR) {
  }
}

// Lets unique_ptr own a popen stream, which must be closed with pclose, not fclose. pclose also
// waits for the command to end.
struct PipeCloser {
  void operator()(FILE* stream) const { pclose(stream); }
};

}  // namespace

std::string PluginUtils::GetInstallPath() {
  std::string iniPath = GetHomePath() + kInstallIni;
  std::string result = kDefaultInstallPath;
  std::string real = GetRealPath(iniPath);
  travek::UniqueFd fd(open(real.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) {
    return result;
  }
  std::string content;
  (void)travek::ReadAll(fd.get(), content);
  size_t start = 0;
  while (start < content.size()) {
    size_t end = content.find('\n', start);
    // A last line without a newline is still examined.
    if (end == std::string::npos) {
      end = content.size();
    }
    std::string_view line(content.data() + start, end - start);
    if (line.find(kInstallKey) != std::string_view::npos) {
      // Everything after the line's first '=', untrimmed.
      return std::string(line.substr(line.find('=') + 1));
    }
    start = end + 1;
  }
  return result;
}

std::string PluginUtils::GetDiagToolsDir() { return GetInstallPath() + kToolsDir; }

std::string PluginUtils::GetHomePath() {
  // HOME wins whenever it is set, even to an empty string; the account database is asked just when
  // it is unset.
  if (const char* home = getenv("HOME"); home != nullptr) {
    return home;
  }
  long size = sysconf(_SC_GETPW_R_SIZE_MAX);
  // sysconf may return -1 for "no fixed limit", hence the fallback size.
  std::string buffer(size > 0 ? static_cast<size_t>(size) : 16384, '\0');
  struct passwd entry {};
  struct passwd* found = nullptr;
  // ERANGE means that the buffer was too small for the entry, so it is doubled and the call
  // repeated.
  while (getpwuid_r(getuid(), &entry, buffer.data(), buffer.size(), &found) == ERANGE) {
    buffer.resize(buffer.size() * 2);
  }
  // pw_dir points into the local buffer, so it must be copied before returning.
  return found != nullptr && found->pw_dir != nullptr ? std::string(found->pw_dir) : std::string();
}

void PluginUtils::MilliSleep(uint64_t milliseconds) {
  // Values above the signed 64-bit maximum turn negative in the cast and return at once, like
  // zero.
  if (milliseconds == 0 || static_cast<int64_t>(milliseconds) < 0) {
    return;
  }
  // The nanosecond part must stay below one second: 1500 ms becomes 1 s and 500000000 ns.
  SleepFor(static_cast<time_t>(milliseconds / 1000), static_cast<long>(milliseconds % 1000) * 1000000L);
}

void PluginUtils::SecondSleep(uint64_t seconds) {
  if (seconds == 0 || static_cast<int64_t>(seconds) < 0) {
    return;
  }
  SleepFor(static_cast<time_t>(seconds), 0);
}

// Narrower than the free ExistFile: true just for a regular file, or a link leading to one. Inside
// this class the unqualified name means this version.
bool PluginUtils::ExistFile(const std::string& path) {
  struct stat st {};
  return stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

bool PluginUtils::ExistFolder(const std::string& path) {
  struct stat st {};
  return stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool PluginUtils::ExistPath(const std::string& path) {
  struct stat st {};
  return stat(path.c_str(), &st) == 0;
}

bool PluginUtils::ExistLink(const std::string& path) { return travek::IsSymlink(path); }

bool PluginUtils::EndWith(const std::string& text, const std::string& suffix) {
  // The size test comes first because the subtraction would wrap for a suffix longer than the
  // text.
  return text.size() >= suffix.size() && text.compare(text.size() - suffix.size(), suffix.size(), suffix) == 0;
}

std::string PluginUtils::RealPath(const std::string& path) { return travek::CanonicalPath(path).value_or(""); }

bool PluginUtils::WriteDataToFile(const std::string& path, const std::string& text) {
  if (internal::HasDotDot(path)) {
    internal::ThrowNotCanonical(path);
  }
  // O_NONBLOCK: a FIFO without a reader must not hang the caller; only regular files are
  // written. The mode is set on the open descriptor before any byte is written.
  travek::UniqueFd fd = travek::OpenInCanonicalParent(path, O_WRONLY | O_CREAT | O_NONBLOCK, 0600);
  if (!fd) {
    return false;
  }
  struct stat st {};
  // The open asks for no truncation, so an existing file loses its content after the type and mode
  // steps succeed, not before.
  if (fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) || fchmod(fd.get(), 0600) != 0 ||
      ftruncate(fd.get(), 0) != 0) {
    return false;
  }
  if (!travek::WriteAll(fd.get(), text + "\n")) {
    return false;
  }
  // Closing here rather than on scope exit makes the result of the close part of the answer.
  return fd.reset();
}

// Empty pieces are kept except one at the very end: "a,,b," split at "," gives "a", "" and "b".
// Empty text gives no pieces.
std::vector<std::string> PluginUtils::StringSplit(const std::string& text, const std::string& delimiter) {
  std::vector<std::string> pieces;
  // An empty delimiter must not reach the loop: it would match at start without moving it forward,
  // and the loop would never end.
  if (delimiter.empty() || text.find(delimiter) == std::string::npos) {
    if (!text.empty()) {
      pieces.push_back(text);
    }
    return pieces;
  }
  size_t start = 0;
  for (;;) {
    size_t found = text.find(delimiter, start);
    if (found == std::string::npos) {
      if (start < text.size()) {
        pieces.push_back(text.substr(start));
      }
      return pieces;
    }
    pieces.push_back(text.substr(start, found - start));
    start = found + delimiter.size();
  }
}

bool PluginUtils::CreateDirectory(const std::string& path) {
  std::string dir = path;
  // The closing slash makes the last component a prefix of its own: "/a/b/" is handled as "/a",
  // then "/a/b".
  if (dir.empty() || dir.back() != '/') {
    dir.push_back('/');
  }
  if (ExistFolder(dir)) {
    return true;
  }
  // Searching from index 1 skips the root slash, which would give an empty prefix.
  for (size_t slash = dir.find('/', 1); slash != std::string::npos; slash = dir.find('/', slash + 1)) {
    std::string prefix = dir.substr(0, slash);
    // A regular file or a link on the way stops the work; directories made for earlier prefixes
    // stay.
    if (ExistFile(prefix) || ExistLink(prefix)) {
      return false;
    }
    if (!ExistPath(prefix) && mkdir(prefix.c_str(), 0700) != 0) {
      return false;
    }
  }
  return true;
}

// True means that the command was started and its output collected; its exit status is not
// reported. If popen fails, output keeps its old content.
bool PluginUtils::PopenExecuteCmd(const std::string& command, std::string& output) {
  std::unique_ptr<FILE, PipeCloser> stream(popen(command.c_str(), "re"));
  if (!stream) {
    return false;
  }
  output.clear();
  // fread keeps NUL bytes; it returns 0 only at the end of the stream or on an error.
  char piece[127];
  size_t n = 0;
  while ((n = fread(piece, 1, sizeof(piece), stream.get())) > 0) {
    output.append(piece, n);
  }
  return true;
}

bool StartWith(const std::string& text, const std::string& prefix) {
  return text.size() >= prefix.size() && text.compare(0, prefix.size(), prefix) == 0;
}

// Follows the rule of StringSplit for a single character: inner and leading empty pieces stay, a
// trailing one is dropped.
std::vector<std::string> Split(const std::string& text, char delimiter) {
  std::vector<std::string> pieces;
  size_t start = 0;
  while (start < text.size()) {
    size_t found = text.find(delimiter, start);
    if (found == std::string::npos) {
      pieces.push_back(text.substr(start));
      break;
    }
    pieces.push_back(text.substr(start, found - start));
    start = found + 1;
  }
  return pieces;
}

}  // namespace TravekCommon
