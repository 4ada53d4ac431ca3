// What /proc says about a process and its threads, read with plain system calls only (the
// signal handlers that stop a launched application's group use it too). A process counts as
// running while one of its threads runs with the process's address space: a main thread that
// called pthread_exit leaves a zombie leader behind, but the process goes on; a process whose
// address space is being torn down at its exit, or a zombie, has ended.
#pragma once

#include <fcntl.h>
#include <sys/syscall.h>
#include <sys/types.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>

#include "common/posix.h"

namespace leakwatch {

// The fields of one /proc/<pid>/stat or /proc/<pid>/task/<tid>/stat that matter here.
struct TaskStat {
  char state = 0;
  pid_t pgrp = 0;
  long num_threads = 0;
  unsigned long vsize = 0;  // 0 once the task has no address space (or is a kernel thread)
};

// Parses the text of a stat file (the command name may hold blanks and parentheses, so the
// fields are counted from the last ')'). False when the text is not one.
bool ParseTaskStat(const char* text, std::size_t size, TaskStat& out);

// Reads /proc/<pid>/stat (tid 0) or /proc/<pid>/task/<tid>/stat. False when it is gone.
bool ReadTaskStat(pid_t pid, pid_t tid, TaskStat& out);

// Whether that task runs with an address space: neither a zombie nor dead, and mapped.
bool RunsWithMemory(const TaskStat& stat);

// A thread through which the process's memory can be read: the process id itself while its
// main thread runs, else another of its threads that does; -1 when none does.
pid_t LiveTaskOf(pid_t pid);

// Whether that thread of the process still runs with its address space.
bool TaskRuns(pid_t pid, pid_t tid);

namespace detail {
struct LinuxDirent64 {
  std::uint64_t ino;
  std::int64_t off;
  unsigned short reclen;
  unsigned char type;
  char name[];
};
}  // namespace detail

// Calls visit(id) for each entry of the directory that is a process or thread id, until one
// call returns true; whether one did. Plain system calls only.
template <typename Visit>
bool AnyIdEntry(const char* directory, Visit visit) {
  travek::UniqueFd dir(open(directory, O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!dir) return false;
  alignas(8) char entries[4096];
  for (;;) {
    const long got = syscall(SYS_getdents64, dir.get(), entries, sizeof entries);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return false;
    for (long at = 0; at < got;) {
      const auto* entry = reinterpret_cast<const detail::LinuxDirent64*>(entries + at);
      at += entry->reclen;
      pid_t id = 0;
      const char* c = entry->name;
      for (; *c >= '0' && *c <= '9'; ++c) id = id * 10 + (*c - '0');
      if (*c == '\0' && id > 0 && visit(id)) return true;
    }
  }
}

}  // namespace leakwatch
