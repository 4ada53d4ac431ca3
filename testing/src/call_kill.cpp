/*
 * Runs a function in a forked child under ptrace and stops it at chosen system calls, so that a
 * test can see what is left behind when a process dies or pauses there. StartTraced hands over a
 * stopped child, and NextCallStop then moves it from one call boundary to the next until it ends.
 * RunKilledAfterCall builds on these to record file-changing calls and kill the child after one of
 * them; HeldAtCall parks the child at a call's entry until it is released or destroyed. Whoever
 * drives the child must also reap it, and an exit status that is set means this has been done.
 */
#include "testing/call_kill.h"

#include <signal.h>
#include <sys/ptrace.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>

namespace travek::testing {
namespace {

// Maps a call number to the name recorded for it, or to nullptr for calls that are not counted.
// Variants share one name, so renameat2 is recorded as "rename" and truncate as "ftruncate". The
// guarded cases exist because some architectures, such as arm64, have no plain rename or unlink
// call.
const char* KindOf(std::uint64_t nr) {
  switch (nr) {
#ifdef SYS_rename
    case SYS_rename:
#endif
    case SYS_renameat:
    case SYS_renameat2:
      return "rename";
#ifdef SYS_unlink
    case SYS_unlink:
#endif
    case SYS_unlinkat:
      return "unlink";
    case SYS_truncate:
    case SYS_ftruncate:
      return "ftruncate";
    default:
      return nullptr;
  }
}

int WaitFor(pid_t child) {
  int status = 0;
  while (waitpid(child, &status, 0) != child) {
    // A signal arriving in the tracer interrupts waitpid without any change in the child, so that
    // case waits again.
    if (errno != EINTR) throw std::runtime_error(std::string("cannot wait for the traced child: ") + std::strerror(errno));
  }
  return status;
}

// Forks the child that runs `body` traced, and gives it back stopped before its first call.
pid_t StartTraced(const std::function<int()>& body) {
  const pid_t child = fork();
  if (child < 0) throw std::runtime_error(std::string("cannot fork: ") + std::strerror(errno));
  if (child == 0) {
    // A child that cannot be traced exits here, so the parent sees an exit where it expects a stop
    // and throws.
    if (ptrace(PTRACE_TRACEME, 0, nullptr, nullptr) != 0) _exit(126);
    raise(SIGSTOP);  // until the tracer has set its options
    _exit(body());
  }
  const int status = WaitFor(child);
  if (!WIFSTOPPED(status) ||
      ptrace(PTRACE_SETOPTIONS, child, nullptr, PTRACE_O_TRACESYSGOOD | PTRACE_O_EXITKILL) != 0) {
    // The child is killed and reaped before the throw, so that no stopped process or zombie stays
    // behind.
    kill(child, SIGKILL);
    WaitFor(child);
    throw std::runtime_error("cannot trace the child");
  }
  return child;
}

// Runs the traced child on to its next entry into or exit from a system call, handing on
// the signals it receives; none once it has ended (`ended` then set).
std::optional<__ptrace_syscall_info> NextCallStop(pid_t child, std::optional<ExitStatus>& ended) {
  int pass = 0;  // a signal the child received, handed on
  for (;;) {
    // The first resume passes 0, which swallows the SIGSTOP the child raised for itself; later
    // ones deliver the signal noted in `pass`.
    if (ptrace(PTRACE_SYSCALL, child, nullptr, pass) != 0) {
      // The wait below then collects the killed child, so the loop still ends with a status.
      kill(child, SIGKILL);
    }
    pass = 0;
    const int status = WaitFor(child);
    if (WIFEXITED(status) || WIFSIGNALED(status)) {
      ended = ExitStatus::FromWaitStatus(status);
      return std::nullopt;
    }
    // PTRACE_O_TRACESYSGOOD sets bit 0x80 on stops at system calls: SIGTRAP is 5, so they show
    // 133, while a real SIGTRAP shows 5 and is passed on like other signals.
    if (WSTOPSIG(status) != (SIGTRAP | 0x80)) {
      pass = WSTOPSIG(status);
      continue;
    }
    __ptrace_syscall_info info {};
    if (ptrace(PTRACE_GET_SYSCALL_INFO, child, sizeof info, &info) > 0) return info;
  }
}

}  // namespace

TracedRun RunKilledAfterCall(const std::function<int()>& body, int killAfter) {
  const pid_t child = StartTraced(body);
  TracedRun run;
  const char* entered = nullptr;
  // NextCallStop fills run.status when the child ends, which also ends this loop.
  while (const std::optional<__ptrace_syscall_info> info = NextCallStop(child, run.status)) {
    if (info->op == PTRACE_SYSCALL_INFO_ENTRY) {
      entered = KindOf(info->entry.nr);
    } else if (info->op == PTRACE_SYSCALL_INFO_EXIT && entered != nullptr) {
      // A call is recorded at its exit, when the kernel has finished it. Its result is not looked
      // at, so a failed rename counts too.
      run.calls.emplace_back(entered);
      entered = nullptr;
      // With killAfter 2 and the calls rename, write, unlink, the write is not counted and the
      // child dies as unlink returns, before it runs another instruction of its own. Zero or less
      // lets the child run to its end.
      if (killAfter > 0 && run.calls.size() == static_cast<std::size_t>(killAfter)) {
        kill(child, SIGKILL);
        run.status = ExitStatus::FromWaitStatus(WaitFor(child));
        return run;
      }
    }
  }
  return run;
}

HeldAtCall::HeldAtCall(const std::function<int()>& body, std::vector<long> calls, int nth)
    : child_(StartTraced(body)) {
  // The count runs over all the listed calls together, not for each number apart.
  int seen = 0;
  while (const std::optional<__ptrace_syscall_info> info = NextCallStop(child_, status_)) {
    // Exits are skipped so that one call is not counted twice.
    if (info->op != PTRACE_SYSCALL_INFO_ENTRY) continue;
    for (const long nr : calls) {
      // Returning here leaves the child stopped before the call takes effect and status_ unset,
      // which tells Release and the destructor that it still has to be dealt with. If the child
      // ends first, status_ holds how.
      if (info->entry.nr == static_cast<std::uint64_t>(nr) && ++seen == nth) return;
    }
  }
}

HeldAtCall::~HeldAtCall() {
  if (status_) return;
  kill(child_, SIGKILL);
  // WaitFor is not used here because it can throw, which a destructor must not do.
  while (waitpid(child_, nullptr, 0) < 0 && errno == EINTR) {
  }
}

std::optional<ExitStatus> HeldAtCall::Release() {
  // A second Release, or one after the child ended early, gives back the stored status without
  // waiting for a child that is already reaped.
  if (status_) return status_;
  // Let go at the entry, the call is made as if it had never been stopped.
  if (ptrace(PTRACE_DETACH, child_, nullptr, 0) != 0) kill(child_, SIGKILL);
  status_ = ExitStatus::FromWaitStatus(WaitFor(child_));
  return status_;
}

::testing::AssertionResult EndedAsAsked(const TracedRun& run, int killAfter, const std::vector<std::string>& steps) {
  if (!run.status) return ::testing::AssertionFailure() << "the child was not waited for";
  if (killAfter > 0) {
    // A child that finished by itself made fewer calls than killAfter, so the test did not reach
    // the point it meant to examine.
    if (run.status->exited || run.status->signal != SIGKILL) {
      return ::testing::AssertionFailure() << "the child ended after " << run.calls.size() << " calls, before the kill";
    }
    return ::testing::AssertionSuccess();
  }
  if (!run.status->Succeeded()) return ::testing::AssertionFailure() << "the child failed";
  if (run.calls != steps) {
    ::testing::AssertionResult failure = ::testing::AssertionFailure() << "the calls were:";
    for (const std::string& call : run.calls) failure << " " << call;
    return failure;
  }
  return ::testing::AssertionSuccess();
}

}  // namespace travek::testing
