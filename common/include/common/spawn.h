// The one way the diagnosis programs start another program: no shell, an argument vector
// built by the caller, default signal dispositions and an empty signal mask in the child
// (a parent's blocked or ignored signals must never make a child immune to SIGTERM), and
// waits on that child's pid only.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

namespace travek {

struct SpawnSpec {
  std::vector<std::string> argv;                 // argv[0] names the program
  bool searchPath = false;                       // look argv[0] up on PATH (execvp rules)
  std::optional<std::vector<std::string>> env;   // "K=V" entries replacing the environment
  int stdinFd = -1;                              // -1: the child inherits the caller's stream
  int stdoutFd = -1;
  int stderrFd = -1;
  bool newProcessGroup = false;                  // child leads a process group of its own
  bool newSession = false;                       // child leads a session of its own (setsid)
  std::vector<int> ignoredSignals;               // left ignored in the child (all others default)
  std::optional<std::string> cwd;
};

// Starts the program; returns its pid, or -1 with errno set (nothing was started).
// Descriptors other than the three given stay closed in the child as long as the caller
// opened them close-on-exec, which every part of this system does.
pid_t Spawn(const SpawnSpec& request);

// Waits for that child to end, retrying after EINTR; the raw wait status goes to *status.
// Returns false when the pid is not a child of the caller (or not a single pid at all).
bool WaitChild(pid_t pid, int* status);

// As WaitChild, but gives up after the timeout: returns false while the child still runs.
bool WaitChildFor(pid_t pid, int* status, std::chrono::milliseconds timeout);

// Decoded wait status: the exit code, or 128 + the signal number for a killed child.
int ExitCodeOf(int status);

}  // namespace travek
