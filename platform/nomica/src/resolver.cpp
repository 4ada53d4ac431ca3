// A working symbol library: kernel addresses from /proc/kallsyms, user addresses of a live
// process through elfutils libdwfl. Used from one thread, like the library it stands in for.

#include <cxxabi.h>
#include <elfutils/libdwelf.h>
#include <elfutils/libdwfl.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <memory>
#include <new>
#include <sstream>
#include <string>
#include <unordered_map>
#include <vector>

#include "nomica/symbol.h"

static_assert(sizeof(Symbol) == 88 && sizeof(Stack) == 64 && alignof(Stack) == 64);
static_assert(sizeof(AsmCode) == 32 && sizeof(StackAsm) == 40);

namespace {

constexpr const char* kUnknown = "UNKNOWN";
constexpr const char* kKernel = "[kernel]";
// Kernel addresses live in the upper half of the address space (x86_64 and aarch64).
constexpr unsigned long kKernelHalf = 1UL << 63;

// A record with the storage of its texts; heap-allocated and never moved, so the record's
// pointers stay valid for as long as it lives.
struct OwnedSymbol {
  Symbol record{};
  std::string module = kUnknown;
  std::string symbolName = kUnknown;
  std::string mangleName = kUnknown;
  std::string fileName = kUnknown;
  std::string mntPoint = kUnknown;

  Symbol* Seal() {
    record.module = module.data();
    record.symbolName = symbolName.data();
    record.mangleName = mangleName.data();
    record.fileName = fileName.data();
    record.mntPoint = mntPoint.data();
    return &record;
  }
};

using Records = std::unordered_map<unsigned long, std::unique_ptr<OwnedSymbol>>;

struct DwflEnd {
  void operator()(Dwfl* dwfl) const { dwfl_end(dwfl); }
};

struct Process {
  std::unique_ptr<Dwfl, DwflEnd> dwfl;  // null when the process could not be read
  bool recorded = false;
  bool dwarf = true;
  std::string fileMaps;                 // file-backed lines of /proc/<pid>/maps last reported
  std::vector<std::string> mountPoints; // longest first
  Records records;
  std::map<std::vector<unsigned long>, std::unique_ptr<Stack[]>> stacks;
  // Records and stacks of an earlier module layout: handed out, so kept until freed.
  std::vector<std::unique_ptr<OwnedSymbol>> retiredRecords;
  std::vector<std::unique_ptr<Stack[]>> retiredStacks;
};

struct KernelSymbol {
  unsigned long addr;
  std::string name;
};

struct Resolver {
  bool kernelRecorded = false;
  std::vector<KernelSymbol> kernel;  // sorted by address
  Records kernelRecords;
  std::unordered_map<int, Process> processes;
  int error = SYM_SUCCESS;
  std::string errorText = "success";
  int warn = SYM_WARN_NONE;
  std::string warnText;
};

Resolver& State() {
  static Resolver resolver;
  return resolver;
}

void ClearStatus() {
  Resolver& r = State();
  r.error = SYM_SUCCESS;
  r.errorText = "success";
  r.warn = SYM_WARN_NONE;
  r.warnText.clear();
}

void SetError(int code, std::string text) {
  State().error = code;
  State().errorText = std::move(text);
}

void SetWarn(int code, std::string text) {
  State().warn = code;
  State().warnText = std::move(text);
}

std::string ErrnoText(int err) { return std::strerror(err); }

bool ReadWhole(const std::string& path, std::string& out, int& err) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    err = errno != 0 ? errno : ENOENT;
    return false;
  }
  std::ostringstream text;
  text << in.rdbuf();
  out = text.str();
  return true;
}

