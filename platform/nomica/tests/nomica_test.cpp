// The symbol library stand-in, driven through its C interface against real processes.
#include <dlfcn.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "nomica/symbol.h"
#include "testing/testing.h"

namespace travek_fixture {
// These two constants bracket known_fn, so they must stay on the lines directly before and after
// it; the tests compare reported line numbers with this range.
constexpr int kKnownFnFirstLine = __LINE__ + 1;
// Kept out of line so that the function has an address of its own to resolve. The volatile sum
// keeps the loop in the code, whatever the optimisation level. The namespace is a named one
// because a test expects the mangled name _ZN14travek_fixture8known_fnEi.
__attribute__((noinline)) int known_fn(int rounds) {
  volatile int sum = 0;
  for (int i = 0; i < rounds; ++i) sum = sum + i * 3;
  return sum;
}
constexpr int kKnownFnLastLine = __LINE__ - 1;
}  // namespace travek_fixture

namespace {

namespace fs = std::filesystem;

unsigned long KnownFnAddress() { return reinterpret_cast<unsigned long>(&travek_fixture::known_fn); }

// A null text becomes a visible marker, so a missing field fails its comparison instead of
// building a std::string from null.
std::string Text(const char* text) { return text != nullptr ? text : "<null>"; }

// A child of this test (same image, so the same addresses) that lives until released.
class Child {
 public:
  // kAlive blocks on the pipe, kZombie has ended but keeps its process entry, and kVanished is
  // already reaped when the constructor returns, so its pid names a process that is gone.
  enum class Mode { kAlive, kZombie, kVanished };

  explicit Child(Mode mode = Mode::kAlive) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe2 failed");
    pid_ = ::fork();
    // The child drops its copy of the write end first. With that copy open, its own read would
    // never see end of file and it would outlive the release.
    if (pid_ == 0) {
      ::close(fds[1]);
      char byte;
      if (mode == Mode::kAlive) {
        while (::read(fds[0], &byte, 1) > 0) {
        }
      }
      ::_exit(0);
    }
    ::close(fds[0]);
    release_ = fds[1];
    if (mode == Mode::kZombie) {
      siginfo_t info{};
      ::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOWAIT);  // ended, not reaped
    } else if (mode == Mode::kVanished) {
      Reap();
    }
  }
  ~Child() { Reap(); }
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  int pid() const { return pid_; }

 private:
  // Closing the write end comes before waitpid: it is what ends a kAlive child, and waiting first
  // would block for ever. The two guards make a second call harmless, as happens when a kVanished
  // child is destroyed.
  void Reap() {
    if (release_ >= 0) ::close(release_);
    release_ = -1;
    if (!reaped_) ::waitpid(pid_, nullptr, 0);
    reaped_ = true;
  }
  int pid_ = -1;
  int release_ = -1;
  bool reaped_ = false;
};

struct KernelSymbol {
  unsigned long addr;
  std::string name;
};

// A kernel text symbol whose address no other symbol shares and that spans at least
// 0x11 bytes, so that symbol + 0x10 lies inside it.
std::optional<KernelSymbol> PickKernelSymbol() {
  std::ifstream in("/proc/kallsyms");
  std::map<unsigned long, std::vector<std::string>> byAddress;
  std::map<unsigned long, char> typeOf;
  for (std::string line; std::getline(in, line);) {
    std::istringstream fields(line);
    std::string addr, type, name;
    if (!(fields >> addr >> type >> name)) continue;
    const unsigned long value = std::stoul(addr, nullptr, 16);
    // Keeps the upper half of the address space, where kernel text lies. This also drops the zero
    // addresses that /proc/kallsyms shows to readers without the privilege to see real ones.
    if (value < (1UL << 63)) continue;
    byAddress[value].push_back(name);
    // Module symbols carry a tab before their "[module]" field. They are marked '?' so that they
    // are not picked, yet stay in the map as neighbours that bound the symbol before them.
    typeOf[value] = line.find('\t') == std::string::npos ? type[0] : '?';
  }
  for (auto it = byAddress.begin(); it != byAddress.end(); ++it) {
    const auto next = std::next(it);
    // The last symbol has no successor to show where it ends, so it is no candidate.
    if (next == byAddress.end()) break;
    const char type = typeOf[it->first];
    // With a symbol at A, a next one at A + 0x10 is too close, because A + 0x10 would already
    // belong to it; A + 0x11 is the nearest that passes.
    if ((type == 'T' || type == 't') && it->second.size() == 1 && next->first > it->first + 0x10) {
      return KernelSymbol{it->first, it->second.front()};
    }
  }
  return std::nullopt;
}

