// Signal plumbing of the tasker: handlers only queue the signal number on a close-on-exec,
// non-blocking self-pipe; the queued signals are dispatched in arrival order on the main
// thread, at stage boundaries and inside the waits below. No signal is ever blocked for
// long (a blocked mask survives exec), and no signalfd is used.
//
// Stages that wait use these helpers so that a signal arriving meanwhile is handled at once
// and the wait then goes on; an error thrown by a handler leaves the wait as the stage's own.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <initializer_list>

#include "common/posix.h"

namespace travek::cli {

using travek::ExitStatus;

class SignalQueue {
 public:
  using Handler = std::function<void(int)>;

  // Creates the pipe (once per process) and installs the queueing handler (SA_RESTART)
  // for each signal; `handler` then receives them on dispatch.
  static void install(std::initializer_list<int> signals, Handler handler);
  // Whether this process installed the queue (false in forked children).
  static bool active();
  // The read end, for waits that watch descriptors; -1 when not active.
  static int fd();
  // Runs the handler for every queued signal, in order. A handler that itself waits runs
  // to its end: signals arriving meanwhile stay queued until it returns.
  static void dispatch();
  // True while a handler runs.
  static bool dispatching();
};

// Waits for that child (never any other), dispatching signals meanwhile. False when the pid
// is not a child of this process.
bool wait_child(pid_t pid, ExitStatus* status);
// As wait_child, but false once the timeout has passed while the child still runs.
bool wait_child_for(pid_t pid, ExitStatus* status, std::chrono::milliseconds timeout);
// Sleeps, dispatching signals meanwhile.
void sleep_for(std::chrono::milliseconds duration);
// Waits until the descriptor is readable (true) or the timeout passed (false).
bool wait_readable(int fd, std::chrono::milliseconds timeout);

// fork() for a stage's child: in the child SIGTERM and SIGHUP have their default action
// from the first instruction on (either ends it, no hook or finalize runs there), the mask
// is empty, and the inherited SIGINT/SIGQUIT handlers do nothing (the queue belongs to the
// parent; exec resets them to their defaults), and the child holds no end of the signal
// pipe. The child gets SIGTERM when this process ends, however it ends (it must be forked
// from the thread that stays till the end, the main one). Returns as fork() does.
pid_t fork_stage_child();

}  // namespace travek::cli