int RecordKernel() {
  Resolver& r = State();
  if (r.kernelRecorded) return 0;
  FILE* file = std::fopen("/proc/kallsyms", "re");
  if (file == nullptr) {
    SetError(SYM_ERR_OPEN_FILE, "/proc/kallsyms: " + ErrnoText(errno));
    return -1;
  }
  std::vector<KernelSymbol> symbols;
  bool anyAddress = false;
  char* line = nullptr;
  std::size_t capacity = 0;
  while (getline(&line, &capacity, file) > 0) {
    // "<hex address> <type> <name>[\t[<module>]]"
    char* end = nullptr;
    const unsigned long addr = std::strtoul(line, &end, 16);
    if (end == line || *end != ' ' || end[1] == '\0' || end[2] != ' ') continue;
    const char* name = end + 3;
    const std::size_t length = std::strcspn(name, " \t\n");
    if (addr != 0) anyAddress = true;
    if (addr < kKernelHalf || length == 0) continue;
    symbols.push_back({addr, std::string(name, length)});
  }
  std::free(line);
  std::fclose(file);
  std::stable_sort(symbols.begin(), symbols.end(),
                   [](const KernelSymbol& a, const KernelSymbol& b) { return a.addr < b.addr; });
  // Aliases share an address: the first listed names it.
  symbols.erase(std::unique(symbols.begin(), symbols.end(),
                            [](const KernelSymbol& a, const KernelSymbol& b) { return a.addr == b.addr; }),
                symbols.end());
  if (!anyAddress) {
    SetWarn(SYM_WARN_KERNEL_ADDR_HIDDEN, "/proc/kallsyms shows no addresses (needs privileges)");
  }
  r.kernel = std::move(symbols);
  r.kernelRecorded = true;
  return 0;
}

Symbol* MapKernel(unsigned long addr) {
  Resolver& r = State();
  if (auto found = r.kernelRecords.find(addr); found != r.kernelRecords.end()) {
    return &found->second->record;
  }
  if (!r.kernelRecorded) RecordKernel();
  auto owned = std::make_unique<OwnedSymbol>();
  owned->record.addr = addr;
  owned->module = kKernel;
  const auto above = std::upper_bound(r.kernel.begin(), r.kernel.end(), addr,
                                      [](unsigned long a, const KernelSymbol& s) { return a < s.addr; });
  // Only a symbol with a known successor bounds the address; past the last one nothing does.
  if (above != r.kernel.begin() && above != r.kernel.end()) {
    const KernelSymbol& symbol = *(above - 1);
    owned->symbolName = symbol.name;
    owned->mangleName = symbol.name;
    owned->record.offset = addr - symbol.addr;
    owned->record.codeMapAddr = symbol.addr;
    owned->record.codeMapEndAddr = above->addr;
  }
  Symbol* record = owned->Seal();
  r.kernelRecords.emplace(addr, std::move(owned));
  return record;
}

std::string FileBackedLines(const std::string& maps) {
  std::string kept;
  std::istringstream lines(maps);
  for (std::string line; std::getline(lines, line);) {
    if (line.find(" /") != std::string::npos || line.find("[vdso]") != std::string::npos) {
      kept += line;
      kept += '\n';
    }
  }
  return kept;
}

// Mount points of the process's mount table, longest first, octal escapes undone.
std::vector<std::string> MountPoints(int pid) {
  std::string text;
  int err = 0;
  std::vector<std::string> points;
  if (!ReadWhole("/proc/" + std::to_string(pid) + "/mountinfo", text, err)) return points;
  std::istringstream lines(text);
  for (std::string line; std::getline(lines, line);) {
    std::istringstream fields(line);
    std::string id, parent, device, root, point;
    if (!(fields >> id >> parent >> device >> root >> point)) continue;
    std::string plain;
    for (std::size_t i = 0; i < point.size(); ++i) {
      if (point[i] == '\\' && i + 3 < point.size()) {
        const std::string digits = point.substr(i + 1, 3);
        if (std::all_of(digits.begin(), digits.end(),
                                              [](char c) { return c >= '0' && c <= '7'; })) {
          plain += static_cast<char>(std::stoi(digits, nullptr, 8));
          i += 3;
          continue;
        }
      }
      plain += point[i];
    }
    points.push_back(std::move(plain));
  }
  std::stable_sort(points.begin(), points.end(),
                   [](const std::string& a, const std::string& b) { return a.size() > b.size(); });
  return points;
}

