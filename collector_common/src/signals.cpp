#include "collector_common/signals.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <stdexcept>
#include <string>
#include <vector>

#include "common/spawn.h"

namespace travek::cli {
namespace {

// The handler's view: plain values an async handler may read.
volatile sig_atomic_t g_write_fd = -1;
volatile pid_t g_owner = 0;
int g_read_fd = -1;
bool g_dispatching = false;
SignalQueue::Handler& handler_slot() {
  static SignalQueue::Handler handler;
  return handler;
}

extern "C" void queue_signal(int signo) {
  int saved = errno;
  // A forked child shares the pipe: its signals are not the parent's to handle.
  if (g_write_fd >= 0 && getpid() == g_owner) {
    unsigned char byte = static_cast<unsigned char>(signo);
    ssize_t ignored = write(g_write_fd, &byte, 1);
    (void)ignored;
  }
  errno = saved;
}

class DispatchGuard {
 public:
  DispatchGuard() { g_dispatching = true; }
  ~DispatchGuard() { g_dispatching = false; }
  DispatchGuard(const DispatchGuard&) = delete;
  DispatchGuard& operator=(const DispatchGuard&) = delete;
};

// Polls the given descriptor (or none) together with the signal pipe; dispatches queued
// signals; returns once `fd` is readable or the deadline passed.
bool wait_on(int fd, std::chrono::steady_clock::time_point deadline, bool forever) {
  for (;;) {
    std::vector<pollfd> fds;
    if (fd >= 0) fds.push_back({fd, POLLIN, 0});
    const bool watch_signals = SignalQueue::active() && !SignalQueue::dispatching();
    if (watch_signals) fds.push_back({SignalQueue::fd(), POLLIN, 0});
    if (fds.empty() && forever) return false;  // nothing could ever end this wait
    int timeout = -1;
    if (!forever) {
      auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      timeout = static_cast<int>(std::max<long long>(left.count(), 0));
    }
    int n = poll(fds.data(), fds.size(), timeout);
    if (n < 0 && errno != EINTR) throw std::runtime_error("poll failed: " + std::to_string(errno));
    if (watch_signals) SignalQueue::dispatch();
    if (n > 0 && fd >= 0 && fds[0].revents != 0) return true;
    if (!forever && std::chrono::steady_clock::now() >= deadline) return false;
  }
}

}  // namespace

void SignalQueue::install(std::initializer_list<int> signals, Handler handler) {
  handler_slot() = std::move(handler);
  if (g_read_fd < 0 || g_owner != getpid()) {
    int fds[2];
    if (pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0) throw std::runtime_error("cannot create the signal pipe");
    g_read_fd = fds[0];
    g_write_fd = fds[1];
    g_owner = getpid();
  }
  // While one handler queues its signal, the others wait: nested handlers would queue the
  // later signal first.
  sigset_t queued;
  sigemptyset(&queued);
  for (int signo : signals) sigaddset(&queued, signo);
  for (int signo : signals) {
    struct sigaction sa {};
    sa.sa_handler = queue_signal;
    sa.sa_mask = queued;
    sa.sa_flags = SA_RESTART;
    if (sigaction(signo, &sa, nullptr) != 0) throw std::runtime_error("cannot install a signal handler");
  }
}

bool SignalQueue::active() { return g_read_fd >= 0 && g_owner == getpid(); }

int SignalQueue::fd() { return active() ? g_read_fd : -1; }

bool SignalQueue::dispatching() { return g_dispatching; }

void SignalQueue::dispatch() {
  if (!active() || g_dispatching) return;
  DispatchGuard guard;
  for (;;) {
    unsigned char byte = 0;
    ssize_t n = read(g_read_fd, &byte, 1);
    if (n < 0 && errno == EINTR) continue;
    if (n != 1) return;
    if (handler_slot()) handler_slot()(byte);
  }
}

bool wait_child(pid_t pid, ExitStatus* status) {
  return wait_child_for(pid, status, std::chrono::milliseconds::max());
}

bool wait_child_for(pid_t pid, ExitStatus* status, std::chrono::milliseconds timeout) {
  const bool forever = timeout == std::chrono::milliseconds::max();
  const auto deadline = forever ? std::chrono::steady_clock::time_point::max() : std::chrono::steady_clock::now() + timeout;
  ChildWatch watch(pid);
  for (;;) {
    switch (watch.Check()) {
      case ChildWatch::State::kEnded:
        if (status) *status = watch.status();
        // Signals that arrived before the child ended are handled before the wait returns.
        SignalQueue::dispatch();
        return true;
      case ChildWatch::State::kNotChild:
        return false;
      case ChildWatch::State::kRunning:
        break;
    }
    if (!forever && std::chrono::steady_clock::now() >= deadline) return false;
    if (watch.fd() >= 0) {
      wait_on(watch.fd(), deadline, forever);
    } else {
      // No pidfd on this kernel: look again every few milliseconds.
      auto step = std::chrono::steady_clock::now() + std::chrono::milliseconds(5);
      wait_on(-1, forever ? step : std::min(step, deadline), false);
    }
  }
}

void sleep_for(std::chrono::milliseconds duration) {
  wait_on(-1, std::chrono::steady_clock::now() + duration, false);
}

bool wait_readable(int fd, std::chrono::milliseconds timeout) {
  const bool forever = timeout == std::chrono::milliseconds::max();
  return wait_on(fd, forever ? std::chrono::steady_clock::time_point::max() : std::chrono::steady_clock::now() + timeout,
                 forever);
}

pid_t fork_stage_child() {
  sigset_t block;
  sigset_t old;
  sigemptyset(&block);
  sigaddset(&block, SIGTERM);
  sigaddset(&block, SIGHUP);
  sigaddset(&block, SIGINT);
  sigaddset(&block, SIGQUIT);
  const pid_t parent = getpid();
  // Blocked only across fork, so a SIGTERM meant for the child waits for its default action.
  pthread_sigmask(SIG_BLOCK, &block, &old);
  pid_t pid = fork();
  if (pid == 0) {
    // The signal pipe is the parent's: a child that neither execs nor returns soon must not
    // hold it (nor pass it on to what it starts without close-on-exec).
    const int write_end = g_write_fd;
    g_write_fd = -1;
    if (write_end >= 0) close(write_end);
    if (g_read_fd >= 0) close(g_read_fd);
    g_read_fd = -1;
    struct sigaction dfl {};
    dfl.sa_handler = SIG_DFL;
    sigemptyset(&dfl.sa_mask);
    // A hang-up ends the child as a SIGTERM does (the task takes it for one).
    sigaction(SIGTERM, &dfl, nullptr);
    sigaction(SIGHUP, &dfl, nullptr);
    // However the task program ends, even by SIGKILL, its stage children end with it. A
    // parent that is already gone would never send it: the child ends at once then.
    if (!SetParentDeathSignal(SIGTERM, parent)) _exit(128 + SIGTERM);
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    return 0;
  }
  int saved = errno;
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  errno = saved;
  return pid;
}

}  // namespace travek::cli
