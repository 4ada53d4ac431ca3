/*
 * Answers questions about processes, memory and CPUs mostly by reading text from /proc and /sys,
 * with system calls and a spawned ps for the rest. Single-process readers fill a PidInfoStruct,
 * and the tree builders hang one on each process node they fill. Process trees grow from a work
 * list that gains the children of the node just filled; a thread tree is a set of such trees, one
 * per task entry. Nothing is cached, so processes may come and go between two reads and a result
 * is a snapshot pieced together from several moments.
 */
#include "travek_common/process_utils.h"

#include <dirent.h>
#include <numa.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/sysinfo.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <fstream>
#include <iostream>
#include <optional>
#include <utility>

#include "common/spawn.h"
#include "travek_common/file_utils.h"

namespace COMMON::FILE {
const std::string cpuinfo = "/sys/devices/system/cpu/cpu0/regs/identification/midr_el1";
}  // namespace COMMON::FILE

namespace {

// Kept apart from the exported std::string so that no other static initializer can meet it
// unconstructed.
constexpr const char* kMidrPath = "/sys/devices/system/cpu/cpu0/regs/identification/midr_el1";
constexpr const char* kMemInfo = "/proc/meminfo";
constexpr const char* kPerfParanoid = "/proc/sys/kernel/perf_event_paranoid";
constexpr const char* kNmiWatchdog = "/proc/sys/kernel/nmi_watchdog";
constexpr std::size_t kUserNameMax = 127;

std::string ProcPath(int32_t pid, const char* leaf) { return "/proc/" + std::to_string(pid) + leaf; }

// A C caller cannot catch a C++ exception, so each C-linkage function answers `fallback`
// instead of letting one through.
template <typename Result, typename Body>
Result AtCBoundary(Result fallback, Body&& body) noexcept {
  try {
    return body();
  } catch (...) {
    return fallback;
  }
}

uint64_t GetCpuMidr() {
  std::ifstream in(kMidrPath);
  if (!in) {
    const int error = errno;
    std::cerr << "Failed to open file: " << strerror(error) << "\n";
    return 0;
  }
  std::string token;
  if (!(in >> token)) {
    return 0;
  }
  return std::stoull(token, nullptr, 16);  // base 16 takes an optional "0x"
}

// Cuts one field out of the register value. With 0x410FD034, shift 4 and mask 0xFFF give part
// 0xD03, shift 24 and mask 0xFF give 0x41, and shift 16 and mask 0xF give 0xF. An unreadable or
// malformed register yields 0.
uint64_t MidrField(int shift, uint64_t mask) {
  return AtCBoundary<uint64_t>(0, [&] { return (GetCpuMidr() >> shift) & mask; });
}

// Every whitespace-separated number of the file equals `expected`; false when it does not
// open. Malformed numbers throw "stoi".
bool AllNumbersEqual(const char* path, int expected) {
  std::ifstream in(path);
  if (!in) {
    return false;
  }
  std::string token;
  while (in >> token) {
    if (std::stoi(token) != expected) {
      return false;
    }
  }
  return true;
}

// The token after "State:" in /proc/<pid>/status; empty when the file does not open or
// holds no such token.
std::string StateLetter(int32_t pid, bool& opened) {
  std::ifstream in(ProcPath(pid, "/status"));
  opened = static_cast<bool>(in);
  std::string token;
  while (in >> token) {
    if (token == "State:") {
      return (in >> token) ? token : std::string();
    }
  }
  return {};
}

// unique_ptr skips its deleter for a null pointer, so a failed opendir never reaches closedir.
struct DirCloser {
  void operator()(DIR* dir) const { closedir(dir); }
};
using UniqueDir = std::unique_ptr<DIR, DirCloser>;

bool AllDigits(const std::string& text) {
  return !text.empty() && std::all_of(text.begin(), text.end(), [](unsigned char c) { return c >= '0' && c <= '9'; });
}

// Fills one node from its process: the description and the counted child slots, without
// descending. The children still to be filled are appended to `pending`.
void FillProcessNode(int32_t pid, const std::shared_ptr<PsTree>& node,
                     std::vector<std::pair<int32_t, std::shared_ptr<PsTree>>>& pending) {
  // A fresh info object comes first because GetPidInfo writes through the pointer. If the process
  // has already gone, the node keeps this object with its initial contents.
  node->info = std::make_shared<PidInfoStruct>();
  node->pid = pid;
  (void)GetPidInfo(pid, node->info);
  node->childCount = 0;

  const std::string self = "/" + std::to_string(pid);
  std::ifstream in(TravekCommon::GetRealPath("/proc" + self + "/task" + self + "/children"));
  std::vector<std::string> tokens;
  std::string token;
  // The size test comes before the read, so no more tokens are taken than the children array has
  // slots.
  while (tokens.size() < PsTree::kMaxChildren && in >> token) {
    tokens.push_back(token);
  }
  node->childCount = tokens.size();
  // A token naming the process itself takes no slot, so the last counted slot stays empty.
  std::size_t slot = 0;
  for (const std::string& text : tokens) {
    const int32_t child = std::stoi(text);
    if (child == pid) {
      continue;
    }
    node->children[slot] = std::make_shared<PsTree>();
    pending.emplace_back(child, node->children[slot]);
    ++slot;
  }
}

}  // namespace

