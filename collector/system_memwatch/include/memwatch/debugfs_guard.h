// debugfs at its mount point, shared by the memory tasks of an install. A task joins its
// users before its sampler starts and leaves them once the sampler has ended. Joining, it
// mounts debugfs when none is mounted at the mount point itself (one mounted elsewhere does
// not count); leaving, the task that mounted it unmounts it, unless another task still uses
// it: then the mounting task's guard unmounts it once the last user has left. So no task
// unmounts what another one's sampler still traces through.
//
// Users and the turn to mount or unmount are open-file-description locks (fcntl F_OFD_*) on
// one byte each of a lock file of the install, at offsets of the task's mount namespace
// (tasks in another namespace see other mounts): a shared lock on the users' byte for each
// user, the turn's byte exclusive while a task decides. The kernel drops such a lock with
// the last descriptor of its open file, so a task killed outright leaves no user behind.
// (A private mount namespace of the task would hide its mount from the others as well, but
// the application that the sampler launches would run in it, with a view of the mounts
// that is no longer the machine's.)
//
// The guard unmounts for a task that cannot do it itself any more (it was killed outright).
// Started before the task mounts, it is a small process that leads a process group of its
// own, ignores SIGTERM, SIGHUP, SIGINT and SIGQUIT and holds no descriptor of the task's but
// the lock file and its end of a socket pair, whose other end only the task program and
// the processes it forked hold. Once they have all ended, it unmounts what the task mounted,
// unless the task said that this was done, waiting while other tasks still use it. A guard
// that has died is no reason to fail: the task's words to it are lost, never a SIGPIPE, and
// the task unmounts itself, or starts a new guard to wait for the other users.
//
//   DebugfsShare share("/sys/kernel/debug", tool_dir + "/.debugfs.lock");
//   share.join([] { return run mount; });    // before the sampler starts
//   ...
//   share.leave([] { return run umount; });  // once it has ended; may be called again
#pragma once

#include <sys/types.h>

#include <functional>
#include <string>

#include "common/posix.h"

namespace travek::memwatch {

// debugfs is mounted at the path itself: the file system found there is debugfs.
// Async-signal-safe.
bool debugfs_mounted_at(const char* path) noexcept;

class DebugfsGuard {
 public:
  DebugfsGuard() = default;
  // Lets the guard go (it ends at once unless armed) and reaps it, unless it was handed
  // the mount (then it ends on its own, after this program).
  ~DebugfsGuard();
  DebugfsGuard(const DebugfsGuard&) = delete;
  DebugfsGuard& operator=(const DebugfsGuard&) = delete;

  // Starts a guard of the mount point, armed, unless one runs; false (errno set) when it
  // cannot be started. `lock` is the users' lock file, with the turn's and the users' byte.
  bool start(const std::string& mount_point, int lock, off_t turn, off_t users);
  // The mount point is not the task's to unmount (any more): the guard ends.
  void disarm();
  // The guard unmounts once the last user has left, after this program has ended.
  void hand_over();
  // Whether the guard still runs (one that has ended is reaped).
  bool running();
  // The guard's pid while it runs, else -1.
  pid_t pid() const { return pid_; }

 private:
  void tell(char what);

  UniqueFd write_;
  pid_t pid_ = -1;
  bool handed_over_ = false;
};

class DebugfsShare {
 public:
  // `lock_path`: the lock file of the install (created 0600 when missing).
  DebugfsShare(std::string mount_point, std::string lock_path);

  enum class Joined {
    kFound,        // debugfs was mounted at the mount point already
    kMounted,      // this task mounted it
    kMountFailed,  // it was not mounted, and `mount` failed
  };
  // Becomes a user; `mount` mounts debugfs at the mount point (true when it did).
  Joined join(const std::function<bool()>& mount);

  enum class Left {
    kNothing,        // this task has nothing (more) to unmount
    kUnmounted,
    kUnmountFailed,  // it stays this task's: a later leave tries again, else the guard
    kHandedOver,     // another task uses it: the guard unmounts it after that task
    kKept,           // without the lock file no other user could be seen: left mounted
  };
  // Stops being a user; `unmount` unmounts debugfs (true when it did).
  Left leave(const std::function<bool()>& unmount);

  // Why the lock file could not be opened; empty when it is open.
  const std::string& lock_error() const { return lock_error_; }
  pid_t guard_pid() const { return guard_.pid(); }

 private:
  std::string mount_point_;
  std::string lock_path_;
  UniqueFd lock_;
  std::string lock_error_;
  off_t turn_ = 0;
  off_t users_ = 1;
  bool joined_ = false;
  bool mounted_ = false;
  DebugfsGuard guard_;
};

}  // namespace travek::memwatch
