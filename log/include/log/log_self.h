// The library's own failure log, the default configuration, and record locks on
// configuration files.
#pragma once

#include <string>

namespace TravekLog {

inline constexpr const char* kDefaultCfgEnv = "DORVASH_DEFAULT_LOGCFG";
inline constexpr const char* kDefaultCfgName = "DefaultLogCfg.json";

// Appends one formatted line to the self-log; silent while no self-log path is known.
void LogSelf(const char* format, ...) __attribute__((format(printf, 1, 2)));

// $DORVASH_DEFAULT_LOGCFG with a trailing "/"; empty when the variable is not set.
std::string GetDefaultCfgDir();
// Canonical path of DefaultLogCfg.json in that directory; empty when it does not exist.
std::string GetDefaultCfgFile();
// The self-log path; empty until it has been set up.
std::string GetLogSelfPath();
// Sets the self-log path unless one is set already (the first value stays).
void PublishLogSelfPath(const std::string& path);

// Every lock on a configuration file, a handler's, an edit's or the self-log set-up's, is an
// fcntl lock of the open file description on the whole file (F_OFD_SETLKW): it excludes
// every other description of the file, also in this process (another library's handler, an
// edit), and closing another descriptor of the file does not release it. One kind for all
// keeps every waiter in one queue that a release wakes. The kernel detects no deadlock
// between such locks, so nothing waits for one while it holds one.
// Waits until granted (F_RDLCK, F_WRLCK); a wait interrupted by a signal is resumed.
// Returns 0, or -1 with errno set.
int LockWholeFile(int fd, short type);
// The same without waiting: -1 with errno EAGAIN (or EACCES) while another description
// holds a conflicting lock.
int TryLockWholeFile(int fd, short type);
// Releases the description's lock on the file (result ignored by callers).
void UnlockWholeFile(int fd);

// A configuration file opened for its record locks, for one read or edit; the descriptor
// is closed when the object ends.
class CfgFileLock {
 public:
  CfgFileLock() = default;
  ~CfgFileLock() { CloseCfgLockFile(); }
  CfgFileLock(const CfgFileLock&) = delete;
  CfgFileLock& operator=(const CfgFileLock&) = delete;

  // Opens the file for reading and writing: no create, only a regular file, never through
  // a symbolic link at its name, and without waiting on a FIFO or a device there.
  void InitCfgLockFile(const std::string& path);
  int LockReadCfgFile();
  int LockWriteCfgFile();
  // Changes the read lock into the write lock without releasing it, when no other
  // description holds a lock on the file; otherwise -1 with LastError() EAGAIN (or EACCES)
  // and the read lock kept.
  int TryLockWriteCfgFile();
  void UnlockCfgFile();
  void CloseCfgLockFile();
  int Fd() const { return cfgLockFd; }
  // errno of the last failed lock call.
  int LastError() const { return lastError; }

 private:
  int cfgLockFd = -1;
  int lastError = 0;
};

}  // namespace TravekLog