extern "C" {

int64_t GetCurrentTime() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

int CheckProcessRunning(int32_t pid) {
  // kill(0, 0) and kill(-n, 0) address process groups and succeed for the caller's own.
  if (pid <= 0) {
    return 0;
  }
  // Signal 0 delivers nothing and only tests for the target. Only ESRCH means it is absent; a
  // refusal such as EPERM still proves that the process exists.
  return (kill(pid, 0) == -1 && errno == ESRCH) ? 0 : 1;
}

// Counts configured CPUs, offline ones included, which is why GetAvailableCpu tests each one for
// being online.
int GetNumCpu() { return get_nprocs_conf(); }

uint64_t GetCpuPartId() { return MidrField(4, 0xFFF); }
uint64_t GetCpuImplementerId() { return MidrField(24, 0xFF); }
uint64_t GetCpuArchId() { return MidrField(16, 0xF); }

int GetCpuNode(int32_t cpu) { return numa_node_of_cpu(cpu); }

bool CheckIfPidExists(int32_t pid) {
  return AtCBoundary(false, [&] { return UniqueDir(opendir(ProcPath(pid, "").c_str())) != nullptr; });
}

bool PerfParanoidCheck() {
  return AtCBoundary(false, [] { return AllNumbersEqual(kPerfParanoid, -1); });
}

bool PerfWatchDogCheck() {
  return AtCBoundary(false, [] { return AllNumbersEqual(kNmiWatchdog, 0); });
}

bool CreateDir(const char* path) {
  if (path == nullptr) {
    return false;
  }
  // An existing directory that can be opened counts as success. Otherwise mkdir makes the last
  // path component only, so a missing parent gives false, and the umask may narrow the mode.
  if (UniqueDir(opendir(path)) != nullptr) {
    return true;
  }
  return mkdir(path, 0775) == 0;
}

bool PidIsNotRunning(int32_t pid) {
  return AtCBoundary(false, [&] {
    bool opened = false;
    const std::string letter = StateLetter(pid, opened);
    // Any letter but R counts as not running, so a sleeping process gives true. A status file that
    // does not open gives false, the same answer as for a running process.
    return opened && letter != "R";
  });
}

}  // extern "C"

int64_t GetCurrentMemory(const std::string& key) {
  std::ifstream in(kMemInfo);
  std::string token;
  while (in >> token) {
    // The whole token is compared, so the key must carry its colon: "MemTotal:" on the line
    // "MemTotal: 16384 kB" returns 16384, in the file's own unit. An unknown key returns 0.
    if (token == key) {
      int64_t value = 0;
      return (in >> value) ? value : 0;
    }
  }
  return 0;
}

std::vector<int> GetAvailableCpu() {
  // CPU 0 is listed without a test; every other CPU needs an online file that reads 1.
  std::vector<int> cpus{0};
  const int count = GetNumCpu();
  for (int cpu = 1; cpu < count; ++cpu) {
    std::ifstream in(TravekCommon::GetRealPath("/sys/devices/system/cpu/cpu" + std::to_string(cpu) + "/online"));
    std::string token;
    if (in >> token && std::stoi(token) == 1) {
      cpus.push_back(cpu);
    }
  }
  return cpus;
}

std::string GetPidExe(int32_t pid) {
  char target[4096];
  const ssize_t size = readlink(ProcPath(pid, "/exe").c_str(), target, sizeof(target) - 1);
  // readlink writes no terminating zero, so the string is built from the returned length. A failed
  // call gives an empty string.
  return size > 0 ? std::string(target, static_cast<std::size_t>(size)) : std::string();
}

