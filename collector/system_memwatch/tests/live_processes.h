// What runs on this machine, as the memory task's end-to-end tests look at it: whether a
// process still runs, which running processes carry a text in their command line, how many
// debugfs mounts a mount namespace holds, and a short-step wait for a condition.
#pragma once

#include <fcntl.h>
#include <sched.h>
#include <sys/types.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <optional>

#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "common/posix.h"
#include "testing/testing.h"

namespace memwatch_test {

// The state letter, parent and process group of /proc/<pid>/stat; none when it is gone.
struct ProcStat {
  char state = '?';
  pid_t parent = 0;
  pid_t group = 0;
};
inline std::optional<ProcStat> StatOf(pid_t pid) {
  std::string text;
  try {
    text = travek::testing::ReadFile("/proc/" + std::to_string(pid) + "/stat");
  } catch (const std::exception&) {
    return std::nullopt;
  }
  const std::size_t close = text.rfind(')');
  if (close == std::string::npos) return std::nullopt;
  ProcStat stat;
  long long parent = 0, group = 0;
  if (std::sscanf(text.c_str() + close + 1, " %c %lld %lld", &stat.state, &parent, &group) != 3) return std::nullopt;
  stat.parent = static_cast<pid_t>(parent);
  stat.group = static_cast<pid_t>(group);
  return stat;
}

// A process that has not ended (a zombie has).
inline bool Running(pid_t pid) {
  const std::optional<ProcStat> stat = StatOf(pid);
  return stat && stat->state != 'Z' && stat->state != 'X';
}

// Running processes (this one left out) whose command line holds the text.
inline std::vector<pid_t> RunningWith(const std::string& text) {
  std::vector<pid_t> found;
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    const std::string name = entry.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::string cmdline;
    try {
      cmdline = travek::testing::ReadFile(entry.path() / "cmdline");
    } catch (const std::exception&) {
      continue;
    }
    const pid_t pid = std::stoi(name);
    if (cmdline.find(text) != std::string::npos && pid != getpid() && Running(pid)) found.push_back(pid);
  }
  return found;
}

// Looks every 50 ms until the condition holds (true) or the limit has passed (false).
inline bool WaitFor(const std::function<bool()>& condition, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!condition()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return true;
}

// The debugfs mounts of the mount namespace `ns` (an open /proc/<pid>/ns/mnt), counted by a
// child that enters it: the namespace outlives its processes while the descriptor is held.
// A fake machine with an overlay root loses the mounts below that root once it has ended
// (its scratch directory is removed), so what a run left mounted there is told from inside,
// before it ends. -1 when it cannot be told.
inline int DebugfsMounts(int ns) {
  const pid_t child = fork();
  if (child == 0) {
    // System calls only: the test runs threads.
    if (setns(ns, CLONE_NEWNS) != 0) _exit(255);
    const int fd = open("/proc/self/mountinfo", O_RDONLY | O_CLOEXEC);
    if (fd < 0) _exit(255);
    static char text[1 << 20];
    std::size_t size = 0;
    for (ssize_t n; size < sizeof text && (n = read(fd, text + size, sizeof text - size)) > 0;) {
      size += static_cast<std::size_t>(n);
    }
    static const char kType[] = " - debugfs ";
    int count = 0;
    for (std::size_t i = 0; i + sizeof kType - 1 <= size; ++i) {
      if (std::memcmp(text + i, kType, sizeof kType - 1) == 0) ++count;
    }
    _exit(count);
  }
  if (child < 0) return -1;
  const std::optional<travek::ExitStatus> end = travek::WaitExit(child);
  return end && end->exited && end->code != 255 ? end->code : -1;
}

// The mount namespace of a process, held open.
inline travek::UniqueFd MountNamespaceOf(pid_t pid) {
  return travek::UniqueFd(open(("/proc/" + std::to_string(pid) + "/ns/mnt").c_str(), O_RDONLY | O_CLOEXEC));
}

}  // namespace memwatch_test