std::string MountPointOf(const Process& process, const std::string& path) {
  for (const std::string& point : process.mountPoints) {
    if (point == "/" || path == point ||
        (path.size() > point.size() && path.compare(0, point.size(), point) == 0 &&
         path[point.size()] == '/')) {
      return point;
    }
  }
  return kUnknown;
}

// Opens a file named by a traced process (its mapped files, their debug links) only when it
// is a regular file, and never waits on the open: the process's owner may put a FIFO or a
// device at that name, and an open that blocks holds the whole lookup for ever.
int OpenRegularFile(const std::string& path) {
  struct stat st {};
  if (stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return -1;
  const int fd = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) return -1;
  // Replaced between the two looks: still no regular file.
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    close(fd);
    return -1;
  }
  return fd;
}

std::string Hex(const unsigned char* bytes, std::size_t count) {
  static const char kDigits[] = "0123456789abcdef";
  std::string text;
  for (std::size_t i = 0; i < count; ++i) {
    text += kDigits[bytes[i] >> 4];
    text += kDigits[bytes[i] & 0xf];
  }
  return text;
}

// Whether a debuginfo candidate belongs to the module: the same build id when the module has
// one, else the CRC its debug link names (a candidate found by the file's own name, without a
// link, cannot be checked).
bool MatchesModule(int fd, const unsigned char* buildId, int buildIdLength, const char* debuglink, GElf_Word crc) {
  if (buildIdLength > 0) {
    elf_version(EV_CURRENT);
    Elf* elf = elf_begin(fd, ELF_C_READ_MMAP, nullptr);
    if (elf == nullptr) return false;
    const void* id = nullptr;
    const ssize_t length = dwelf_elf_gnu_build_id(elf, &id);
    const bool same = length == buildIdLength && std::memcmp(id, buildId, static_cast<std::size_t>(length)) == 0;
    elf_end(elf);
    return same;
  }
  if (debuglink == nullptr) return true;
  uLong sum = crc32(0L, Z_NULL, 0);
  unsigned char buffer[65536];
  for (off_t at = 0;;) {
    const ssize_t got = pread(fd, buffer, sizeof buffer, at);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return false;
    if (got == 0) break;
    sum = crc32(sum, buffer, static_cast<uInt>(got));
    at += got;
  }
  return static_cast<GElf_Word>(sum) == crc;
}

// libdwfl's standard search for a module's separate debug information, with every candidate
// opened as above: by build id under /usr/lib/debug/.build-id, then the debug link (or the
// file's name with ".debug") beside the file, in its .debug directory and under
// /usr/lib/debug.
int FindDebuginfo(Dwfl_Module* module, void** /*userdata*/, const char* /*moduleName*/, Dwarf_Addr /*base*/,
                  const char* fileName, const char* debuglink, GElf_Word crc, char** debuginfoFileName) {
  constexpr const char* kDebugRoot = "/usr/lib/debug";
  const unsigned char* buildId = nullptr;
  GElf_Addr idAddress = 0;
  const int buildIdLength = dwfl_module_build_id(module, &buildId, &idAddress);
  std::vector<std::string> candidates;
  if (buildIdLength > 1) {
    candidates.push_back(std::string(kDebugRoot) + "/.build-id/" + Hex(buildId, 1) + "/" +
                         Hex(buildId + 1, static_cast<std::size_t>(buildIdLength - 1)) + ".debug");
  }
  struct stat mainFile {};
  const bool haveMain = fileName != nullptr && stat(fileName, &mainFile) == 0;
  if (fileName != nullptr && fileName[0] == '/') {
    const std::string path = fileName;
    const std::string dir = path.substr(0, path.rfind('/'));
    const std::string link =
        debuglink != nullptr ? std::string(debuglink) : path.substr(path.rfind('/') + 1) + ".debug";
    for (const std::string& place : {dir, dir + "/.debug", std::string(kDebugRoot) + dir}) {
      candidates.push_back(place + "/" + link);
    }
  }
  for (const std::string& candidate : candidates) {
    const int fd = OpenRegularFile(candidate);
    if (fd < 0) continue;
    struct stat found {};
    const bool isMain =
        haveMain && fstat(fd, &found) == 0 && found.st_dev == mainFile.st_dev && found.st_ino == mainFile.st_ino;
    if (isMain || !MatchesModule(fd, buildId, buildIdLength, debuglink, crc)) {
      close(fd);
      continue;
    }
    *debuginfoFileName = strdup(candidate.c_str());
    return fd;
  }
  errno = ENOENT;
  return -1;
}

