#include "app_group.h"

#include <signal.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>

#include "merge.h"
#include "proc_stat.h"

namespace leakwatch {
namespace {

volatile pid_t g_group = -1;
volatile pid_t g_leader = -1;

}  // namespace

void SetLaunchedGroup(pid_t leader) {
  g_leader = leader;
  g_group = leader;
}

void ForgetLaunchedLeader() { g_leader = -1; }

bool GroupHasLiveMembers(pid_t group) {
  if (group <= 0) return false;
  if (kill(-group, 0) != 0 && errno == ESRCH) return false;
  // Members that have ended but wait for their parent still count for kill(); look at
  // each one's state. Plain system calls only: a signal handler runs this.
  bool readable = false;
  const bool live = AnyIdEntry("/proc", [&](pid_t pid) {
    readable = true;
    TaskStat stat;
    if (!ReadTaskStat(pid, 0, stat) || stat.pgrp != group) return false;  // or ended meanwhile
    return RunsWithMemory(stat) || LiveTaskOf(pid) >= 0;
  });
  return live || !readable;  // cannot tell: assume the worst
}

GroupStop StopGroup(pid_t group, std::chrono::milliseconds grace) {
  GroupStop result;
  if (group <= 0 || !GroupHasLiveMembers(group)) return result;
  result.signalled = true;
  if (killpg(group, SIGTERM) != 0) result.termErrno = errno;
  const long steps = grace.count() / 10;
  for (long i = 0; i < steps; ++i) {
    if (!GroupHasLiveMembers(group)) return result;
    timespec step{0, 10 * 1000 * 1000};
    nanosleep(&step, nullptr);
  }
  if (!GroupHasLiveMembers(group)) return result;
  result.killed = true;
  if (killpg(group, SIGKILL) != 0) result.killErrno = errno;
  return result;
}

void StopLaunchedGroupAndDie(int signo) {
  // The other handled signals must not run this a second time meanwhile.
  sigset_t handled;
  sigemptyset(&handled);
  sigaddset(&handled, SIGTERM);
  sigaddset(&handled, SIGHUP);
  sigaddset(&handled, SIGINT);
  sigprocmask(SIG_BLOCK, &handled, nullptr);
  SignalLiveMergeWorkers();
  StopGroup(g_group, kGroupGrace);
  const pid_t leader = g_leader;
  if (leader > 0) {
    while (waitpid(leader, nullptr, 0) < 0 && errno == EINTR) {
    }
  }
  signal(signo, SIG_DFL);
  sigset_t only;
  sigemptyset(&only);
  sigaddset(&only, signo);
  raise(signo);
  sigprocmask(SIG_UNBLOCK, &only, nullptr);  // the pending signal ends the sampler here
  _exit(128 + signo);
}

namespace {

extern "C" void OnTerminatingSignal(int signo) { StopLaunchedGroupAndDie(signo); }

}  // namespace

void InstallGroupStopOnTermination() {
  struct sigaction action {};
  action.sa_handler = OnTerminatingSignal;
  sigemptyset(&action.sa_mask);
  sigaction(SIGTERM, &action, nullptr);
  for (const int signo : {SIGHUP, SIGINT}) {
    struct sigaction current {};
    sigaction(signo, nullptr, &current);
    if (current.sa_handler != SIG_IGN) sigaction(signo, &action, nullptr);
  }
}

}  // namespace leakwatch
