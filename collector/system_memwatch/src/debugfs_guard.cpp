#include "memwatch/debugfs_guard.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>

#include "common/path_safety.h"
#include "common/spawn.h"

namespace travek::memwatch {
namespace {

constexpr char kDisarm = 'U';
// The file system type of debugfs (linux/magic.h).
constexpr long kDebugfsMagic = 0x64626720;
// How long the guard retries an unmount that is busy: the sampler may still be ending.
constexpr int kBusyTries = 100;
constexpr long kBusyStepNs = 100L * 1000 * 1000;
// Where the guard keeps the lock file and its end of the socket pair.
constexpr int kGuardLock = 3;
constexpr int kGuardCommands = 4;

// An open-file-description lock of one byte (F_UNLCK lets it go); `wait` blocks until it
// is granted. Async-signal-safe.
bool set_lock(int fd, short type, off_t at, bool wait) noexcept {
  struct flock range {};
  range.l_type = type;
  range.l_whence = SEEK_SET;
  range.l_start = at;
  range.l_len = 1;
  for (;;) {
    if (fcntl(fd, wait ? F_OFD_SETLKW : F_OFD_SETLK, &range) == 0) return true;
    if (errno != EINTR) return false;
  }
}

// Another open file holds a lock on the byte (this one's own locks never count).
bool held_by_others(int fd, off_t at) noexcept {
  struct flock range {};
  range.l_type = F_WRLCK;
  range.l_whence = SEEK_SET;
  range.l_start = at;
  range.l_len = 1;
  return fcntl(fd, F_OFD_GETLK, &range) == 0 && range.l_type != F_UNLCK;
}

// The turn to mount or unmount, for one scope.
class Turn {
 public:
  Turn(int fd, off_t at) : fd_(fd), at_(at), held_(set_lock(fd, F_WRLCK, at, true)) {}
  ~Turn() {
    if (held_) set_lock(fd_, F_UNLCK, at_, false);
  }
  Turn(const Turn&) = delete;
  Turn& operator=(const Turn&) = delete;

 private:
  int fd_;
  off_t at_;
  bool held_;
};

// The byte offsets of this mount namespace: tasks in another one see other mounts.
off_t namespace_offset() {
  struct stat st {};
  return stat("/proc/self/ns/mnt", &st) == 0 ? static_cast<off_t>(st.st_ino) * 2 : 0;
}

// The guard's whole life, after the fork: system calls only (the task may run threads).
[[noreturn]] void guard(int commands, int lock, off_t turn, off_t users, const char* mount_point) {
  for (;;) {
    char what = 0;
    const ssize_t n = read(commands, &what, 1);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;  // the task and all it forked have ended
    if (what == kDisarm) _exit(0);
  }
  // The task's use ended with it; the guard is no user itself.
  set_lock(lock, F_UNLCK, users, false);
  for (;;) {
    if (!set_lock(lock, F_WRLCK, turn, true)) break;
    if (!debugfs_mounted_at(mount_point)) break;  // unmounted by somebody else
    if (!held_by_others(lock, users)) {
      for (int i = 0; i < kBusyTries; ++i) {
        if (umount2(mount_point, 0) == 0 || errno != EBUSY) break;
        const timespec step{0, kBusyStepNs};
        nanosleep(&step, nullptr);
      }
      break;
    }
    set_lock(lock, F_UNLCK, turn, false);
    // Until the other users have left. Held only for that moment: a task that joins under
    // its turn waits for it, never for the other way round.
    if (set_lock(lock, F_WRLCK, users, true)) set_lock(lock, F_UNLCK, users, false);
  }
  _exit(0);
}

}  // namespace

bool debugfs_mounted_at(const char* path) noexcept {
  struct statfs fs {};
  return statfs(path, &fs) == 0 && fs.f_type == kDebugfsMagic;
}

bool DebugfsGuard::start(const std::string& mount_point, int lock, off_t turn, off_t users) {
  if (running()) return true;
  int ends[2];
  if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) != 0) return false;
  UniqueFd mine(ends[0]);
  UniqueFd theirs(ends[1]);
  const std::string point = mount_point;  // copied before the fork: the child only reads it
  pid_t pid = -1;
  {
    ScopedSignalMask noHandlers = ScopedSignalMask::All();  // no handler of the task's runs there
    pid = fork();
    if (pid == 0) {
      setpgid(0, 0);
      // Above the standard streams and the two places first, so that neither overwrites
      // the other.
      const int commands = fcntl(theirs.get(), F_DUPFD, kGuardCommands + 1);
      const int locks = fcntl(lock, F_DUPFD, kGuardCommands + 1);
      if (commands < 0 || locks < 0 || dup2(locks, kGuardLock) < 0 || dup2(commands, kGuardCommands) < 0) _exit(1);
      const int null = open("/dev/null", O_RDWR | O_CLOEXEC);
      for (int target = 0; target < 3 && null >= 0; ++target) dup2(null, target);
      CloseDescriptorsFrom(kGuardCommands + 1);
      if (chdir("/") != 0) _exit(1);  // never holding the task's directory, nor the mount
      ResetSignalsInChild({SIGTERM, SIGHUP, SIGINT, SIGQUIT, SIGPIPE});
      guard(kGuardCommands, kGuardLock, turn, users, point.c_str());
    }
  }
  if (pid < 0) return false;
  pid_ = pid;
  handed_over_ = false;
  write_ = std::move(mine);
  return true;
}

