#include "common/spawn.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string>
#include <utility>
#include <vector>

extern char** environ;

namespace travek {
namespace {

// One posix_spawn attribute or file-action object, destroyed with its owner.
template <typename T, int (*Init)(T*), int (*Destroy)(T*)>
class SpawnObject {
 public:
  SpawnObject() { Init(&object_); }
  ~SpawnObject() { Destroy(&object_); }
  SpawnObject(const SpawnObject&) = delete;
  SpawnObject& operator=(const SpawnObject&) = delete;
  T* get() { return &object_; }

 private:
  T object_;
};
using SpawnAttr = SpawnObject<posix_spawnattr_t, posix_spawnattr_init, posix_spawnattr_destroy>;
using FileActions =
    SpawnObject<posix_spawn_file_actions_t, posix_spawn_file_actions_init, posix_spawn_file_actions_destroy>;

std::vector<char*> CArray(const std::vector<std::string>& items) {
  std::vector<char*> out;
  out.reserve(items.size() + 1);
  for (const auto& item : items) out.push_back(const_cast<char*>(item.c_str()));
  out.push_back(nullptr);
  return out;
}

// Runs the first candidate that can be run, as execvp does, but never hands a file that is
// no program to a shell (execvp's answer to ENOEXEC): that is a failed start. Returns the
// reason only when none could be run. Async-signal-safe.
int ExecFirst(char* const* candidates, char* const* argv, char* const* env) {
  bool denied = false;
  for (; *candidates != nullptr; ++candidates) {
    execve(*candidates, argv, env);
    if (errno == EACCES) {
      denied = true;
    } else if (errno != ENOENT && errno != ENOTDIR && errno != ESTALE && errno != ENODEV && errno != ETIMEDOUT) {
      return errno;
    }
  }
  return denied ? EACCES : ENOENT;
}

// Reads the child's report of its exec: nothing (the channel closed at the exec) when the
// program runs, else the errno of the failed start, after which the child has exited 127.
bool ExecReported(int channel) {
  int childErrno = 0;
  ssize_t got;
  while ((got = read(channel, &childErrno, sizeof childErrno)) < 0 && errno == EINTR) {
  }
  if (got == static_cast<ssize_t>(sizeof childErrno)) {
    errno = childErrno;
    return false;
  }
  return true;
}

// posix_spawn can reset signals to their defaults but can neither leave one ignored in the
// child nor set a parent-death signal, nor hold the child before its exec, so those cases
// fork; the child runs only async-signal-safe calls and reports a failed exec through a
// close-on-exec channel (a pipe, or a socket that also carries the release of a held child),
// so the caller sees it as a failed start. Returns the pid and the caller's end of the channel.
std::optional<std::pair<pid_t, UniqueFd>> ForkChild(const SpawnSpec& request, char* const* argv, char* const* env,
                                                    bool held) {
  UniqueFd ours, theirs;
  if (held) {
    int ends[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) != 0) return std::nullopt;
    ours.reset(ends[0]);
    theirs.reset(ends[1]);
  } else {
    std::optional<Pipe> report = OpenPipe();
    if (!report) return std::nullopt;
    ours = std::move(report->readEnd);
    theirs = std::move(report->writeEnd);
  }
  const std::vector<std::string> candidates =
      request.searchPath ? SearchPathCandidates(request.argv.front()) : std::vector<std::string>{};
  const std::vector<char*> programs = CArray(candidates);
  const Stream streams[3] = {request.in, request.out, request.err};
  pid_t pid = -1;
  int forkErrno = 0;
  const pid_t parent = getpid();
  {
    ScopedSignalMask noHandlers = ScopedSignalMask::All();  // no handler of ours may run in the child
    pid = fork();
    if (pid == 0) {
      const int channel = theirs.get();
      bool ok = request.parentDeathSignal == 0 || SetParentDeathSignal(request.parentDeathSignal, parent);
      if (ok && request.newSession) setsid();
      else if (ok && request.newProcessGroup) setpgid(0, 0);
      for (int target = 0; target < 3 && ok; ++target) {
        if (streams[target].kind() == Stream::Kind::kFd) {
          ok = dup2(streams[target].fd(), target) >= 0;
        } else if (streams[target].kind() == Stream::Kind::kNull) {
          const int null = open("/dev/null", O_RDWR);
          ok = null >= 0 && (null == target || (dup2(null, target) >= 0 && close(null) == 0));
        }
      }
      CloseDescriptorsFrom(3, channel);
      if (ok && request.cwd) ok = chdir(request.cwd->c_str()) == 0;
      // Dispositions go back to their defaults before the mask is emptied, so no handler
      // inherited from the caller ever runs in the child.
      ResetSignalsInChild(request.ignoredSignals);
      int err = errno;
      if (ok && held) {
        char go = 0;
        ssize_t got;
        while ((got = read(channel, &go, 1)) < 0 && errno == EINTR) {
        }
        if (got != 1) _exit(127);  // never released: nobody waits for a report
      }
      if (ok && request.searchPath) {
        err = ExecFirst(programs.data(), argv, env);
      } else if (ok) {
        execve(argv[0], argv, env);
        err = errno;
      }
      WriteAll(channel, &err, sizeof err);
      _exit(127);
    }
    forkErrno = errno;
  }
  theirs.reset();
  if (pid < 0) {
    errno = forkErrno;
    return std::nullopt;
  }
  return std::make_pair(pid, std::move(ours));
}

// The argument vector and environment of a request, as exec takes them.
struct ExecArrays {
  explicit ExecArrays(const SpawnSpec& request)
      : argv(CArray(request.argv)), envp(request.env ? CArray(*request.env) : std::vector<char*>{}) {}
  char* const* env() const { return envp.empty() ? environ : envp.data(); }
  std::vector<char*> argv;
  std::vector<char*> envp;
};

// What makes a request unfit before anything is started: false, errno set.
bool Startable(const SpawnSpec& request) {
  if (request.argv.empty() || request.argv[0].empty()) {
    errno = EINVAL;
    return false;
  }
  for (const Stream& stream : {request.in, request.out, request.err}) {
    if (stream.kind() == Stream::Kind::kFd && stream.fd() < 0) {
      errno = EBADF;
      return false;
    }
  }
  return true;
}

}  // namespace

