#include "app_group.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>

#include "common/posix.h"
#include "merge.h"

namespace leakwatch {
namespace {

volatile pid_t g_group = -1;
volatile pid_t g_leader = -1;

// From the text of /proc/<pid>/stat: whether the process is alive and in `group`. The
// command name may hold blanks and parentheses, so the fields are counted from the last ')'.
bool AliveInGroup(const char* stat, ssize_t size, pid_t group) {
  ssize_t paren = -1;
  for (ssize_t i = 0; i < size; ++i) {
    if (stat[i] == ')') paren = i;
  }
  // ") S ppid pgrp ..."
  if (paren < 0 || paren + 4 >= size) return false;
  const char state = stat[paren + 2];
  if (state == 'Z' || state == 'X' || state == 'x') return false;
  ssize_t i = paren + 4;
  while (i < size && stat[i] != ' ') ++i;  // ppid
  ++i;
  std::int64_t pgrp = 0;
  bool digits = false;
  for (; i < size && stat[i] >= '0' && stat[i] <= '9'; ++i) {
    pgrp = pgrp * 10 + (stat[i] - '0');
    digits = true;
  }
  return digits && pgrp == group;
}

struct LinuxDirent64 {
  std::uint64_t ino;
  std::int64_t off;
  unsigned short reclen;
  unsigned char type;
  char name[];
};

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
  travek::UniqueFd proc(open("/proc", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!proc) return true;  // cannot tell: assume the worst
  alignas(8) char entries[8192];
  for (;;) {
    const long got = syscall(SYS_getdents64, proc.get(), entries, sizeof entries);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return false;
    for (long at = 0; at < got;) {
      const auto* entry = reinterpret_cast<const LinuxDirent64*>(entries + at);
      at += entry->reclen;
      if (entry->name[0] < '1' || entry->name[0] > '9') continue;
      char path[64] = "/proc/";
      int length = 6;
      for (const char* c = entry->name; *c != '\0' && length < 40; ++c) path[length++] = *c;
      const char tail[] = "/stat";
      for (const char* c = tail; *c != '\0'; ++c) path[length++] = *c;
      path[length] = '\0';
      travek::UniqueFd stat(open(path, O_RDONLY | O_CLOEXEC));
      if (!stat) continue;  // ended meanwhile
      char text[512];
      ssize_t size;
      while ((size = read(stat.get(), text, sizeof text)) < 0 && errno == EINTR) {
      }
      if (size > 0 && AliveInGroup(text, size, group)) return true;
    }
  }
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