class NomicaTest : public ::testing::Test {
 protected:
  // Runs after a failed ASSERT too, so one test's records do not carry over into the next.
  void TearDown() override { SymResolverDestroy(); }
};

TEST_F(NomicaTest, UserAddressResolvesToFunctionFileAndLine) {
  Child child;
  ASSERT_EQ(SymResolverRecordModule(child.pid()), 0) << Perror();
  // The child was forked without an exec, so known_fn lies at the same address there as in this
  // process. Five bytes past its start must give offset 5 and the start itself as codeMapAddr.
  Symbol* symbol = SymResolverMapAddr(child.pid(), KnownFnAddress() + 5);
  ASSERT_NE(symbol, nullptr);
  EXPECT_EQ(Text(symbol->symbolName), "travek_fixture::known_fn(int)");
  EXPECT_EQ(Text(symbol->mangleName), "_ZN14travek_fixture8known_fnEi");
  EXPECT_EQ(symbol->offset, 5u);
  EXPECT_EQ(symbol->codeMapAddr, KnownFnAddress());
  EXPECT_GT(symbol->codeMapEndAddr, KnownFnAddress() + 5);
  EXPECT_EQ(Text(symbol->module), fs::canonical("/proc/self/exe").string());
  EXPECT_EQ(fs::path(Text(symbol->fileName)).filename(), "nomica_test.cpp");
  EXPECT_TRUE(fs::path(Text(symbol->fileName)).is_absolute()) << Text(symbol->fileName);
  // A range, since the compiler decides which source line the instruction at offset 5 belongs to.
  EXPECT_GE(symbol->lineNum, static_cast<unsigned>(travek_fixture::kKnownFnFirstLine));
  EXPECT_LE(symbol->lineNum, static_cast<unsigned>(travek_fixture::kKnownFnLastLine));
  EXPECT_NE(Text(symbol->mntPoint), "UNKNOWN");
  // The same address gives the same record while the module data lives.
  EXPECT_EQ(SymResolverMapAddr(child.pid(), KnownFnAddress() + 5), symbol);
}

TEST_F(NomicaTest, WithoutDwarfTheSymbolResolvesButNoSourceLine) {
  Child child;
  ASSERT_EQ(SymResolverRecordModuleNoDwarf(child.pid()), 0) << Perror();
  Symbol* symbol = SymResolverMapAddr(child.pid(), KnownFnAddress() + 5);
  ASSERT_NE(symbol, nullptr);
  EXPECT_EQ(Text(symbol->symbolName), "travek_fixture::known_fn(int)");
  EXPECT_EQ(Text(symbol->fileName), "UNKNOWN");
  EXPECT_EQ(symbol->lineNum, 0u);
}

TEST_F(NomicaTest, KernelSymbolPlusOffset) {
  // The picked address has to be a real one, and the kernel hides those from unprivileged readers.
  TRAVEK_REQUIRE_ROOT();
  const std::optional<KernelSymbol> kernel = PickKernelSymbol();
  ASSERT_TRUE(kernel) << "no usable kernel text symbol in /proc/kallsyms";
  ASSERT_EQ(SymResolverRecordKernel(), 0) << Perror();
  Symbol* symbol = SymResolverMapAddr(getpid(), kernel->addr + 0x10);
  ASSERT_NE(symbol, nullptr);
  EXPECT_EQ(Text(symbol->module), "[kernel]");
  EXPECT_EQ(Text(symbol->symbolName), kernel->name);
  EXPECT_EQ(symbol->offset, 0x10u);
  EXPECT_EQ(Text(symbol->fileName), "UNKNOWN");
}

