// For tests that kill a process at one step of its work, such as a log rotation that moves,
// removes and cuts files: the body runs in a forked child that this process traces, and the
// child is killed with SIGKILL right after the n-th of its calls that rename, remove or cut
// a file has returned (what that call did stays done). Or that hold it at one step while
// something else happens: the child then stops as it enters a call, until it is let go.
// The calling process must be single-threaded (as a test is), and the body must make those
// calls on its one thread.
#pragma once

#include <gtest/gtest.h>
#include <sys/types.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "common/posix.h"

namespace travek::testing {

struct TracedRun {
  // The kinds of the calls the child made up to its end or the kill, in order: "rename"
  // (rename, renameat, renameat2), "unlink" (unlink, unlinkat) or "ftruncate" (truncate,
  // ftruncate), failed ones too.
  std::vector<std::string> calls;
  // How it ended: the body's result, or SIGKILL.
  std::optional<ExitStatus> status;
};

// Runs `body` in the traced child and kills it after its `killAfter`-th call (0: never, a
// run that only names the calls). Throws std::runtime_error when the child cannot be traced.
TracedRun RunKilledAfterCall(const std::function<int()>& body, int killAfter);

// Whether a run ended as asked: killed (killAfter above 0), or run to its end with status 0
// after making exactly the calls `steps` (killAfter 0).
::testing::AssertionResult EndedAsAsked(const TracedRun& run, int killAfter, const std::vector<std::string>& steps);

// The body in a traced child, held as it enters the `nth` (from 1) of its calls of the
// system calls numbered `calls` (SYS_fsync, SYS_write, ...): it has not made that call yet.
class HeldAtCall {
 public:
  // Returns once the child is held, or has ended before it made that call. Throws
  // std::runtime_error when the child cannot be traced.
  HeldAtCall(const std::function<int()>& body, std::vector<long> calls, int nth);
  // A child that was not let go is killed.
  ~HeldAtCall();
  HeldAtCall(const HeldAtCall&) = delete;
  HeldAtCall& operator=(const HeldAtCall&) = delete;

  bool held() const { return !status_; }
  // Lets the child make the call and go on, no longer traced, and waits for its end.
  std::optional<ExitStatus> Release();

 private:
  pid_t child_ = -1;
  std::optional<ExitStatus> status_;
};

}  // namespace travek::testing