void DebugfsGuard::tell(char what) {
  // A guard that has died has closed its end: the word is lost, which is no reason for a
  // SIGPIPE to end the task.
  if (!write_) return;
  while (send(write_.get(), &what, 1, MSG_NOSIGNAL) < 0 && errno == EINTR) {
  }
}

void DebugfsGuard::disarm() {
  tell(kDisarm);
  write_.reset();
}

void DebugfsGuard::hand_over() {
  write_.reset();
  handed_over_ = true;
}

bool DebugfsGuard::running() {
  if (pid_ <= 0) return false;
  int status = 0;
  pid_t ended = 0;
  while ((ended = waitpid(pid_, &status, WNOHANG)) < 0 && errno == EINTR) {
  }
  if (ended == 0) return true;
  pid_ = -1;
  write_.reset();
  return false;
}

DebugfsGuard::~DebugfsGuard() {
  if (pid_ <= 0 || handed_over_) return;
  write_.reset();
  // It ends at once unless armed; armed, it waits for the task's other processes, which are
  // gone by now or soon: it is reaped when it has ended, else left to end on its own.
  WaitExitFor(pid_, std::chrono::seconds(1));
}

DebugfsShare::DebugfsShare(std::string mount_point, std::string lock_path)
    : mount_point_(std::move(mount_point)), lock_path_(std::move(lock_path)) {}

DebugfsShare::Joined DebugfsShare::join(const std::function<bool()>& mount) {
  if (!lock_ && lock_error_.empty()) {
    lock_ = CreateOwnerOnlyFile(lock_path_, O_RDWR);
    if (lock_) {
      turn_ = namespace_offset();
      users_ = turn_ + 1;
    } else {
      lock_error_ = "cannot open " + lock_path_ + ": " + std::strerror(errno);
    }
  }
  if (!lock_) {
    // Without the lock no other task's use can be told: what is mounted now stays mounted.
    if (mounted_ || debugfs_mounted_at(mount_point_.c_str())) return mounted_ ? Joined::kMounted : Joined::kFound;
    mounted_ = mount();
    return mounted_ ? Joined::kMounted : Joined::kMountFailed;
  }
  const Turn turn(lock_.get(), turn_);
  if (!joined_) joined_ = set_lock(lock_.get(), F_RDLCK, users_, true);
  if (mounted_ || debugfs_mounted_at(mount_point_.c_str())) return mounted_ ? Joined::kMounted : Joined::kFound;
  // Whatever ends this program, what it mounts does not stay mounted after it.
  const bool guarded = guard_.start(mount_point_, lock_.get(), turn_, users_);
  if (!mount()) {
    if (guarded) guard_.disarm();
    return Joined::kMountFailed;
  }
  mounted_ = true;
  return Joined::kMounted;
}

DebugfsShare::Left DebugfsShare::leave(const std::function<bool()>& unmount) {
  if (!lock_) {
    const bool kept = mounted_;
    mounted_ = false;
    return kept ? Left::kKept : Left::kNothing;
  }
  const Turn turn(lock_.get(), turn_);
  if (joined_) {
    set_lock(lock_.get(), F_UNLCK, users_, false);
    joined_ = false;
  }
  if (!mounted_) return Left::kNothing;
  if (!debugfs_mounted_at(mount_point_.c_str())) {  // gone already
    mounted_ = false;
    guard_.disarm();
    return Left::kNothing;
  }
  if (held_by_others(lock_.get(), users_)) {
    // Not this task's to unmount now, nor to wait for: a guard (a new one, should its own
    // have died) does it once the others have left.
    mounted_ = false;
    if (guard_.start(mount_point_, lock_.get(), turn_, users_)) guard_.hand_over();
    return Left::kHandedOver;
  }
  if (!unmount()) return Left::kUnmountFailed;
  mounted_ = false;
  guard_.disarm();
  return Left::kUnmounted;
}

}  // namespace travek::memwatch