// A mapped file by its path (as libdwfl's process callback, but opened as above); what is
// no such path ([vdso], a deleted file) is read from the process's memory by libdwfl.
int FindElf(Dwfl_Module* module, void** userdata, const char* moduleName, Dwarf_Addr base, char** fileName,
            Elf** elf) {
  const std::string name = moduleName;
  const std::string deleted = " (deleted)";
  const bool gone = name.size() > deleted.size() && name.compare(name.size() - deleted.size(), deleted.size(), deleted) == 0;
  if (name.empty() || name[0] != '/' || gone) {
    return dwfl_linux_proc_find_elf(module, userdata, moduleName, base, fileName, elf);
  }
  const int fd = OpenRegularFile(name);
  if (fd >= 0) {
    *fileName = strdup(moduleName);
    if (*fileName == nullptr) {
      close(fd);
      return -1;
    }
  }
  return fd;
}

const Dwfl_Callbacks kCallbacks = {
    .find_elf = FindElf,
    .find_debuginfo = FindDebuginfo,
    .section_address = nullptr,
    .debuginfo_path = nullptr,
};

int RecordModule(int pid, bool dwarf) {
  Process& process = State().processes[pid];
  process.recorded = true;
  if (pid <= 0) {
    process.dwfl.reset();
    SetError(SYM_ERR_INVALID_ARG, "no user modules for process id " + std::to_string(pid));
    return -1;
  }
  std::string maps;
  int err = 0;
  if (!ReadWhole("/proc/" + std::to_string(pid) + "/maps", maps, err)) {
    process.dwfl.reset();
    SetError(SYM_ERR_NO_PROCESS, "process " + std::to_string(pid) + ": " + ErrnoText(err));
    return -1;
  }
  std::string fileMaps = FileBackedLines(maps);
  if (process.dwfl && process.dwarf == dwarf && process.fileMaps == fileMaps) return 0;

  std::unique_ptr<Dwfl, DwflEnd> dwfl(dwfl_begin(&kCallbacks));
  if (!dwfl) {
    SetError(SYM_ERR_DWFL, std::string("dwfl_begin: ") + dwfl_errmsg(-1));
    return -1;
  }
  dwfl_report_begin(dwfl.get());
  // A kernel thread or a zombie maps nothing, and libdwfl refuses to read a zombie at all:
  // such a process simply has no modules.
  const int reported = fileMaps.empty() ? 0 : dwfl_linux_proc_report(dwfl.get(), pid);
  if (reported != 0) {
    process.dwfl.reset();
    if (reported > 0) {
      SetError(SYM_ERR_NO_PROCESS, "process " + std::to_string(pid) + ": " + ErrnoText(reported));
    } else {
      SetError(SYM_ERR_DWFL, "process " + std::to_string(pid) + ": " + dwfl_errmsg(-1));
    }
    return -1;
  }
  if (dwfl_report_end(dwfl.get(), nullptr, nullptr) != 0) {
    process.dwfl.reset();
    SetError(SYM_ERR_DWFL, std::string("dwfl_report_end: ") + dwfl_errmsg(-1));
    return -1;
  }
  if (fileMaps.empty()) {
    SetWarn(SYM_WARN_NO_MODULES, "process " + std::to_string(pid) + " maps no files");
  }
  // Earlier records were handed out: they stay valid, but no longer answer lookups.
  for (auto& [addr, owned] : process.records) process.retiredRecords.push_back(std::move(owned));
  process.records.clear();
  for (auto& [key, nodes] : process.stacks) process.retiredStacks.push_back(std::move(nodes));
  process.stacks.clear();
  process.dwfl = std::move(dwfl);
  process.dwarf = dwarf;
  process.fileMaps = std::move(fileMaps);
  process.mountPoints = MountPoints(pid);
  return 0;
}

