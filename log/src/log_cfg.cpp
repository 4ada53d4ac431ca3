/*
 * Turns the JSON text of a configuration file into a handler's settings, and replaces text that is
 * not JSON. ParseCfg drives the load: it reads the text under a read lock, parses it, has
 * SetCfgInfo check keys and types, builds a fresh LogCfgInfo and only then moves it into the
 * handler, so a failed load leaves the earlier settings standing. The header format is last turned
 * into a bit mask, kept in the handler beside the settings. RewriteCfgTextUnlessJson works apart
 * from this path, under a write lock that covers both its test and its rewrite.
 */
#include "log/log_cfg.h"

#include "log/log_handler.h"
#include "log/log_self.h"
#include "log_util.h"

#include <fcntl.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include <cerrno>
#include <set>

namespace TravekLog {
namespace {

struct LevelName {
  const char* name;
  int32_t level;
};
// Searched by name in ParseLogLevel and by number in LogLevelName, so one entry serves both
// directions.
constexpr LevelName kLevels[] = {
    {"CRITICAL", LOG_CRITICAL}, {"ERROR", LOG_ERROR}, {"WARNING", LOG_WARNING},
    {"INFO", LOG_INFO},         {"DEBUG", LOG_DEBUG},
};

struct Directive {
  const char* name;
  uint8_t bit;
};
// Names keep their "%", because FmtBitsOf puts it back in front of each piece before comparing.
constexpr Directive kDirectives[] = {
    {"%time", LOG_FMT_TIME}, {"%level", LOG_FMT_LEVEL},       {"%pid", LOG_FMT_PID},
    {"%tid", LOG_FMT_TID},   {"%tname", LOG_FMT_TNAME},       {"%file", LOG_FMT_FILE},
    {"%function", LOG_FMT_FUNCTION}, {"%line", LOG_FMT_LINE},
};

enum class KeyType { String, Unsigned, Bool };
struct KeyCheck {
  const char* key;
  KeyType type;
};
// Keys a configuration must have. ParseCfg reads them without catching exceptions, so a key it
// newly reads belongs here too.
constexpr KeyCheck kKeys[] = {
    {kCfgLogPath, KeyType::String},       {kCfgLogFile, KeyType::String},
    {kCfgLogLevel, KeyType::String},      {kCfgLogSize, KeyType::Unsigned},
    {kCfgBackupCount, KeyType::Unsigned}, {kCfgAutoReload, KeyType::Bool},
    {kCfgLogHeaderFormat, KeyType::String},
};

// Unsigned takes non-negative integers only: 10 passes, while -1 and 10.0 do not.
bool HasType(const nlohmann::json& value, KeyType type) {
  switch (type) {
    case KeyType::String:
      return value.is_string();
    case KeyType::Unsigned:
      return value.is_number_unsigned();
    case KeyType::Bool:
      return value.is_boolean();
  }
  return false;
}

}  // namespace

// Edits truncate and rewrite the file in place under their write lock; a handler that took
// the empty or cut text of an unlocked read would stay unconfigured.
bool ReadCfgText(const std::string& path, std::string& text) {
  // Only a regular file, never through a link at its name, never waiting on a FIFO.
  const travek::UniqueFd fd = travek::OpenRegularFile(path, O_RDONLY);
  // Released before the close: a child forked meanwhile shares the description until it execs.
  return fd && ReadCfgText(fd.get(), text);
}

bool ReadCfgText(int fd, std::string& text) {
  if (LockWholeFile(fd, F_RDLCK) != 0 && errno != EAGAIN) {
    LogSelf("LockReadFile: lock read file failed! lockFd: %d", fd);
  }
  bool ok = detail::ReadWholeFd(fd, text);
  // Released after a failed read too: the caller's descriptor stays open, and the lock would last
  // with it.
  UnlockWholeFile(fd);
  return ok;
}

// Returns 1 when the text was written, 0 when the file already held JSON, and -1 on failure. An
// empty file is not JSON, so it is filled.
int RewriteCfgTextUnlessJson(const std::string& path, const std::string& text) {
  CfgFileLock lock;
  lock.InitCfgLockFile(path);
  if (lock.Fd() < 0) {
    return -1;
  }
  // Taken outright, not from a read lock: set-ups that all found the file broken queue here
  // instead of deadlocking, and each one after the first finds it whole again.
  if (lock.LockWriteCfgFile() != 0) {
    lock.CloseCfgLockFile();
    errno = lock.LastError();
    return -1;
  }
  std::string old;
  if (!detail::ReadWholeFd(lock.Fd(), old)) {
    // Saved first, since closing the file may change errno.
    int err = errno;
    lock.CloseCfgLockFile();
    errno = err;
    return -1;
  }
  if (nlohmann::json::accept(old)) {
    return 0;
  }
  // Truncating does not move the file offset; without the seek, a write after reading 40 bytes
  // could start at 40 and leave zero bytes before it.
  if (::ftruncate(lock.Fd(), 0) != 0 || ::lseek(lock.Fd(), 0, SEEK_SET) != 0 || !travek::WriteAll(lock.Fd(), text)) {
    int err = errno;
    lock.CloseCfgLockFile();
    errno = err;
    return -1;
  }
  return 1;
}

// The match is exact, so "debug" or an unknown name gives LOG_INFO.
int32_t ParseLogLevel(const std::string& name) {
  for (const LevelName& entry : kLevels) {
    if (name == entry.name) {
      return entry.level;
    }
  }
  return LOG_INFO;
}

const char* LogLevelName(int32_t level) {
  for (const LevelName& entry : kLevels) {
    if (entry.level == level) {
      return entry.name;
    }
  }
  return "";
}

// A missing key, or a top value that is not an object, makes at() throw and ends as -1. Additional
// keys are ignored.
int SetCfgInfo(const nlohmann::json& value) {
  try {
    for (const KeyCheck& check : kKeys) {
      if (!HasType(value.at(check.key), check.type)) {
        LogSelf("SetCfgInfo: Json type %s checking failed.", check.key);
        return -1;
      }
    }
  } catch (const nlohmann::json::exception& e) {
    LogSelf("SetCfgInfo: Json filed checking exception: %s", e.what());
    return -1;
  }
  return 0;
}

int ParseCfg(LogHandler& handler) { return ParseCfg(handler, -1); }

// A negative `cfgFd` means reading by the handler's path.
int ParseCfg(LogHandler& handler, int cfgFd) {
  std::string text;
  if (!(cfgFd >= 0 ? ReadCfgText(cfgFd, text) : ReadCfgText(handler.cfgPath, text))) {
    LogSelf("ParseCfg: Read config file failed! cfgFile: %s", handler.cfgPath.c_str());
    return -1;
  }
  nlohmann::json cfg;
  try {
    cfg = nlohmann::json::parse(text);
  } catch (const nlohmann::json::exception& e) {
    LogSelf("ParseCfg: Json parse exception: %s", e.what());
    return -1;
  }
  if (SetCfgInfo(cfg) != 0) {
    return -1;
  }
  const std::string written = cfg.at(kCfgLogPath).get<std::string>();
  std::optional<std::string> logPath = travek::CanonicalPath(written);
  if (!logPath) {
    LogSelf("ParseCfg: logPath is not existed! logPath: %s", written.c_str());
    return -1;
  }

  LogCfgInfo info;
  info.SetLogPath(*logPath);
  info.SetLogFile(cfg.at(kCfgLogFile).get<std::string>());
  info.SetLogLevel(ParseLogLevel(cfg.at(kCfgLogLevel).get<std::string>()));
  info.SetLogSize(cfg.at(kCfgLogSize).get<uint64_t>());
  // Keeps the low eight bits: 300 becomes 44.
  info.SetBackupCount(static_cast<uint8_t>(cfg.at(kCfgBackupCount).get<uint64_t>() & 0xFFu));
  info.SetAutoReload(cfg.at(kCfgAutoReload).get<bool>());
  info.SetLogHeaderFormat(cfg.at(kCfgLogHeaderFormat).get<std::string>());
  const std::string& dir = info.GetLogPath();
  // A directory ending in "/", such as the root, gets no second slash.
  info.SetLogFilePath(dir.back() == '/' ? dir + info.GetLogFile() : dir + "/" + info.GetLogFile());
  handler.cfgInfo = std::move(info);
  // Reads the format from the handler, because `info` has been moved from.
  SetFmtBits(handler, handler.cfgInfo.GetLogHeaderFormat());
  return 0;
}

// For example, " %time%pid " is trimmed, becomes "time%pid%" and yields "%time" and "%pid". Spaces
// inside count: "%time %pid" yields "%time ", which matches no entry.
uint8_t FmtBitsOf(const std::string& logFmt) {
  size_t first = logFmt.find_first_not_of(' ');
  size_t last = logFmt.find_last_not_of(' ');
  std::string text = first == std::string::npos ? std::string() : logFmt.substr(first, last - first + 1);
  if (text.empty() || text.front() != '%') {
    LogSelf("SetFmtBits: logFmt is invalid! logFmt: %s", logFmt.c_str());
    return 0;
  }
  // Every directive is ended by the next "%": drop the leading one, end the last one.
  text = text.substr(1) + "%";
  // A set, so a repeated unknown directive is logged once.
  std::set<std::string> directives;
  size_t start = 0;
  for (size_t pos = text.find('%'); pos != std::string::npos; pos = text.find('%', start)) {
    directives.insert("%" + text.substr(start, pos - start));
    start = pos + 1;
  }
  uint8_t bits = 0;
  for (const std::string& directive : directives) {
    bool known = false;
    for (const Directive& entry : kDirectives) {
      if (directive == entry.name) {
        bits = static_cast<uint8_t>(bits | entry.bit);
        known = true;
        break;
      }
    }
    // An unknown directive adds no bit, and the others still count.
    if (!known) {
      LogSelf("SetFmtBits: format is wrong! fmt: %s", directive.c_str());
    }
  }
  return bits;
}

void SetFmtBits(LogHandler& handler, const std::string& logFmt) {
  handler.fmtBits = FmtBitsOf(logFmt);
}

}  // namespace TravekLog
