// Fixtures of the logging library's tests: configuration files, a self-log, archives.
// The self-log path is set once per process, so every test case runs in a process of its
// own (as CTest runs them).
#pragma once

#include "log/log.h"
#include "log/log_file.h"
#include "testing/testing.h"

#include <sys/stat.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace logtest {

namespace fs = std::filesystem;

// Sanitizers slow every process down and keep freed memory in quarantine: the tests run
// fewer rounds there, and memory is judged by the leak checker instead of the RSS.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
inline constexpr bool kSanitized = true;
#else
inline constexpr bool kSanitized = false;
#endif

struct CfgFields {
  std::string logPath;
  std::string logFile = "test.log";
  std::string logLevel = "DEBUG";
  uint64_t logSize = 1048576;
  uint64_t backupCount = 3;
  bool autoReload = false;
  std::string logHeaderFormat = "%level";
};

inline nlohmann::json CfgJson(const CfgFields& fields) {
  return nlohmann::json{{"logPath", fields.logPath},       {"logFile", fields.logFile},
                        {"logLevel", fields.logLevel},     {"logSize", fields.logSize},
                        {"backupCount", fields.backupCount}, {"autoReload", fields.autoReload},
                        {"logHeaderFormat", fields.logHeaderFormat}};
}

inline void WriteCfg(const fs::path& path, const CfgFields& fields) {
  travek::testing::WriteFile(path, CfgJson(fields).dump(), 0600);
}

inline std::string ReadOr(const fs::path& path) {
  std::error_code ec;
  if (!fs::exists(path, ec)) {
    return {};
  }
  return travek::testing::ReadFile(path);
}

inline std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    lines.push_back(line);
  }
  return lines;
}

inline mode_t ModeOf(const fs::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) {
    return 0;
  }
  return st.st_mode & 07777;
}

// Archives of a log in a directory, sorted.
inline std::vector<fs::path> Archives(const fs::path& dir, const std::string& logFile) {
  std::vector<fs::path> found;
  for (const auto& entry : fs::directory_iterator(dir)) {
    std::string name = entry.path().filename();
    if (name.rfind(logFile + ".", 0) == 0 && entry.path().extension() == ".bz2") {
      found.push_back(entry.path());
    }
  }
  std::sort(found.begin(), found.end());
  return found;
}

// Decompressed content of an archive, every bzip2 stream in it.
inline std::string Bzcat(const fs::path& archive) {
  travek::testing::RunResult r = travek::testing::Run({"bzcat", archive.string()});
  EXPECT_EQ(r.exitCode, 0) << archive << ": " << r.err;
  return r.out;
}

// Whether someone waits for a lock on the file (a "->" entry in /proc/locks).
inline bool LockWaiterOn(const fs::path& file) {
  struct stat st {};
  ::stat(file.c_str(), &st);
  std::string inode = ":" + std::to_string(st.st_ino) + " ";
  for (const std::string& line : Lines(travek::testing::ReadFile("/proc/locks"))) {
    if (line.find("->") != std::string::npos && line.find(inode) != std::string::npos) {
      return true;
    }
  }
  return false;
}

// A default configuration whose log is the self-log, set up for this process.
class SelfLog {
 public:
  SelfLog() : dir_("log-self") {
    fs::create_directory(dir_ / "self");
    CfgFields fields;
    fields.logPath = (dir_ / "self").string();
    fields.logFile = "self.log";
    WriteCfg(dir_ / TravekLog::kDefaultCfgName, fields);
    ::setenv(TravekLog::kDefaultCfgEnv, dir_.path().c_str(), 1);
    TravekLog::LogHandlerRecorder::GetRecorder()->SetLogSelfFile();
  }
  fs::path Path() const { return dir_ / "self" / "self.log"; }
  std::string Text() const { return ReadOr(Path()); }
  bool Contains(const std::string& text) const { return Text().find(text) != std::string::npos; }
  const fs::path& Dir() const { return dir_.path(); }

 private:
  travek::testing::TempDir dir_;
};

}  // namespace logtest
