// The one way the diagnosis programs and their tests start another program. No shell: the
// caller builds the argument vector. Each standard stream is an explicit choice (`Stream`:
// inherit, /dev/null, or a given descriptor); in the child every descriptor above 2 is
// closed whatever its flags (a dynamically loaded library may open one without
// close-on-exec), every signal has its default disposition except those the request leaves
// ignored, and the signal mask is empty (a parent's blocked or ignored signals must never
// make a child immune to SIGTERM). The child may lead a new session or process group, and
// may be given a parent-death signal, so that it does not outlive the thread that started
// it however that thread's process ends. A program that cannot be started is a failed Spawn
// (-1, errno), never a child that exits 127. Wait for the child with `WaitExit`/`WaitExitFor`/`ChildWatch` of common/posix.h,
// which give its `ExitStatus`.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>
#include <vector>

#include "common/posix.h"

namespace travek {

// What one standard stream of the child is.
class Stream {
 public:
  enum class Kind { kInherit, kNull, kFd };

  static Stream Inherit() { return Stream(Kind::kInherit, -1); }
  // /dev/null, opened for reading and writing in the child.
  static Stream Null() { return Stream(Kind::kNull, -1); }
  // The caller's descriptor, duplicated onto the stream; it stays open in the caller.
  // A negative descriptor makes Spawn fail with EBADF.
  static Stream Fd(int fd) { return Stream(Kind::kFd, fd); }

  Kind kind() const { return kind_; }
  int fd() const { return fd_; }

 private:
  Stream(Kind kind, int fd) : kind_(kind), fd_(fd) {}
  Kind kind_;
  int fd_;
};

struct SpawnSpec {
  std::vector<std::string> argv;                 // argv[0] names the program
  bool searchPath = false;                       // look argv[0] up on PATH (execvp rules)
  std::optional<std::vector<std::string>> env;   // "K=V" entries replacing the environment
  Stream in = Stream::Inherit();
  Stream out = Stream::Inherit();
  Stream err = Stream::Inherit();
  bool newProcessGroup = false;                  // child leads a process group of its own
  bool newSession = false;                       // child leads a session of its own (setsid)
  std::vector<int> ignoredSignals;               // left ignored in the child (all others default)
  // Sent to the child when the thread that called Spawn ends (0: none). It is set before
  // the exec, and a caller that ended meanwhile makes the start fail (ESRCH): the child
  // never runs without it. The spawning thread must outlive the child (wait for it there).
  int parentDeathSignal = 0;
  std::optional<std::string> cwd;
};

// Starts the program; returns its pid, or -1 with errno set (nothing was started).
pid_t Spawn(const SpawnSpec& request);

// A child that SpawnHeld has forked and set up as Spawn would (streams, session, signals,
// parent-death signal, descriptors), held before its exec until it is released: a tracer
// can get everything ready for the program before the program runs its first instruction.
// While held it runs nothing of the caller's (every signal at its default, the listed ones
// ignored), so a SIGTERM ends it. The child is the caller's to reap, released or not.
class HeldChild {
 public:
  HeldChild(pid_t pid, UniqueFd channel) : pid_(pid), channel_(std::move(channel)) {}
  pid_t pid() const { return pid_; }
  // Lets the child exec its program; false, errno set, when the program could not be run
  // (the child has then exited with status 127). Once only.
  bool Release();
  // Not released: the child exits with status 127 without running the program.
  ~HeldChild() = default;
  HeldChild(HeldChild&&) = default;
  HeldChild& operator=(HeldChild&&) = default;

 private:
  pid_t pid_;
  UniqueFd channel_;  // one byte releases; the exec failure's errno comes back
};

// As Spawn, but the child waits before its exec until released; empty with errno set when
// it could not be forked.
std::optional<HeldChild> SpawnHeld(const SpawnSpec& request);

// Where a program named `name` may be, in the order of execvp's search: the name itself
// when it holds a slash, else that name in each directory of PATH (an empty entry is the
// current directory; without PATH, /bin and /usr/bin). None for an empty name.
std::vector<std::string> SearchPathCandidates(const std::string& name);

// For the rare child that must run steps of its own between fork and exec (a test's
// namespace set-up), the child-side pieces Spawn uses; both are async-signal-safe.
// Every signal back to its default disposition (the listed ones ignored) and an empty mask.
void ResetSignalsInChild(const std::vector<int>& ignored = {});
// Closes every descriptor from `first` on, except `keep` (-1: none).
void CloseDescriptorsFrom(int first, int keep = -1);
// Gives the calling child the signal for the death of `parent` (its parent's pid, taken
// before the fork), then checks that the parent is still there: false (errno ESRCH) when
// it has ended since, since the signal would then never come.
bool SetParentDeathSignal(int signo, pid_t parent);

}  // namespace travek
