// The process group of the application the sampler launched (it leads a session and group
// of its own). Whatever way the sampler ends, it stops the whole group, not only the
// application: SIGTERM to the group, a bounded wait until no live member is left, then
// SIGKILL to what remains. The group is recorded process-wide because the SIGTERM, SIGHUP
// and SIGINT handlers that end the sampler at any moment must stop it too; everything
// here that those handlers call is async-signal-safe.
#pragma once

#include <sys/types.h>

#include <chrono>

#include "leakwatch/group_grace.h"  // kGroupGrace: how long the members get between SIGTERM and SIGKILL

namespace leakwatch {

// Records the launched application (its pid is the group's id), or forgets it (-1).
void SetLaunchedGroup(pid_t leader);
// The application itself was reaped: a handler must not wait for that pid any more.
void ForgetLaunchedLeader();

// Whether any process of the group runs (LiveTaskOf: a process whose main thread ended while
// others go on does; one that is ending or awaits its reaper does not).
bool GroupHasLiveMembers(pid_t group);

struct GroupStop {
  bool signalled = false;  // the group had live members and was sent SIGTERM
  bool killed = false;     // members outlived the wait and were sent SIGKILL
  int termErrno = 0;       // errno of a failed SIGTERM to the group (0: delivered)
  int killErrno = 0;       // errno of a failed SIGKILL to the group
};

// SIGTERM to the group, up to `grace` for its members to end, then SIGKILL to what is left.
// Reaps nothing: the caller reaps its own child.
GroupStop StopGroup(pid_t group, std::chrono::milliseconds grace);

// For a signal handler that ends the sampler: stops the recorded group, reaps the
// application, then the signal ends the sampler with its default action.
[[noreturn]] void StopLaunchedGroupAndDie(int signo);

// Installs the handler above for SIGTERM, and for SIGHUP and SIGINT unless ignored (an
// ignored SIGINT, inherited from the memory task, stays ignored, as does a SIGHUP of a run
// under nohup). A SIGKILL leaves no handler to run: the application, started with SIGKILL
// as its parent-death signal, ends with the sampler, but not what it started itself.
void InstallGroupStopOnTermination();

}  // namespace leakwatch