std::string Demangle(const char* name) {
  int status = 0;
  std::unique_ptr<char, decltype(&std::free)> plain(abi::__cxa_demangle(name, nullptr, nullptr, &status),
                                                    &std::free);
  return status == 0 && plain ? std::string(plain.get()) : std::string(name);
}

std::string SourcePath(Dwfl_Line* line, const char* source) {
  if (source[0] == '/') return source;
  // A relative compilation directory (prefix-mapped builds) anchors nothing.
  const char* dir = dwfl_line_comp_dir(line);
  return dir != nullptr && dir[0] == '/' ? std::string(dir) + "/" + source : std::string(source);
}

void ResolveUser(Process& process, unsigned long addr, OwnedSymbol& owned) {
  Dwfl_Module* module = process.dwfl ? dwfl_addrmodule(process.dwfl.get(), addr) : nullptr;
  if (module == nullptr) return;
  Dwarf_Addr start = 0;
  Dwarf_Addr end = 0;
  const char* name = dwfl_module_info(module, nullptr, &start, &end, nullptr, nullptr, nullptr, nullptr);
  if (name != nullptr && name[0] != '\0') owned.module = name;
  GElf_Off offset = 0;
  GElf_Sym symbol{};
  const char* symbolName = dwfl_module_addrinfo(module, addr, &offset, &symbol, nullptr, nullptr, nullptr);
  if (symbolName != nullptr && symbolName[0] != '\0') {
    owned.mangleName = symbolName;
    owned.symbolName = Demangle(symbolName);
    owned.record.offset = offset;
    owned.record.codeMapAddr = addr - offset;
    owned.record.codeMapEndAddr = addr - offset + symbol.st_size;
  } else {
    owned.record.offset = addr - start;
    owned.record.codeMapAddr = start;
    owned.record.codeMapEndAddr = end;
  }
  if (process.dwarf) {
    if (Dwfl_Line* line = dwfl_module_getsrc(module, addr)) {
      int lineNum = 0;
      if (const char* source = dwfl_lineinfo(line, nullptr, &lineNum, nullptr, nullptr, nullptr)) {
        owned.fileName = SourcePath(line, source);
        owned.record.lineNum = static_cast<unsigned int>(lineNum);
      }
    }
    if (Dwfl_Line* first = dwfl_module_getsrc(module, owned.record.codeMapAddr)) {
      int lineNum = 0;
      if (dwfl_lineinfo(first, nullptr, &lineNum, nullptr, nullptr, nullptr) != nullptr) {
        owned.record.firstLine = static_cast<unsigned int>(lineNum);
      }
    }
  }
  owned.mntPoint = MountPointOf(process, owned.module);
}

