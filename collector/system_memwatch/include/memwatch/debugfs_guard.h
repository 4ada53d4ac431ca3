// The unmount of debugfs for a task that cannot do it itself any more (it was killed
// outright). Started before the task mounts debugfs, the guard is a small process that
// waits until the task program and every process it forked have ended (the end of a pipe
// only they hold) and then unmounts what the task mounted, unless the task said that it
// unmounted it itself. It has a process group of its own, ignores SIGTERM, SIGHUP, SIGINT
// and SIGQUIT, holds no descriptor of the task's but its end of the pipe, and ends once its
// work is done: a signal to the task's group or a closed terminal does not end it early.
//
//   DebugfsGuard guard;
//   guard.start("/sys/kernel/debug");   // before the mount
//   guard.arm();                        // the task mounts it now
//   ...
//   guard.disarm();                     // the task unmounted it (or the mount failed)
#pragma once

#include <sys/types.h>

#include <string>

#include "common/posix.h"

namespace travek::memwatch {

class DebugfsGuard {
 public:
  DebugfsGuard() = default;
  // Lets the guard go (it ends at once unless armed) and reaps it.
  ~DebugfsGuard();
  DebugfsGuard(const DebugfsGuard&) = delete;
  DebugfsGuard& operator=(const DebugfsGuard&) = delete;

  // Starts the guard of the mount point, once; false (errno set) when it cannot be started.
  bool start(const std::string& mount_point);
  // The mount point is the task's to unmount from now on.
  void arm();
  // It is not (any more): the guard ends.
  void disarm();
  // The guard's pid while it runs, else -1.
  pid_t pid() const { return pid_; }

 private:
  void tell(char what);

  UniqueFd write_;
  pid_t pid_ = -1;
};

}  // namespace travek::memwatch
