// The POSIX layer of the diagnosis programs (allocwatch, leakwatch, the tests and what
// builds on them). `UniqueFd` is the one owner of a descriptor (move-only, closes once);
// `OpenPipe` gives a pair of them, close-on-exec unless asked otherwise; `WriteAll` and
// `ReadAll` loop over short transfers and EINTR and use nothing but write(2)/read(2), so
// `WriteAll` may run in a forked child or a signal handler; `ScopedSignalMask` blocks
// signals in the calling thread for one scope and puts the old mask back. A child is waited
// for by its pid only, never "any child" or a group: `WaitExit` blocks, `WaitExitFor` gives up
// after a timeout (sleeping on a pidfd, not polling), and `ChildWatch` hands the pidfd to
// callers that wait on other descriptors as well. Every wait yields one `ExitStatus`
// (exited/code/signal); each caller turns that into the number its own interface prescribes.
// Functions report failure the way the system calls do: false, an empty optional or an
// invalid descriptor, with errno set.
#pragma once

#include <signal.h>
#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <limits>
#include <optional>
#include <string>
#include <string_view>

namespace travek {

class UniqueFd {
 public:
  UniqueFd() noexcept = default;
  explicit UniqueFd(int fd) noexcept : fd_(fd) {}
  ~UniqueFd() { reset(); }
  UniqueFd(UniqueFd&& other) noexcept : fd_(other.release()) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept {
    if (this != &other) reset(other.release());
    return *this;
  }
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;

  int get() const noexcept { return fd_; }
  explicit operator bool() const noexcept { return fd_ >= 0; }
  // Gives the descriptor up without closing it.
  int release() noexcept {
    const int fd = fd_;
    fd_ = -1;
    return fd;
  }
  // Closes the held descriptor (if any) and takes `fd`; false when close reported an error,
  // which matters for files just written. close is never retried: Linux frees the
  // descriptor even when it reports EINTR.
  bool reset(int fd = -1) noexcept;

 private:
  int fd_ = -1;
};

struct Pipe {
  UniqueFd readEnd;
  UniqueFd writeEnd;
};

// pipe2 with O_CLOEXEC added to `flags` unless `inheritable` (a descriptor meant to survive
// exec is rare and must be asked for).
std::optional<Pipe> OpenPipe(int flags = 0, bool inheritable = false);

// Writes all of `data`, retrying short writes and EINTR. False on any other error (EAGAIN on
// a non-blocking descriptor included), with errno set; async-signal-safe.
bool WriteAll(int fd, const void* data, std::size_t size) noexcept;
inline bool WriteAll(int fd, std::string_view data) noexcept { return WriteAll(fd, data.data(), data.size()); }

// For files of whole lines, with the caller holding the lock that keeps the file's other
// writers out. `CutUnfinishedLine` cuts away a tail without a line feed, which a writer
// killed in the middle of a write leaves, from a regular file open for reading and writing;
// false when the file cannot be read or cut (other files are left alone). `AppendWhole`
// appends `text`, which ends in a line feed, to such a file opened with O_RDWR | O_APPEND so
// that it holds whole lines only: an unfinished line is cut away first, and a write that
// fails or lands in part (a full disk) is cut back to the length before it. Any other file
// is written as by WriteAll. False (errno of the write) when the text is not in the file.
// `AppendWholeAt` is the same for a regular file whose length the caller has just read under
// that lock; it gives the length after the append.
bool CutUnfinishedLine(int fd);
bool AppendWhole(int fd, std::string_view text);
std::optional<off_t> AppendWholeAt(int fd, off_t size, std::string_view text);

// How long a writer of a file of lines that several processes share waits for the file's
// lock before it writes without it: longer than another writer's rotation takes, short
// enough that a lock somebody holds for ever slows a host down but never stops it.
inline constexpr std::chrono::milliseconds kLineFileLockWait{2000};

// An exclusive flock on an open file while it lives, waited for at most `bound` (0: one
// try); none for a descriptor below 0. `held()`: whether it was taken (errno set when not:
// EWOULDBLOCK once the bound has passed).
class ExclusiveFlock {
 public:
  ExclusiveFlock(int fd, std::chrono::milliseconds bound);
  ~ExclusiveFlock();
  ExclusiveFlock(const ExclusiveFlock&) = delete;
  ExclusiveFlock& operator=(const ExclusiveFlock&) = delete;
  bool held() const { return fd_ >= 0; }

