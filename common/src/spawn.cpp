#include "common/spawn.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <thread>

extern char** environ;

namespace travek {
namespace {

class SpawnAttr {
 public:
  SpawnAttr() { posix_spawnattr_init(&attr_); }
  ~SpawnAttr() { posix_spawnattr_destroy(&attr_); }
  SpawnAttr(const SpawnAttr&) = delete;
  SpawnAttr& operator=(const SpawnAttr&) = delete;
  posix_spawnattr_t* get() { return &attr_; }

 private:
  posix_spawnattr_t attr_;
};

class FileActions {
 public:
  FileActions() { posix_spawn_file_actions_init(&actions_); }
  ~FileActions() { posix_spawn_file_actions_destroy(&actions_); }
  FileActions(const FileActions&) = delete;
  FileActions& operator=(const FileActions&) = delete;
  posix_spawn_file_actions_t* get() { return &actions_; }

 private:
  posix_spawn_file_actions_t actions_;
};

std::vector<char*> CArray(const std::vector<std::string>& items) {
  std::vector<char*> out;
  out.reserve(items.size() + 1);
  for (const auto& item : items) out.push_back(const_cast<char*>(item.c_str()));
  out.push_back(nullptr);
  return out;
}

// posix_spawn can reset signals to their defaults but cannot leave one ignored in the
// child alone, so that case forks; the child runs only async-signal-safe calls and reports
// a failed exec through a close-on-exec pipe, so the caller sees it as a failed start.
pid_t SpawnWithIgnoredSignals(const SpawnSpec& request, char* const* argv, char* const* env) {
  int report[2];
  if (pipe2(report, O_CLOEXEC) != 0) return -1;
  sigset_t all;
  sigset_t old;
  sigfillset(&all);
  pthread_sigmask(SIG_SETMASK, &all, &old);  // no handler of ours may run in the child
  const pid_t pid = fork();
  if (pid == 0) {
    close(report[0]);
    struct sigaction action {};
    sigemptyset(&action.sa_mask);
    for (int sig = 1; sig < NSIG; ++sig) {
      action.sa_handler = SIG_DFL;
      for (int ignored : request.ignoredSignals) {
        if (ignored == sig) action.sa_handler = SIG_IGN;
      }
      sigaction(sig, &action, nullptr);  // fails harmlessly for SIGKILL, SIGSTOP
    }
    if (request.newSession) setsid();
    else if (request.newProcessGroup) setpgid(0, 0);
    const int wanted[3] = {request.stdinFd, request.stdoutFd, request.stderrFd};
    bool ok = true;
    for (int target = 0; target < 3 && ok; ++target) {
      if (wanted[target] >= 0) ok = dup2(wanted[target], target) >= 0;
    }
    if (ok && request.cwd) ok = chdir(request.cwd->c_str()) == 0;
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    if (ok) {
      if (request.searchPath) execvpe(argv[0], argv, env);
      else execve(argv[0], argv, env);
    }
    const int err = errno;
    (void)!write(report[1], &err, sizeof err);
    _exit(127);
  }
  const int forkErrno = errno;
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  close(report[1]);
  if (pid < 0) {
    close(report[0]);
    errno = forkErrno;
    return -1;
  }
  int childErrno = 0;
  ssize_t got;
  while ((got = read(report[0], &childErrno, sizeof childErrno)) < 0 && errno == EINTR) {
  }
  close(report[0]);
  if (got == static_cast<ssize_t>(sizeof childErrno)) {
    WaitChild(pid, nullptr);
    errno = childErrno;
    return -1;
  }
  return pid;
}

}  // namespace

pid_t Spawn(const SpawnSpec& request) {
  if (request.argv.empty() || request.argv[0].empty()) {
    errno = EINVAL;
    return -1;
  }
  if (!request.ignoredSignals.empty()) {
    std::vector<char*> argv = CArray(request.argv);
    std::vector<char*> envp = request.env ? CArray(*request.env) : std::vector<char*>{};
    return SpawnWithIgnoredSignals(request, argv.data(), request.env ? envp.data() : environ);
  }
  SpawnAttr attr;
  sigset_t all;
  sigset_t none;
  sigfillset(&all);
  sigemptyset(&none);
  short flags = POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK;
  posix_spawnattr_setsigdefault(attr.get(), &all);
  posix_spawnattr_setsigmask(attr.get(), &none);
  if (request.newSession) {
    flags |= POSIX_SPAWN_SETSID;
  } else if (request.newProcessGroup) {
    flags |= POSIX_SPAWN_SETPGROUP;
    posix_spawnattr_setpgroup(attr.get(), 0);
  }
  posix_spawnattr_setflags(attr.get(), flags);

  FileActions actions;
  const int wanted[3] = {request.stdinFd, request.stdoutFd, request.stderrFd};
  for (int target = 0; target < 3; ++target) {
    if (wanted[target] >= 0) posix_spawn_file_actions_adddup2(actions.get(), wanted[target], target);
  }
  if (request.cwd) posix_spawn_file_actions_addchdir_np(actions.get(), request.cwd->c_str());

  std::vector<char*> argv = CArray(request.argv);
  std::vector<char*> envp = request.env ? CArray(*request.env) : std::vector<char*>{};
  char* const* env = request.env ? envp.data() : environ;
  pid_t pid = -1;
  int rc = request.searchPath ? posix_spawnp(&pid, argv[0], actions.get(), attr.get(), argv.data(), env)
                           : posix_spawn(&pid, argv[0], actions.get(), attr.get(), argv.data(), env);
  if (rc != 0) {
    errno = rc;
    return -1;
  }
  return pid;
}

bool WaitChild(pid_t pid, int* status) {
  if (pid <= 0) {  // never a wait on "any child" or on a process group
    errno = EINVAL;
    return false;
  }
  int local = 0;
  while (waitpid(pid, &local, 0) < 0) {
    if (errno != EINTR) return false;
  }
  if (status != nullptr) *status = local;
  return true;
}

bool WaitChildFor(pid_t pid, int* status, std::chrono::milliseconds timeout) {
  if (pid <= 0) {
    errno = EINVAL;
    return false;
  }
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  int pidfd = static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
  for (;;) {
    int local = 0;
    pid_t done = waitpid(pid, &local, WNOHANG);
    if (done == pid) {
      if (pidfd >= 0) close(pidfd);
      if (status != nullptr) *status = local;
      return true;
    }
    if (done < 0 && errno != EINTR) {
      if (pidfd >= 0) close(pidfd);
      return false;
    }
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      if (pidfd >= 0) close(pidfd);
      return false;
    }
    if (pidfd >= 0) {
      pollfd p{pidfd, POLLIN, 0};
      poll(&p, 1, static_cast<int>(left.count()));
    } else {
      std::this_thread::sleep_for(std::min(left, std::chrono::milliseconds(10)));
    }
  }
}

int ExitCodeOf(int status) {
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return -1;
}

}  // namespace travek