Symbol* MapAddr(int pid, unsigned long addr) {
  if (addr >= kKernelHalf) return MapKernel(addr);
  auto& processes = State().processes;
  auto found = processes.find(pid);
  if (found == processes.end() || !found->second.recorded) {
    RecordModule(pid, true);
    found = processes.find(pid);
  }
  Process& process = found->second;
  if (auto known = process.records.find(addr); known != process.records.end()) {
    return &known->second->record;
  }
  auto owned = std::make_unique<OwnedSymbol>();
  owned->record.addr = addr;
  ResolveUser(process, addr, *owned);
  Symbol* record = owned->Seal();
  process.records.emplace(addr, std::move(owned));
  return record;
}

Stack* StackOf(int pid, const unsigned long* addresses, int count) {
  std::vector<unsigned long> key(addresses, addresses + count);
  // Resolve first: recording the process may retire its earlier stacks.
  std::vector<Symbol*> symbols;
  symbols.reserve(key.size());
  for (unsigned long addr : key) symbols.push_back(MapAddr(pid, addr));
  Process& process = State().processes[pid];
  if (auto known = process.stacks.find(key); known != process.stacks.end()) return &known->second[0];
  auto nodes = std::make_unique<Stack[]>(key.size());
  for (std::size_t i = 0; i < key.size(); ++i) {
    nodes[i].symbol = symbols[i];
    nodes[i].prev = i > 0 ? &nodes[i - 1] : nullptr;
    nodes[i].next = i + 1 < key.size() ? &nodes[i + 1] : nullptr;
  }
  Stack* head = &nodes[0];
  process.stacks.emplace(std::move(key), std::move(nodes));
  return head;
}

// No exception may cross into the C caller.
template <typename F, typename R>
R Guard(F&& body, R onFailure) {
  try {
    return body();
  } catch (const std::bad_alloc&) {
    SetError(SYM_ERR_NO_MEMORY, "out of memory");
  } catch (const std::exception& e) {
    SetError(SYM_ERR_DWFL, e.what());
  }
  return onFailure;
}

}  // namespace

extern "C" {

__attribute__((visibility("default"))) int Perrorno(void) { return State().error; }

__attribute__((visibility("default"))) const char* Perror(void) { return State().errorText.c_str(); }

__attribute__((visibility("default"))) int GetWarn(void) { return State().warn; }

__attribute__((visibility("default"))) const char* GetWarnMsg(void) { return State().warnText.c_str(); }

__attribute__((visibility("default"))) int SymResolverRecordKernel(void) {
  ClearStatus();
  return Guard([] { return RecordKernel(); }, -1);
}

__attribute__((visibility("default"))) int SymResolverRecordModule(int pid) {
  ClearStatus();
  return Guard([pid] { return RecordModule(pid, true); }, -1);
}

__attribute__((visibility("default"))) int SymResolverRecordModuleNoDwarf(int pid) {
  ClearStatus();
  return Guard([pid] { return RecordModule(pid, false); }, -1);
}

__attribute__((visibility("default"))) Stack* StackToHash(int pid, unsigned long* stack, int nr) {
  ClearStatus();
  if (nr < 0 || (nr > 0 && stack == nullptr)) {
    SetError(SYM_ERR_INVALID_ARG, "StackToHash: invalid address list");
    return nullptr;
  }
  if (nr == 0) return nullptr;
  return Guard([&] { return StackOf(pid, stack, nr); }, static_cast<Stack*>(nullptr));
}

__attribute__((visibility("default"))) Symbol* SymResolverMapAddr(int pid, unsigned long addr) {
  ClearStatus();
  return Guard([&] { return MapAddr(pid, addr); }, static_cast<Symbol*>(nullptr));
}

__attribute__((visibility("default"))) void FreeModuleData(int pid) {
  ClearStatus();
  State().processes.erase(pid);
}

__attribute__((visibility("default"))) void SymResolverDestroy(void) {
  ClearStatus();
  Resolver& r = State();
  r.processes.clear();
  r.kernelRecords.clear();
  r.kernel.clear();
  r.kernelRecorded = false;
}

}  // extern "C"
