/*
 * Wraps descriptors, pipes, line-wise appends, file locks, signal masks and child processes so
 * that interrupted calls are retried and errno still holds the reason after a failure. The append
 * functions keep a log-like file at whole lines by cutting an unfinished tail before writing and a
 * failed write afterwards. ChildWatch collects a child through waitpid and remembers the outcome;
 * its pidfd only serves to sleep until the child ends, with short pauses in its place when none
 * could be opened.
 */
#include "common/posix.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <string_view>
#include <thread>

namespace travek {

// Returns false only when closing the old descriptor reports an error; the new one is held either
// way. Resetting to the same number closes nothing.
bool UniqueFd::reset(int fd) noexcept {
  const int old = fd_;
  fd_ = fd;
  if (old < 0 || old == fd) return true;
  return close(old) == 0;
}

std::optional<Pipe> OpenPipe(int flags, bool inheritable) {
  int fds[2];
  if (pipe2(fds, flags | (inheritable ? 0 : O_CLOEXEC)) != 0) return std::nullopt;
  return Pipe{UniqueFd(fds[0]), UniqueFd(fds[1])};
}

// Continues after short writes. On failure part of the data may already be written, which
// AppendWholeAt undoes by truncating.
bool WriteAll(int fd, const void* data, std::size_t size) noexcept {
  const char* next = static_cast<const char*>(data);
  while (size > 0) {
    const ssize_t n = write(fd, next, size);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    next += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

namespace {

// The length of the file up to and with its last line feed, read backwards from `size`;
// empty when it cannot be read.
std::optional<off_t> EndOfLastLine(int fd, off_t size) {
  char piece[4096];
  off_t end = size;
  while (end > 0) {
    // For 10000 bytes the pieces start at 5904, 1808 and 0.
    const off_t start = end > static_cast<off_t>(sizeof piece) ? end - static_cast<off_t>(sizeof piece) : 0;
    const ssize_t n = pread(fd, piece, static_cast<std::size_t>(end - start), start);
    if (n < 0 && errno == EINTR) continue;
    if (n != end - start) return std::nullopt;
    for (ssize_t i = n; i > 0; --i) {
      // The line feed sits at offset start + i - 1, so this length includes it.
      if (piece[i - 1] == '\n') return start + i;
    }
    end = start;
  }
  return 0;
}

// Cuts an unfinished line away from the regular file of that size; the length then, or
// empty when the file cannot be read or cut.
std::optional<off_t> CutToWholeLines(int fd, off_t size) {
  char last = '\n';
  if (size == 0) return size;
  if (pread(fd, &last, 1, size - 1) != 1) return std::nullopt;
  if (last == '\n') return size;
  // "ab\ncd" is cut from 5 bytes to 3; a file without any line feed is cut to 0.
  const std::optional<off_t> whole = EndOfLastLine(fd, size);
  if (!whole || ftruncate(fd, *whole) != 0) return std::nullopt;
  return whole;
}

}  // namespace

bool CutUnfinishedLine(int fd) {
  struct stat st {};
  if (fstat(fd, &st) != 0) return false;
  // Pipes, terminals and the like cannot be cut and count as success.
  return !S_ISREG(st.st_mode) || CutToWholeLines(fd, st.st_size).has_value();
}

bool AppendWhole(int fd, std::string_view text) {
  struct stat st {};
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return WriteAll(fd, text);
  return AppendWholeAt(fd, st.st_size, text).has_value();
}

// Expects size to be the present length and writes to land at the end of the file. No one else may
// append meanwhile, since a failed write truncates back and would take their text along. With
// "ab\ncd" of size 5 and the text "ef\n", the cut leaves 3 and the result is 6.
std::optional<off_t> AppendWholeAt(int fd, off_t size, std::string_view text) {
  // A failed cut does not stop the append; the text then goes after the unfinished line.
  const off_t whole = CutToWholeLines(fd, size).value_or(size);
  if (WriteAll(fd, text)) return whole + static_cast<off_t>(text.size());
  const int error = errno;
  (void)ftruncate(fd, whole);
  errno = error;
  return std::nullopt;
}

ExclusiveFlock::ExclusiveFlock(int fd, std::chrono::milliseconds bound) {
  if (fd < 0) return;
  // flock knows no time-out, so a lock that is not free at once is tried again after pauses
  // that double up to a few milliseconds: a lock held for a moment costs little, one held
  // for ever no more than the bound.
  constexpr std::chrono::microseconds kFirstPause{50};
  constexpr std::chrono::microseconds kLongestPause{2000};
  const auto deadline = std::chrono::steady_clock::now() + bound;
  std::chrono::microseconds pause = kFirstPause;
  for (;;) {
    if (flock(fd, LOCK_EX | LOCK_NB) == 0) {
      // Set only once the lock is held, so the destructor never unlocks what was not obtained. The
      // descriptor stays the caller's and must outlive this object.
      fd_ = fd;
      return;
    }
    if (errno == EINTR) continue;
    if (errno != EWOULDBLOCK) return;
    const auto now = std::chrono::steady_clock::now();
    if (now >= deadline) return;
    // The last pause is shortened to end at the deadline, after which the lock is tried once more.
    std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(pause, deadline - now));
    pause = std::min(pause * 2, kLongestPause);
  }
}

ExclusiveFlock::~ExclusiveFlock() {
  if (fd_ >= 0) flock(fd_, LOCK_UN);
}

bool ReadAll(int fd, std::string& out, std::size_t limit) {
  char piece[8192];
  std::size_t taken = 0;
  for (;;) {
    const ssize_t n = read(fd, piece, sizeof piece);
    if (n == 0) return true;
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    const auto got = static_cast<std::size_t>(n);
    // taken never exceeds limit, so the subtraction cannot wrap. With a limit of 10000 and reads
    // of 8192 and 3000 bytes, 1808 of the second are kept and the call fails with EFBIG; exactly
    // 10000 bytes succeed.
    if (got > limit - taken) {
      out.append(piece, limit - taken);
      errno = EFBIG;
      return false;
    }
    out.append(piece, got);
    taken += got;
  }
}

ScopedSignalMask::ScopedSignalMask(std::initializer_list<int> signals) {
  sigset_t set;
  sigemptyset(&set);
  for (int signo : signals) sigaddset(&set, signo);
  // The mask belongs to the calling thread, so the object must be destroyed on the same thread;
  // nested scopes restore in reverse order.
  pthread_sigmask(SIG_BLOCK, &set, &previous_);
}

ScopedSignalMask::ScopedSignalMask(const sigset_t& signals) { pthread_sigmask(SIG_BLOCK, &signals, &previous_); }

ScopedSignalMask ScopedSignalMask::All() {
  sigset_t all;
  sigfillset(&all);
  return ScopedSignalMask(all);
}

ScopedSignalMask::~ScopedSignalMask() {
  const int saved = errno;  // restoring the mask must not disturb what the scope reported
  pthread_sigmask(SIG_SETMASK, &previous_, nullptr);
  errno = saved;
}

ExitStatus ExitStatus::FromWaitStatus(int status) {
  if (WIFSIGNALED(status)) return ExitStatus{.exited = false, .code = 0, .signal = WTERMSIG(status)};
  return ExitStatus{.exited = true, .code = WEXITSTATUS(status), .signal = 0};
}

bool Terminate(pid_t pid) noexcept {
  if (kill(pid, SIGTERM) != 0) return false;
  const int saved = errno;
  // A stopped process does not act on SIGTERM until it is continued. The signal has been delivered
  // by then, so a failure here is ignored.
  kill(pid, SIGCONT);
  errno = saved;
  return true;
}

UniqueFd OpenPidFd(pid_t pid) {
  if (pid <= 0) {
    errno = EINVAL;
    return UniqueFd();
  }
  return UniqueFd(static_cast<int>(syscall(SYS_pidfd_open, pid, 0)));
}

std::optional<PidNamespaceId> NestedPidNamespace(const std::string& nsLink) {
  // The inode of the initial pid namespace is fixed by the kernel (PROC_PID_INIT_INO).
  constexpr std::uint64_t kInitialPidNamespaceInode = 0xEFFFFFFCU;
  struct stat own {};
  // An unreadable link and the initial namespace give the same empty answer.
  if (stat(nsLink.c_str(), &own) != 0 || own.st_ino == kInitialPidNamespaceInode) return std::nullopt;
  return PidNamespaceId{static_cast<std::uint64_t>(own.st_dev), static_cast<std::uint64_t>(own.st_ino)};
}

bool ProcOfOwnPidNamespace(const std::string& procSelf) {
  char target[32];
  const ssize_t length = readlink(procSelf.c_str(), target, sizeof target);
  if (length < 0) return false;
  // The proc "self" link names the reader's pid as that mount's namespace counts it, so it equals
  // getpid() only when both are the same namespace. readlink adds no terminator, hence the
  // explicit length.
  return std::string_view(target, static_cast<std::size_t>(length)) == std::to_string(getpid());
}

ChildWatch::ChildWatch(pid_t pid) : pid_(pid), fd_(OpenPidFd(pid)) {
  // waitpid would take 0 or a negative number as a group or any child, so such a pid never reaches
  // it.
  if (pid_ <= 0) state_ = State::kNotChild;
}

ChildWatch::State ChildWatch::Check() {
  // An outcome is final: once the child is collected its pid may be reused, so waitpid is not
  // called again.
  if (state_ != State::kRunning) {
    if (state_ == State::kNotChild) errno = ECHILD;
    return state_;
  }
  for (;;) {
    int raw = 0;
    const pid_t done = waitpid(pid_, &raw, WNOHANG);
    if (done == pid_) {
      status_ = ExitStatus::FromWaitStatus(raw);
      state_ = State::kEnded;
      fd_.reset();
      return state_;
    }
    if (done == 0) return State::kRunning;
    if (errno == EINTR) continue;
    state_ = State::kNotChild;
    return state_;
  }
}

ChildWatch::State ChildWatch::WaitFor(std::chrono::milliseconds timeout) {
  const bool forever = timeout == std::chrono::milliseconds::max();
  const auto deadline = forever ? std::chrono::steady_clock::time_point::max() : std::chrono::steady_clock::now() + timeout;
  for (;;) {
    const State state = Check();
    if (state != State::kRunning) return state;
    // Rounded up, so 0.4 ms left still waits 1 ms instead of ending early. The check above comes
    // first, which makes a zero time-out a single look.
    auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (!forever && left.count() <= 0) return State::kRunning;
    if (fd_) {
      pollfd p{fd_.get(), POLLIN, 0};
      // A pidfd becomes readable when the process ends. Very long waits are capped to fit poll's
      // int, and the loop then continues with what is left.
      poll(&p, 1, forever ? -1 : static_cast<int>(std::min<long long>(left.count(), 1 << 30)));
    } else {
      std::this_thread::sleep_for(forever ? std::chrono::milliseconds(10) : std::min(left, std::chrono::milliseconds(10)));
    }
  }
}

std::optional<ExitStatus> WaitExit(pid_t pid) {
  if (pid <= 0) {  // never a wait on "any child" or on a process group
    errno = EINVAL;
    return std::nullopt;
  }
  int raw = 0;
  while (waitpid(pid, &raw, 0) < 0) {
    if (errno != EINTR) return std::nullopt;
  }
  return ExitStatus::FromWaitStatus(raw);
}

std::optional<ExitStatus> WaitExitFor(pid_t pid, std::chrono::milliseconds timeout) {
  if (pid <= 0) {
    errno = EINVAL;
    return std::nullopt;
  }
  ChildWatch watch(pid);
  switch (watch.WaitFor(timeout)) {
    case ChildWatch::State::kEnded:
      return watch.status();
    case ChildWatch::State::kRunning:
      // The child runs on and is not collected, so the caller still has to wait for it.
      errno = ETIMEDOUT;
      return std::nullopt;
    case ChildWatch::State::kNotChild:
      break;
  }
  errno = ECHILD;
  return std::nullopt;
}

}  // namespace travek
