// Questions about the machine and its processes, answered afresh from /proc and /sys on
// every call: time, memory, processors and their identification, perf and NMI watchdog
// settings, one process's state and texts, and trees of a process's descendants and
// threads. Global names, exported by the collector plug-ins for the suite's other tools.
// Failures give a neutral result (0, false, an empty text); the C-linkage functions never
// let an exception out, the C++ ones pass on the "stoi" conversion errors of malformed
// kernel files.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "travek_common/export.h"

namespace COMMON::FILE {
// "/sys/devices/system/cpu/cpu0/regs/identification/midr_el1"
TRAVEK_COMMON_API extern const std::string cpuinfo;
}  // namespace COMMON::FILE

// The description of one process; a fresh one is all zero, false and empty.
struct PidInfoStruct {
  int32_t pid = 0;
  bool cmdlineEmpty = false;  // a kernel thread has no command line
  int32_t state = 0;          // 0 running, 1 sleeping, 2 zombie, 3 not determined
  std::string comm;
  std::string exe;
  std::string cmdline;        // arguments still separated by zero bytes
};

// One node of a process or thread tree. The layout is exported, so every node carries its
// whole array of 8196 child slots: about 131 KB per node, whatever its number of children.
// Dropping a tree releases it node by node without recursion, so a deep tree cannot
// exhaust the stack.
struct PsTree {
  static constexpr std::size_t kMaxChildren = 8196;

  std::shared_ptr<PidInfoStruct> info;
  int32_t pid = 0;
  uint64_t childCount = 0;
  std::shared_ptr<PsTree> children[kMaxChildren];

  PsTree() = default;
  PsTree(const PsTree&) = delete;
  PsTree& operator=(const PsTree&) = delete;
  ~PsTree() {
    std::vector<std::shared_ptr<PsTree>> pending;
    auto detach = [&pending](PsTree& node) {
      for (auto& child : node.children) {
        if (child) pending.push_back(std::move(child));
      }
    };
    detach(*this);
    while (!pending.empty()) {
      std::shared_ptr<PsTree> node = std::move(pending.back());
      pending.pop_back();
      // Only the last owner empties the node; its own destructor then finds no children.
      if (node.use_count() == 1) detach(*node);
    }
  }
};

extern "C" {
// Nanoseconds since the epoch of the system clock.
TRAVEK_COMMON_API int64_t GetCurrentTime();
// 1 unless no process has that pid (a process of another user counts); 0 for pid <= 0,
// which kill(2) would take as a process group.
TRAVEK_COMMON_API int CheckProcessRunning(int32_t pid);
// Configured processors.
TRAVEK_COMMON_API int GetNumCpu();
// MIDR_EL1 fields of processor 0; 0 when the register text is missing or malformed.
TRAVEK_COMMON_API uint64_t GetCpuPartId();
TRAVEK_COMMON_API uint64_t GetCpuImplementerId();
TRAVEK_COMMON_API uint64_t GetCpuArchId();
// NUMA node of the processor, -1 when libnuma cannot tell.
TRAVEK_COMMON_API int GetCpuNode(int32_t cpu);
// /proc/<pid> can be opened.
TRAVEK_COMMON_API bool CheckIfPidExists(int32_t pid);
// Every number of perf_event_paranoid is -1 (false when unreadable or malformed).
TRAVEK_COMMON_API bool PerfParanoidCheck();
// Every number of nmi_watchdog is 0 (false when unreadable or malformed).
TRAVEK_COMMON_API bool PerfWatchDogCheck();
// The directory exists or was created now with mode 0775 (umask applies).
TRAVEK_COMMON_API bool CreateDir(const char* path);
// The state letter is not "R"; false when the status file cannot be read.
TRAVEK_COMMON_API bool PidIsNotRunning(int32_t pid);
}

// The number after the first token equal to key ("MemTotal:", "MemAvailable:") in
// /proc/meminfo, in kibibytes; 0 when there is none.
TRAVEK_COMMON_API int64_t GetCurrentMemory(const std::string& key);
// Processor 0, then every other configured processor whose "online" file holds 1.
TRAVEK_COMMON_API std::vector<int> GetAvailableCpu();
TRAVEK_COMMON_API std::string GetPidExe(int32_t pid);
// First line (line end included, at most 127 characters) of `ps -o user= -p <pid>`; empty
// for a text that is not decimal digits, which starts nothing.
TRAVEK_COMMON_API std::string GetUserName(std::string& pid);
TRAVEK_COMMON_API std::string GetPidComm(int32_t pid);
// True with state 0, 1 or 2 for "R", "S" or "Z"; false with state untouched otherwise.
TRAVEK_COMMON_API bool GetPidStatus(int32_t pid, int32_t& state);
TRAVEK_COMMON_API std::string GetPidCmdline(int32_t pid);
// Fills an existing description; false when the process is gone (untouched) or its state
// is none of R, S, Z (filled, state 3).
TRAVEK_COMMON_API bool GetPidInfo(int32_t pid, std::shared_ptr<PidInfoStruct>& info);
// The node becomes pid with its descendants through each main thread's children file.
TRAVEK_COMMON_API bool ConstructProcessTree(int32_t pid, std::shared_ptr<PsTree>& node);
// One child per thread of pid, each a process tree; the node's own pid and info stay.
TRAVEK_COMMON_API void ConstructThreadTree(int32_t pid, std::shared_ptr<PsTree>& node);
// Appends the tree's ids in pre-order.
TRAVEK_COMMON_API void GetSystemThread(std::shared_ptr<PsTree>& node, std::vector<int32_t>* list);