std::string GetUserName(std::string& pid) {
  // Only a pid reaches the program's argument vector: no option, no second word.
  if (!AllDigits(pid)) {
    return {};
  }
  std::optional<travek::Pipe> pipe = travek::OpenPipe();
  if (!pipe) {
    return {};
  }
  travek::SpawnSpec spec;
  spec.argv = {"ps", "-o", "user=", "-p", pid};
  spec.searchPath = true;
  spec.in = travek::Stream::Null();
  spec.out = travek::Stream::Fd(pipe->writeEnd.get());
  const pid_t child = travek::Spawn(spec);
  // The parent must drop its own write end before reading, or ReadAll would never see the end of
  // the stream. Waiting for the child comes after the read, since a child blocked on a full pipe
  // could not exit.
  pipe->writeEnd.reset();
  if (child < 0) {
    return {};
  }
  std::string output;
  (void)travek::ReadAll(pipe->readEnd.get(), output);
  (void)travek::WaitExit(child);
  const std::size_t lineEnd = output.find('\n');
  // The newline stays in the result when there is one: "root\n" yields five characters. The cap of
  // kUserNameMax applies after that.
  const std::size_t length = lineEnd == std::string::npos ? output.size() : lineEnd + 1;
  return output.substr(0, std::min(length, kUserNameMax));
}

std::string GetPidComm(int32_t pid) {
  std::ifstream in(TravekCommon::GetRealPath(ProcPath(pid, "/comm")));
  std::string line;
  std::getline(in, line);
  return line;
}

bool GetPidStatus(int32_t pid, int32_t& state) {
  bool opened = false;
  const std::string letter = StateLetter(pid, opened);
  static constexpr std::pair<const char*, int32_t> kStates[] = {{"R", 0}, {"S", 1}, {"Z", 2}};
  for (const auto& [name, number] : kStates) {
    if (letter == name) {
      state = number;
      return true;
    }
  }
  // For any other letter, or none, the caller's state is left untouched; GetPidInfo relies on this
  // for its preset 3.
  return false;
}

std::string GetPidCmdline(int32_t pid) {
  const std::string path = ProcPath(pid, "/cmdline");
  std::ifstream in(TravekCommon::GetRealPath(path));
  if (!in) {
    std::cerr << "no such file " << path << "\n";
    return {};
  }
  std::string line;
  // The kernel separates arguments with zero bytes, and getline stops only at a newline, so the
  // returned string keeps those zeros inside it.
  std::getline(in, line);
  return line;
}

bool GetPidInfo(int32_t pid, std::shared_ptr<PidInfoStruct>& info) {
  if (!CheckIfPidExists(pid)) {
    return false;
  }
  info->pid = pid;
  info->cmdline = GetPidCmdline(pid);
  info->cmdlineEmpty = info->cmdline.empty();
  info->comm = GetPidComm(pid);
  info->exe = GetPidExe(pid);
  info->state = 3;
  if (GetPidStatus(pid, info->state)) {
    return true;
  }
  std::cerr << "failed to get the status for pid " << pid << "\n";
  return false;
}

bool ConstructProcessTree(int32_t pid, std::shared_ptr<PsTree>& node) {
  // A work list instead of recursion: the depth of a process chain is not ours to bound.
  std::vector<std::pair<int32_t, std::shared_ptr<PsTree>>> pending{{pid, node}};
  while (!pending.empty()) {
    // The entry is moved out before the call because FillProcessNode appends to the same vector,
    // which may reallocate. The last child is filled first, but the slots were already assigned in
    // file order.
    auto [next, current] = std::move(pending.back());
    pending.pop_back();
    FillProcessNode(next, current, pending);
  }
  return true;
}

void ConstructThreadTree(int32_t pid, std::shared_ptr<PsTree>& node) {
  UniqueDir dir(opendir(ProcPath(pid, "/task/").c_str()));
  if (!dir) {
    return;
  }
  std::size_t slot = 0;
  while (slot < PsTree::kMaxChildren) {
    const dirent* entry = readdir(dir.get());
    if (entry == nullptr) {
      break;
    }
    const std::string name = entry->d_name;
    // Skips "." and "..", so that stoi below sees digits only.
    if (!AllDigits(name)) {
      continue;
    }
    node->children[slot] = std::make_shared<PsTree>();
    ConstructProcessTree(std::stoi(name), node->children[slot]);
    ++slot;
  }
  // Set only after the loop, so it equals the number of filled slots. The node's own pid and info
  // are left to the caller.
  node->childCount = slot;
}

void GetSystemThread(std::shared_ptr<PsTree>& node, std::vector<int32_t>* list) {
  // Pre-order with an explicit stack: children pushed last to first come off first to last.
  std::vector<const PsTree*> stack;
  if (node) {
    stack.push_back(node.get());
  }
  while (!stack.empty()) {
    const PsTree* current = stack.back();
    stack.pop_back();
    list->push_back(current->pid);
    // The count is capped at the array size, and the null test below skips counted slots that were
    // never filled. For a root 1 with children 2 and 3, where 2 has child 4, the list becomes 1,
    // 2, 4, 3.
    const std::size_t used = std::min<uint64_t>(current->childCount, PsTree::kMaxChildren);
    for (std::size_t i = used; i > 0; --i) {
      if (current->children[i - 1]) {
        stack.push_back(current->children[i - 1].get());
      }
    }
  }
}