TEST_F(NomicaTest, AddressesWithoutSymbolReadUnknown) {
  Child child;
  ASSERT_EQ(SymResolverRecordModule(child.pid()), 0) << Perror();
  // 0x10 lies far below any mapped module, so nothing can claim it; the lookup must still hand
  // back a record.
  Symbol* user = SymResolverMapAddr(child.pid(), 0x10);
  ASSERT_NE(user, nullptr);
  EXPECT_EQ(Text(user->symbolName), "UNKNOWN");
  EXPECT_EQ(Text(user->module), "UNKNOWN");
  EXPECT_EQ(Text(user->fileName), "UNKNOWN");
  // Past the last kernel symbol nothing bounds an address.
  Symbol* kernel = SymResolverMapAddr(child.pid(), ~0UL);
  ASSERT_NE(kernel, nullptr);
  EXPECT_EQ(Text(kernel->module), "[kernel]");
  EXPECT_EQ(Text(kernel->symbolName), "UNKNOWN");
}

TEST_F(NomicaTest, ProcessesWithoutUserModulesGiveUnknownRecords) {
  Child zombie(Child::Mode::kZombie);
  Child vanished(Child::Mode::kVanished);
  struct Case {
    const char* what;
    int pid;
    // Expected outcome of recording. A kernel thread and a zombie still exist, so recording
    // succeeds although they have no user modules; the other cases name no process and must fail.
    bool recordFails;
  };
  const Case cases[] = {
      {"pid 0", 0, true},
      {"negative pid", -1, true},
      {"kernel thread", 2, false},
      {"zombie", zombie.pid(), false},
      {"vanished pid", vanished.pid(), true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const int recorded = SymResolverRecordModule(c.pid);
    EXPECT_EQ(recorded != 0, c.recordFails);
    // Checked before the next library call, so that the error code is still the one left by
    // recording.
    EXPECT_EQ(Perrorno() != SYM_SUCCESS, c.recordFails) << Perror();
    Symbol* symbol = SymResolverMapAddr(c.pid, KnownFnAddress());
    ASSERT_NE(symbol, nullptr);
    EXPECT_EQ(Text(symbol->symbolName), "UNKNOWN");
    EXPECT_EQ(Text(symbol->fileName), "UNKNOWN");
    // The temporary vector lives until the end of this statement, which covers the call that reads
    // its data.
    Stack* stack = StackToHash(c.pid, std::vector<unsigned long>{KnownFnAddress()}.data(), 1);
    ASSERT_NE(stack, nullptr);
    EXPECT_EQ(Text(stack->symbol->symbolName), "UNKNOWN");
    FreeModuleData(c.pid);
  }
}

TEST_F(NomicaTest, StackLinksFramesBothWaysAndIsReused) {
  Child child;
  // The first address becomes the head frame and the second its next. No record call precedes
  // this, so StackToHash has to load the module data itself.
  std::vector<unsigned long> addresses = {KnownFnAddress() + 5, 0x10};
  Stack* head = StackToHash(child.pid(), addresses.data(), static_cast<int>(addresses.size()));
  ASSERT_NE(head, nullptr);
  EXPECT_EQ(head->prev, nullptr);
  ASSERT_NE(head->next, nullptr);
  EXPECT_EQ(head->next->prev, head);
  EXPECT_EQ(head->next->next, nullptr);
  EXPECT_EQ(Text(head->symbol->symbolName), "travek_fixture::known_fn(int)");
  EXPECT_EQ(Text(head->next->symbol->symbolName), "UNKNOWN");
  EXPECT_EQ(StackToHash(child.pid(), addresses.data(), 2), head);
  EXPECT_EQ(StackToHash(child.pid(), addresses.data(), 0), nullptr);
  EXPECT_EQ(StackToHash(child.pid(), nullptr, 1), nullptr);
  // Belongs to the call just above, with the null address array.
  EXPECT_EQ(Perrorno(), SYM_ERR_INVALID_ARG);
}

TEST_F(NomicaTest, FreedModuleDataIsRecordedAgainOnDemand) {
  Child child;
  ASSERT_EQ(SymResolverRecordModule(child.pid()), 0);
  FreeModuleData(child.pid());
  // The pointer is fetched after the free; no record from before it is used here.
  Symbol* symbol = SymResolverMapAddr(child.pid(), KnownFnAddress() + 5);
  ASSERT_NE(symbol, nullptr);
  EXPECT_EQ(Text(symbol->symbolName), "travek_fixture::known_fn(int)");
  EXPECT_EQ(Perrorno(), SYM_SUCCESS);
  EXPECT_EQ(Text(Perror()), "success");
}

// A library whose debug link names a file beside it. When the process's owner puts a FIFO
// at that name, the lookup skips it instead of waiting for a writer for ever (the symbol
// still resolves, without a source line); a regular file there that belongs to the library
// gives the source line.
TEST_F(NomicaTest, DebugLinkToAFifoIsSkippedAndARegularOneIsUsed) {
  const fs::path library = DEBUGLINKED_LIBRARY;
  const std::string debugName = library.filename().string() + ".debug";
  for (const bool fifo : {true, false}) {
    SCOPED_TRACE(fifo ? "FIFO" : "regular file");
    // A fresh directory for each pass gives the library copy a new path, so the second pass does
    // not meet the first one's FIFO.
    travek::testing::TempDir dir;
    const fs::path copy = dir / library.filename().string();
    fs::copy_file(library, copy);
    if (fifo) {
      ASSERT_EQ(mkfifo((dir / debugName).c_str(), 0600), 0);
    } else {
      fs::copy_file(fs::path(library.string() + ".debug"), dir / debugName);
    }
    void* handle = dlopen(copy.c_str(), RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(handle, nullptr) << dlerror();
    // The library is loaded in this process, so the address is valid here, and the lookup below
    // names this process by its pid.
    const auto address = reinterpret_cast<unsigned long>(dlsym(handle, "debuglinked_fn"));
    ASSERT_NE(address, 0u);
    // The lookup runs in a child, so that one that blocks cannot hold the test.
    int fds[2];
    ASSERT_EQ(pipe2(fds, O_CLOEXEC), 0);
    const pid_t parent = getpid();
    const pid_t lookup = fork();
    ASSERT_GE(lookup, 0);
    if (lookup == 0) {
      close(fds[0]);
      Symbol* symbol = SymResolverMapAddr(parent, address + 4);
      const std::string answer = symbol == nullptr ? std::string("none")
                                                   : Text(symbol->symbolName) + "\n" + Text(symbol->fileName);
      // _exit ends the child without returning to the test loop or running the destructors it
      // inherited, such as that of the temporary directory.
      _exit(write(fds[1], answer.data(), answer.size()) == static_cast<ssize_t>(answer.size()) ? 0 : 1);
    }
    // Without this close the read loop would not reach end of file after the child exits.
    close(fds[1]);
    pollfd ready{fds[0], POLLIN, 0};
    // A child that dies without writing also wakes poll, through the hang-up; the answer is then
    // empty and the name check fails.
    const bool answered = poll(&ready, 1, 10000) == 1;
    std::string answer;
    char buffer[4096];
    for (ssize_t got; answered && (got = read(fds[0], buffer, sizeof buffer)) > 0;) answer.append(buffer, got);
    close(fds[0]);
    // A lookup that still blocks must be killed first, or the waitpid below would block as well.
    // The ASSERT on the answer waits until the child is reaped and the library closed.
    if (!answered) kill(lookup, SIGKILL);
    int status = 0;
    waitpid(lookup, &status, 0);
    dlclose(handle);
    ASSERT_TRUE(answered) << "the lookup still waits after 10 s";
    const std::string name = answer.substr(0, answer.find('\n'));
    // "debuglinked_fn\nUNKNOWN" splits into name and file. For "none", which has no line feed,
    // npos + 1 wraps to 0 and both parts read "none".
    const std::string file = answer.substr(answer.find('\n') + 1);
    EXPECT_EQ(name, "debuglinked_fn");
    if (fifo) {
      EXPECT_EQ(file, "UNKNOWN");
    } else {
      EXPECT_EQ(fs::path(file).filename(), "debuglinked.c") << file;
    }
  }
}

}  // namespace