void ResetSignalsInChild(const std::vector<int>& ignored) {
  const int saved = errno;  // the reason of a failed step before, which the caller reports
  struct sigaction action {};
  sigemptyset(&action.sa_mask);
  for (int sig = 1; sig < NSIG; ++sig) {
    action.sa_handler = SIG_DFL;
    for (int kept : ignored) {
      if (kept == sig) action.sa_handler = SIG_IGN;
    }
    sigaction(sig, &action, nullptr);  // fails harmlessly for SIGKILL, SIGSTOP
  }
  sigset_t none;
  sigemptyset(&none);
  sigprocmask(SIG_SETMASK, &none, nullptr);
  errno = saved;
}

bool SetParentDeathSignal(int signo, pid_t parent) {
  if (prctl(PR_SET_PDEATHSIG, signo) != 0) return false;
  if (getppid() != parent) {
    errno = ESRCH;
    return false;
  }
  return true;
}

void CloseDescriptorsFrom(int first, int keep) {
  if (keep >= first) {
    if (keep > first) close_range(static_cast<unsigned>(first), static_cast<unsigned>(keep - 1), 0);
    close_range(static_cast<unsigned>(keep + 1), ~0U, 0);
  } else {
    close_range(static_cast<unsigned>(first), ~0U, 0);
  }
}

std::vector<std::string> SearchPathCandidates(const std::string& name) {
  if (name.empty()) return {};
  if (name.find('/') != std::string::npos) return {name};
  const char* path = getenv("PATH");
  const std::string dirs = path != nullptr ? path : "/bin:/usr/bin";
  std::vector<std::string> candidates;
  for (std::size_t start = 0;;) {
    const std::size_t end = dirs.find(':', start);
    std::string dir = dirs.substr(start, end == std::string::npos ? std::string::npos : end - start);
    if (dir.empty()) dir = ".";
    candidates.push_back(dir.back() == '/' ? dir + name : dir + "/" + name);
    if (end == std::string::npos) break;
    start = end + 1;
  }
  return candidates;
}

pid_t Spawn(const SpawnSpec& request) {
  if (!Startable(request)) return -1;
  ExecArrays arrays(request);
  std::vector<char*>& argv = arrays.argv;
  char* const* env = arrays.env();
  if (!request.ignoredSignals.empty() || request.parentDeathSignal != 0) {
    std::optional<std::pair<pid_t, UniqueFd>> child = ForkChild(request, argv.data(), env, false);
    if (!child) return -1;
    if (!ExecReported(child->second.get())) {
      const int failed = errno;
      WaitExit(child->first);
      errno = failed;
      return -1;
    }
    return child->first;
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
  const Stream streams[3] = {request.in, request.out, request.err};
  for (int target = 0; target < 3; ++target) {
    if (streams[target].kind() == Stream::Kind::kFd) {
      posix_spawn_file_actions_adddup2(actions.get(), streams[target].fd(), target);
    } else if (streams[target].kind() == Stream::Kind::kNull) {
      posix_spawn_file_actions_addopen(actions.get(), target, "/dev/null", O_RDWR, 0);
    }
  }
  posix_spawn_file_actions_addclosefrom_np(actions.get(), 3);
  if (request.cwd) posix_spawn_file_actions_addchdir_np(actions.get(), request.cwd->c_str());

  pid_t pid = -1;
  const int rc = request.searchPath ? posix_spawnp(&pid, argv[0], actions.get(), attr.get(), argv.data(), env)
                                    : posix_spawn(&pid, argv[0], actions.get(), attr.get(), argv.data(), env);
  if (rc != 0) {
    errno = rc;
    return -1;
  }
  return pid;
}

std::optional<HeldChild> SpawnHeld(const SpawnSpec& request) {
  if (!Startable(request)) return std::nullopt;
  ExecArrays arrays(request);
  std::optional<std::pair<pid_t, UniqueFd>> child = ForkChild(request, arrays.argv.data(), arrays.env(), true);
  if (!child) return std::nullopt;
  return HeldChild(child->first, std::move(child->second));
}

bool HeldChild::Release() {
  if (!channel_) {
    errno = EINVAL;
    return false;
  }
  const char go = 1;
  // A child that has ended meanwhile must not end the caller with SIGPIPE; what it reported
  // before it ended is still to be read.
  while (send(channel_.get(), &go, 1, MSG_NOSIGNAL) < 0 && errno == EINTR) {
  }
  const bool ran = ExecReported(channel_.get());
  const int saved = errno;
  channel_.reset();
  errno = saved;
  return ran;
}

}  // namespace travek
