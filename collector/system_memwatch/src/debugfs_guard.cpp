#include "memwatch/debugfs_guard.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/mount.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>

#include "common/spawn.h"

namespace travek::memwatch {
namespace {

constexpr char kArm = 'M';
constexpr char kDisarm = 'U';
// How long the guard retries an unmount that is busy: the sampler may still be ending.
constexpr int kBusyTries = 100;
constexpr long kBusyStepNs = 100L * 1000 * 1000;

// The guard's whole life, after the fork: system calls only (the task may run threads).
[[noreturn]] void guard(int commands, const char* mount_point) {
  bool armed = false;
  for (;;) {
    char what = 0;
    const ssize_t n = read(commands, &what, 1);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;  // the task and all it forked have ended
    if (what == kArm) armed = true;
    if (what == kDisarm) _exit(0);
  }
  for (int i = 0; armed && i < kBusyTries; ++i) {
    if (umount2(mount_point, 0) == 0 || errno != EBUSY) break;
    const timespec step{0, kBusyStepNs};
    nanosleep(&step, nullptr);
  }
  _exit(0);
}

}  // namespace

bool DebugfsGuard::start(const std::string& mount_point) {
  if (pid_ > 0) return true;
  std::optional<Pipe> commands = OpenPipe();
  if (!commands) return false;
  const std::string point = mount_point;  // copied before the fork: the child only reads it
  pid_t pid = -1;
  {
    ScopedSignalMask noHandlers = ScopedSignalMask::All();  // no handler of the task's runs there
    pid = fork();
    if (pid == 0) {
      setpgid(0, 0);
      const int null = open("/dev/null", O_RDWR | O_CLOEXEC);
      for (int target = 0; target < 3 && null >= 0; ++target) dup2(null, target);
      CloseDescriptorsFrom(3, commands->readEnd.get());
      if (chdir("/") != 0) _exit(1);  // never holding the task's directory, nor the mount
      ResetSignalsInChild({SIGTERM, SIGHUP, SIGINT, SIGQUIT, SIGPIPE});
      guard(commands->readEnd.get(), point.c_str());
    }
  }
  if (pid < 0) return false;
  pid_ = pid;
  write_ = std::move(commands->writeEnd);
  return true;
}

void DebugfsGuard::tell(char what) {
  if (write_) WriteAll(write_.get(), &what, 1);
}

void DebugfsGuard::arm() { tell(kArm); }

void DebugfsGuard::disarm() {
  tell(kDisarm);
  write_.reset();
}

DebugfsGuard::~DebugfsGuard() {
  if (pid_ <= 0) return;
  write_.reset();
  // It ends at once unless armed; armed, it waits for the task's other processes, which are
  // gone by now or soon: it is reaped when it has ended, else left to end on its own.
  WaitExitFor(pid_, std::chrono::seconds(1));
}

}  // namespace travek::memwatch
