#include "log/log_recorder.h"
#include "log/log_self.h"
#include "log_util.h"

#include <sys/stat.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include <cerrno>
#include <string>
#include <utility>
#include <vector>

namespace TravekLog {
namespace {

constexpr int kJsonIndent = 4;
// Nesting levels an edited file may have (the top value is level 1). The JSON library
// writes nested values recursively, with an indentation that grows per level: a few
// hundred kilobytes of brackets would overflow the stack or become gigabytes of text.
constexpr size_t kMaxJsonDepth = 64;

bool NestedDeeperThan(const nlohmann::json& root, size_t limit) {
  std::vector<std::pair<const nlohmann::json*, size_t>> pending{{&root, 1}};
  while (!pending.empty()) {
    auto [value, depth] = pending.back();
    pending.pop_back();
    if (!value->is_structured()) {
      continue;
    }
    if (depth > limit) {
      return true;
    }
    for (const nlohmann::json& member : *value) {
      pending.emplace_back(&member, depth + 1);
    }
  }
  return false;
}

}  // namespace

int LogHandlerRecorder::SetCfgLogInfo(const std::string& cfgPath, const std::string& key,
                                      const std::string& value) {
  struct stat st {};
  if (::stat(cfgPath.c_str(), &st) != 0) {
    detail::PrintLine("SetCfgLogInfo: cfg file is not existed! cfg: " + cfgPath);
    return -1;
  }
  // The edit's own description's locks exclude other processes, the handlers of this one
  // and other edits of this one alike.
  CfgFileLock lock;
  lock.InitCfgLockFile(cfgPath);
  bool writeLocked = false;
  for (;;) {
    int rc = writeLocked ? lock.LockWriteCfgFile() : lock.LockReadCfgFile();
    if (rc != 0) {
      lock.CloseCfgLockFile();
      if (!writeLocked) {
        detail::PrintLine("SetCfgLogInfo: LockReadCfgFile failed!");
      }
      return -1;
    }
    std::string text;
    if (!detail::ReadWholeFd(lock.Fd(), text)) {
      lock.CloseCfgLockFile();
      detail::PrintLine("SetCfgLogInfo: Read config file failed! cfg: " + cfgPath);
      return -1;
    }
    nlohmann::json cfg;
    try {
      cfg = nlohmann::json::parse(text);
    } catch (const nlohmann::json::exception& e) {
      lock.CloseCfgLockFile();
      detail::PrintLine(std::string("SetCfgLogInfo: Json parse exception: ") + e.what());
      return -1;
    }
    if (NestedDeeperThan(cfg, kMaxJsonDepth)) {
      lock.CloseCfgLockFile();
      detail::PrintLine("SetCfgLogInfo: Json parse exception: nested deeper than " +
                        std::to_string(kMaxJsonDepth) + " levels");
      return -1;
    }
    // A value that is neither an object nor null throws; the lock object releases the file.
    cfg[key] = value;
    if (!writeLocked && lock.TryLockWriteCfgFile() != 0) {
      if (lock.LastError() != EAGAIN && lock.LastError() != EACCES) {
        lock.CloseCfgLockFile();
        return -1;
      }
      // Someone else holds the file (another edit's read lock, a load): waiting for the
      // write lock with the read lock held could deadlock with another edit doing the same,
      // unseen by the kernel. Let go and redo the edit under a write lock taken from the
      // start, so that both edits survive.
      lock.UnlockCfgFile();
      writeLocked = true;
      continue;
    }
    // Text that is not valid UTF-8 throws here, before the file is touched.
    std::string out = cfg.dump(kJsonIndent);
    out += '\n';
    // Rewritten in place: the record locks belong to this inode.
    if (::ftruncate(lock.Fd(), 0) != 0 || ::lseek(lock.Fd(), 0, SEEK_SET) != 0 ||
        !travek::WriteAll(lock.Fd(), out)) {
      lock.CloseCfgLockFile();
      detail::PrintLine("SetCfgLogInfo: Output json file failed! cfg: " + cfgPath);
      return -1;
    }
    lock.CloseCfgLockFile();
    return 0;
  }
}

int LogHandlerRecorder::SetCfgLogPath(const std::string& cfgPath, const std::string& value) {
  return SetCfgLogInfo(cfgPath, kCfgLogPath, value);
}

int LogHandlerRecorder::SetCfgLogLevel(const std::string& cfgPath, const std::string& level) {
  return SetCfgLogInfo(cfgPath, kCfgLogLevel, level);
}

}  // namespace TravekLog
