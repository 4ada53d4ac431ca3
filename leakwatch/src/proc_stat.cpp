/*
 * Finds out whether a process, or one of its threads, still runs with memory. ReadTaskStat builds
 * the path with ProcPath, takes the text from a single successful read and passes it to
 * ParseTaskStat, and RunsWithMemory judges the parsed fields. LiveTaskOf asks about the process
 * entry first and walks the task directory only when that entry fails the test but counts more
 * than one thread. No state is kept between calls, so an answer is a snapshot that can be outdated
 * by the time it is used.
 */
#include "proc_stat.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>

namespace leakwatch {
namespace {

// "/proc/<pid>/<leaf>" or "/proc/<pid>/task/<tid>/<leaf>" into `path` (64 bytes), without
// the heap or stdio.
void ProcPath(char* path, pid_t pid, pid_t tid, const char* leaf) {
  int length = 0;
  const auto put = [&](const char* text) {
    while (*text != '\0') path[length++] = *text++;
  };
  const auto number = [&](pid_t value) {
    char digits[16];
    int n = 0;
    // Digits come out last first, so they are buffered and copied back in reverse: 407 is stored
    // as 7, 0, 4. The do-while gives 0 its one digit.
    do {
      digits[n++] = static_cast<char>('0' + value % 10);
      value /= 10;
    } while (value > 0);
    while (n > 0) path[length++] = digits[--n];
  };
  put("/proc/");
  number(pid);
  if (tid > 0) {
    put("/task/");
    number(tid);
  }
  put("/");
  put(leaf);
  path[length] = '\0';
}

}  // namespace

bool ParseTaskStat(const char* text, std::size_t size, TaskStat& out) {
  std::size_t paren = size;
  for (std::size_t i = 0; i < size; ++i) {
    if (text[i] == ')') paren = i;
  }
  // ") S ppid pgrp ..."
  if (paren == size || paren + 2 >= size) return false;
  TaskStat stat;
  stat.state = text[paren + 2];
  // Fields from the state on, counted from 3 as in proc(5): 5 pgrp, 20 num_threads,
  // 23 vsize.
  int field = 3;
  // Starts at the blank after the state letter, so the first round raises field to 4, the parent's
  // id.
  std::size_t i = paren + 3;
  bool seenVsize = false;
  while (i < size && field < 23) {
    while (i < size && text[i] == ' ') ++i;
    ++field;
    std::uint64_t value = 0;
    bool digits = false;
    bool negative = i < size && text[i] == '-';
    if (negative) ++i;
    for (; i < size && text[i] >= '0' && text[i] <= '9'; ++i) {
      value = value * 10 + static_cast<std::uint64_t>(text[i] - '0');
      digits = true;
    }
    if (!digits) return false;
    if (field == 5) stat.pgrp = static_cast<pid_t>(value);
    if (field == 20) stat.num_threads = negative ? 0 : static_cast<long>(value);
    if (field == 23) {
      stat.vsize = static_cast<unsigned long>(value);
      seenVsize = true;
    }
  }
  // A text that ends before field 23 is refused, and out keeps its old contents on every failure.
  if (!seenVsize) return false;
  out = stat;
  return true;
}

bool ReadTaskStat(pid_t pid, pid_t tid, TaskStat& out) {
  char path[64];
  ProcPath(path, pid, tid, "stat");
  travek::UniqueFd fd(open(path, O_RDONLY | O_CLOEXEC));
  if (!fd) return false;
  char text[1024];
  ssize_t size;
  while ((size = read(fd.get(), text, sizeof text)) < 0 && errno == EINTR) {
  }
  return size > 0 && ParseTaskStat(text, static_cast<std::size_t>(size), out);
}

bool RunsWithMemory(const TaskStat& stat) {
  return stat.state != 'Z' && stat.state != 'X' && stat.state != 'x' && stat.vsize > 0;
}

bool TaskRuns(pid_t pid, pid_t tid) {
  TaskStat stat;
  return ReadTaskStat(pid, tid == pid ? 0 : tid, stat) && RunsWithMemory(stat);
}

pid_t LiveTaskOf(pid_t pid) {
  if (pid <= 0) return -1;
  TaskStat process;
  if (!ReadTaskStat(pid, 0, process)) return -1;
  if (RunsWithMemory(process)) return pid;
  // The main thread has ended or the whole process is ending: another thread may go on.
  if (process.num_threads <= 1) return -1;
  char tasks[64];
  ProcPath(tasks, pid, 0, "task");
  pid_t found = -1;
  // The visitor stops the walk at the first thread that qualifies; found stays -1 when none does
  // or the directory cannot be opened.
  AnyIdEntry(tasks, [&](pid_t tid) {
    if (tid == pid || !TaskRuns(pid, tid)) return false;
    found = tid;
    return true;
  });
  return found;
}

}  // namespace leakwatch