 private:
  int fd_ = -1;
};

// Appends everything up to end of file to `out`, retrying EINTR. False on a read error, or
// with errno EFBIG once more than `limit` bytes came (what came stays in `out`).
bool ReadAll(int fd, std::string& out, std::size_t limit = std::numeric_limits<std::size_t>::max());

// Blocks the given signals (or all of them) in the calling thread for the object's lifetime.
class ScopedSignalMask {
 public:
  explicit ScopedSignalMask(std::initializer_list<int> signals);
  explicit ScopedSignalMask(const sigset_t& signals);
  static ScopedSignalMask All();
  ~ScopedSignalMask();
  ScopedSignalMask(const ScopedSignalMask&) = delete;
  ScopedSignalMask& operator=(const ScopedSignalMask&) = delete;
  // The mask the thread had before.
  const sigset_t& previous() const { return previous_; }

 private:
  sigset_t previous_;
};

// How a child ended. `exited`: it returned `code` from main or called exit; otherwise
// `signal` ended it.
struct ExitStatus {
  bool exited = true;
  int code = 0;
  int signal = 0;

  // Decodes a raw waitpid status of an ended child.
  static ExitStatus FromWaitStatus(int status);
  bool Succeeded() const { return exited && code == 0; }
  // The code, or 128 + the signal number (a shell's $?).
  int ShellCode() const { return exited ? code : 128 + signal; }
  // The code, or minus the signal number.
  int SignedCode() const { return exited ? code : -signal; }
  bool operator==(const ExitStatus&) const = default;
};

// SIGTERM to the process, then SIGCONT: a stopped process would keep the SIGTERM pending
// until somebody continued it. False (errno of the SIGTERM) when it could not be sent.
// Async-signal-safe.
bool Terminate(pid_t pid) noexcept;

// A pidfd for any process (not only a child): readable once it has ended. Invalid (errno
// set) when the process is gone or the kernel has no pidfds.
UniqueFd OpenPidFd(pid_t pid);

// A pid namespace, as the namespace file system names it (the device and inode of
// /proc/<pid>/ns/pid).
struct PidNamespaceId {
  std::uint64_t dev = 0;
  std::uint64_t ino = 0;
};
// The pid namespace that `nsLink` names, when it is one below the initial namespace (whose
// process ids are not the kernel's); none in the initial one, or when the link cannot be
// read (errno set), which is then all a caller can assume.
std::optional<PidNamespaceId> NestedPidNamespace(const std::string& nsLink = "/proc/self/ns/pid");
// Whether the /proc that `procSelf` lies in is the one of this process's pid namespace: a
// pid namespace entered without mounting /proc for it (`unshare -p` alone) keeps the parent's,
// where /proc/<pid> names some other process. False when the link cannot be read (errno set).
bool ProcOfOwnPidNamespace(const std::string& procSelf = "/proc/self");

// One child, watched through a pidfd (where the kernel has them) so that waits sleep until
// it ends instead of polling. The child is reaped by Check or WaitFor, never elsewhere.
class ChildWatch {
 public:
  enum class State { kRunning, kEnded, kNotChild };

  explicit ChildWatch(pid_t pid);
  ChildWatch(const ChildWatch&) = delete;
  ChildWatch& operator=(const ChildWatch&) = delete;

  pid_t pid() const { return pid_; }
  // Readable once the child has ended; -1 without pidfd support (then look again often).
  int fd() const { return fd_.get(); }
  // Reaps the child if it has ended; kNotChild when the pid is not (or no longer) a child.
  State Check();
  // Waits until the child ends or the timeout passes (milliseconds::max(): no timeout).
  State WaitFor(std::chrono::milliseconds timeout);
  // Valid once the state is kEnded.
  const ExitStatus& status() const { return status_; }

 private:
  pid_t pid_;
  UniqueFd fd_;
  State state_ = State::kRunning;
  ExitStatus status_;
};

// Waits for that child, retrying EINTR. Empty (errno ECHILD or EINVAL) when the pid is not
// a child of the caller or not a single pid.
std::optional<ExitStatus> WaitExit(pid_t pid);
// As WaitExit, but empty with errno ETIMEDOUT when the child still runs after the timeout.
std::optional<ExitStatus> WaitExitFor(pid_t pid, std::chrono::milliseconds timeout);

}  // namespace travek
