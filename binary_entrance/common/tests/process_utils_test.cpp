/*
 * Checks the process helpers in two ways. Against the running kernel, tests fork children or start
 * threads, bring them to a known state and compare the helpers' answers with it; a child's state
 * has to be awaited first, since the scheduler decides when it gets there. Against a fake machine,
 * replaced system files feed a helper, and what it returns and prints comes back as one string.
 * The tests that use the fake machine or change the user call for root.
 */
#include <signal.h>
#include <sys/stat.h>
#include <sys/sysinfo.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <climits>
#include <condition_variable>
#include <cstdlib>
#include <functional>
#include <mutex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "testing/fake_machine.h"
#include "testing/testing.h"
#include "travek_common/process_utils.h"

namespace {

namespace fs = std::filesystem;
using travek::testing::FakeMachine;
using travek::testing::ReadFile;
using travek::testing::RunInFakeMachine;
using travek::testing::TempDir;
using travek::testing::WriteFile;

// A forked child running `body`, killed and reaped when the test is done with it.
class Child {
 public:
  // The child ends with _exit, so it never returns into the test and runs none of the exit
  // handlers or buffer flushes it inherited.
  explicit Child(const std::function<void()>& body) : pid_(fork()) {
    if (pid_ == 0) {
      body();
      _exit(0);
    }
  }
  ~Child() {
    // A failed fork leaves -1 here, and kill(-1, SIGKILL) would hit every process the caller may
    // signal; after Wait the value is 0, which would hit the caller's own group.
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
  }
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  pid_t pid() const { return pid_; }
  // Reaps the child (once it ends by itself); the pid is then no longer ours.
  int Wait() {
    int status = 0;
    waitpid(pid_, &status, 0);
    pid_ = 0;
    return status;
  }

 private:
  pid_t pid_;
};

// Polls until the state letter of /proc/<pid>/stat is `letter` (the scheduler decides when).
bool WaitForState(pid_t pid, char letter) {
  for (int i = 0; i < 500; ++i) {
    std::istringstream stat(ReadFile("/proc/" + std::to_string(pid) + "/stat"));
    std::string field;
    stat >> field >> field >> field;  // pid, (comm), state; comm of these children has no blank
    if (!field.empty() && field[0] == letter) return true;
    usleep(10000);
  }
  return false;
}

[[noreturn]] void Spin() {
  // The volatile accesses keep the endless loop from being optimised away.
  volatile unsigned long turns = 0;
  for (;;) turns = turns + 1;
}

TEST(ProcessUtils, StatesOfRealProcesses) {
  struct Case {
    const char* name;
    std::function<void()> body;
    int signal;          // sent once started
    char letter;         // awaited in /proc/<pid>/stat
    bool known;          // GetPidStatus answers
    int32_t state;
    bool notRunning;
  };
  const Case cases[] = {
      {"sleeping", [] { pause(); }, 0, 'S', true, 1, true},
      {"running", Spin, 0, 'R', true, 0, false},
      {"zombie", [] {}, 0, 'Z', true, 2, true},
      {"stopped", [] { pause(); }, SIGSTOP, 'T', false, 7, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Child child(c.body);
    ASSERT_GT(child.pid(), 0);
    if (c.signal != 0) kill(child.pid(), c.signal);
    ASSERT_TRUE(WaitForState(child.pid(), c.letter));
    // None of the known states in the table is 7, so the stopped case shows that a call answering
    // false leaves the argument as it was.
    int32_t state = 7;
    EXPECT_EQ(GetPidStatus(child.pid(), state), c.known);
    EXPECT_EQ(state, c.state);
    EXPECT_EQ(PidIsNotRunning(child.pid()), c.notRunning);
    // Holds for the zombie too: it keeps its pid until it is reaped, which happens when child goes
    // out of scope.
    EXPECT_EQ(CheckProcessRunning(child.pid()), 1);
    EXPECT_TRUE(CheckIfPidExists(child.pid()));

    auto info = std::make_shared<PidInfoStruct>();
    // For the stopped child, whose state it does not know, GetPidInfo still fills in the rest: it
    // answers false, sets state 3 and writes one message.
    testing::internal::CaptureStderr();
    EXPECT_EQ(GetPidInfo(child.pid(), info), c.known);
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(info->pid, child.pid());
    EXPECT_EQ(info->state, c.known ? c.state : 3);
    EXPECT_EQ(err, c.known ? "" : "failed to get the status for pid " + std::to_string(child.pid()) + "\n");
    // A forked child keeps the test's names; a zombie has lost its executable and command line.
    EXPECT_EQ(info->comm, GetPidComm(getpid()));
    EXPECT_EQ(info->cmdlineEmpty, c.letter == 'Z');
    EXPECT_EQ(info->exe, c.letter == 'Z' ? "" : GetPidExe(getpid()));
  }
}

TEST(ProcessUtils, GoneProcessesAndNonPositivePids) {
  pid_t gone = 0;
  { Child child([] {}); gone = child.pid(); }
  // The child is reaped by now, so the pid names nothing. The helpers must leave what they are
  // given as it was, hence the marks "untouched" and 42.
  auto info = std::make_shared<PidInfoStruct>();
  info->comm = "untouched";
  EXPECT_FALSE(GetPidInfo(gone, info));
  EXPECT_EQ(info->comm, "untouched");
  EXPECT_EQ(CheckProcessRunning(gone), 0);
  EXPECT_FALSE(CheckIfPidExists(gone));
  // False for a gone process as well, so a false answer alone does not prove that the process
  // runs.
  EXPECT_FALSE(PidIsNotRunning(gone));
  testing::internal::CaptureStderr();
  EXPECT_EQ(GetPidCmdline(gone), "");
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "no such file /proc/" + std::to_string(gone) + "/cmdline\n");
  auto node = std::make_shared<PsTree>();
  node->pid = 42;
  ConstructThreadTree(gone, node);
  EXPECT_EQ(node->pid, 42);
  EXPECT_EQ(node->childCount, 0u);

  // 0 and negative pids would name process groups, the caller's own among them.
  for (int32_t pid : {0, -1, -getpgrp(), INT_MIN}) {
    EXPECT_EQ(CheckProcessRunning(pid), 0) << pid;
  }
  // Another user's process is running even though signalling it is refused.
  TRAVEK_REQUIRE_ROOT();
  // The child gives up root and then asks about process 1; it exits with 0 only if both steps
  // work, and Wait passes that on.
  Child nobody([] { _exit(setuid(65534) == 0 && CheckProcessRunning(1) == 1 ? 0 : 1); });
  const int status = nobody.Wait();
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

// Kernel threads have neither a command line nor an executable. Pid 2 is kthreadd only in the
// host's own pid namespace.
TEST(ProcessUtils, KernelThreadTwo) {
  auto info = std::make_shared<PidInfoStruct>();
  ASSERT_TRUE(GetPidInfo(2, info));
  EXPECT_EQ(info->comm, "kthreadd");
  EXPECT_TRUE(info->cmdlineEmpty);
  EXPECT_EQ(info->cmdline, "");
  EXPECT_EQ(info->exe, "");
}

// root forks a and b, a forks a1: the tree lists root, a, a1, b.
TEST(ProcessUtils, ProcessTreeOfAForkFanOutInPreOrder) {
  std::optional<travek::Pipe> ready = travek::OpenPipe();
  ASSERT_TRUE(ready);
  const int out = ready->writeEnd.get();
  auto report = [out](int role) {
    // Eight bytes, far below PIPE_BUF, so the records of the four processes never mix. The role is
    // the index into pids: 0 root, 1 a, 2 a1, 3 b.
    const int record[2] = {role, getpid()};
    travek::WriteAll(out, record, sizeof record);
  };
  Child root([&] {
    setpgid(0, 0);  // one group, so that the test can end every descendant at once
    if (fork() == 0) {
      if (fork() == 0) { report(2); pause(); _exit(0); }
      report(1);
      pause();
      _exit(0);
    }
    if (fork() == 0) { report(3); pause(); _exit(0); }
    report(0);
    pause();
  });
  // Declared after root and so destroyed before it: the group is killed while root is still
  // unreaped, when its number cannot have passed to another process.
  struct GroupKill {
    pid_t group;
    ~GroupKill() { kill(-group, SIGKILL); }
  } groupKill{root.pid()};
  // With the test's own write end closed, a read gets end of file instead of hanging if all the
  // children die early.
  ready->writeEnd.reset();
  pid_t pids[4] = {};
  for (int i = 0; i < 4; ++i) {
    int record[2] = {};
    ASSERT_EQ(read(ready->readEnd.get(), record, sizeof record), static_cast<ssize_t>(sizeof record));
    pids[record[0]] = record[1];
  }
  // a1 reports before it sleeps: its state is read once it does.
  ASSERT_TRUE(WaitForState(pids[2], 'S'));

  auto tree = std::make_shared<PsTree>();
  EXPECT_TRUE(ConstructProcessTree(root.pid(), tree));
  std::vector<int32_t> ids;
  GetSystemThread(tree, &ids);
  EXPECT_EQ(ids, (std::vector<int32_t>{pids[0], pids[1], pids[2], pids[3]}));
  EXPECT_EQ(tree->childCount, 2u);
  ASSERT_TRUE(tree->info);
  EXPECT_EQ(tree->info->pid, pids[0]);
  EXPECT_EQ(tree->children[0]->children[0]->info->state, 1);
  EXPECT_EQ(tree->children[1]->childCount, 0u);

  std::shared_ptr<PsTree> none;
  ids.clear();
  GetSystemThread(none, &ids);
  EXPECT_TRUE(ids.empty());
}

// Three threads, one of which has a child: one slot per thread, the child under its thread.
TEST(ProcessUtils, ThreadTreeOfThreeThreads) {
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<pid_t> tids;
  pid_t forked = 0;
  pid_t forker = 0;
  bool done = false;
  // Each worker holds the mutex from its entry in tids through the fork until it waits, so whoever
  // sees two entries also sees forked and forker set. Both threads stay alive until done is set,
  // as the tree can only show living ones.
  auto worker = [&](bool forks) {
    std::unique_lock lock(mutex);
    tids.push_back(gettid());
    if (forks) {
      forker = gettid();
      forked = fork();
      if (forked == 0) { pause(); _exit(0); }
    }
    changed.notify_all();
    changed.wait(lock, [&] { return done; });
  };
  std::thread a(worker, true), b(worker, false);
  {
    std::unique_lock lock(mutex);
    changed.wait(lock, [&] { return tids.size() == 2; });
  }
  auto tree = std::make_shared<PsTree>();
  ConstructThreadTree(getpid(), tree);
  {
    std::lock_guard lock(mutex);
    done = true;
  }
  changed.notify_all();
  a.join();
  b.join();
  // Threads and child are cleared away before the first ASSERT, since one that fails leaves the
  // test at once: a joinable std::thread would end the program, and the child would stay behind.
  kill(forked, SIGKILL);
  waitpid(forked, nullptr, 0);

  ASSERT_EQ(tree->childCount, 3u);
  std::set<int32_t> seen;
  for (uint64_t i = 0; i < tree->childCount; ++i) {
    const PsTree& thread = *tree->children[i];
    seen.insert(thread.pid);
    // The child hangs under the thread that called fork, not under the main thread.
    if (thread.pid == forker) {
      ASSERT_EQ(thread.childCount, 1u);
      EXPECT_EQ(thread.children[0]->pid, forked);
    }
  }
  EXPECT_EQ(seen, (std::set<int32_t>{getpid(), tids[0], tids[1]}));
}

// Runs body in a fake machine and gives what it printed; stderr is appended after "|".
std::string InFakeMachine(const FakeMachine& machine, const std::function<std::string()>& body) {
  travek::testing::RunResult result = RunInFakeMachine(machine, [&] {
    std::fputs(body().c_str(), stdout);
    return 0;
  });
  EXPECT_EQ(result.exitCode, 0) << result.err;
  return result.out + "|" + result.err;
}

TEST(ProcessUtils, ProcessorIdentificationFromTheRegisterText) {
  TRAVEK_REQUIRE_ROOT();
  const std::string missing = "Failed to open file: No such file or directory\n";
  // In 0x410fd0c0 the top byte 41 is the implementer, the digit f in bits 16 to 19 the
  // architecture and d0c in bits 4 to 15 the part. Unreadable text gives 0 for all three; a
  // missing file also prints the message once per getter, hence three times.
  const struct {
    std::optional<std::string> midr;
    std::string expected;
  } cases[] = {
      {"0x00000000410fd0c0\n", "d0c 41 f|"},
      {"410fd0c0", "d0c 41 f|"},
      {"zz\n", "0 0 0|"},
      {"0x1ffffffffffffffff\n", "0 0 0|"},  // beyond 64 bits
      {"", "0 0 0|"},
      {std::nullopt, "0 0 0|" + missing + missing + missing},
  };
  for (const auto& c : cases) {
    FakeMachine machine;
    machine.midrEl1 = c.midr;
    EXPECT_EQ(InFakeMachine(machine, [] {
                std::ostringstream out;
                out << std::hex << GetCpuPartId() << " " << GetCpuImplementerId() << " " << GetCpuArchId();
                return out.str();
              }),
              c.expected)
        << c.midr.value_or("(missing)");
  }
  EXPECT_EQ(COMMON::FILE::cpuinfo, "/sys/devices/system/cpu/cpu0/regs/identification/midr_el1");
}

TEST(ProcessUtils, KernelSettingsAndOfflineProcessors) {
  TRAVEK_REQUIRE_ROOT();
  const std::string kernel = "/proc/sys/kernel";
  // Paranoid -1 and watchdog 0 give 1, paranoid 2 and watchdog 1 give 0. An empty paranoid file
  // counts as 1, while missing files, letters or a number beyond 32 bits give 0, all without a
  // message.
  const struct {
    std::map<std::string, std::string> files;
    std::string expected;  // paranoid, watchdog
  } cases[] = {
      {{{"perf_event_paranoid", "-1\n"}, {"nmi_watchdog", "0\n"}}, "1 1|"},
      {{{"perf_event_paranoid", "2\n"}, {"nmi_watchdog", "1\n"}}, "0 0|"},
      {{}, "0 0|"},
      {{{"perf_event_paranoid", ""}, {"nmi_watchdog", "0 0\n"}}, "1 1|"},
      {{{"perf_event_paranoid", "zz\n"}, {"nmi_watchdog", "99999999999\n"}}, "0 0|"},
  };
  for (const auto& c : cases) {
    FakeMachine machine;
    machine.replacedDirs[kernel] = c.files;
    EXPECT_EQ(InFakeMachine(machine, [] {
                return std::to_string(PerfParanoidCheck()) + " " + std::to_string(PerfWatchDogCheck());
              }),
              c.expected);
  }

  const int last = get_nprocs_conf() - 1;
  ASSERT_GE(last, 1) << "needs two processors";
  std::string expected;
  // The expectation comes from the real list, so processors already offline do not upset it; only
  // the last one is taken out.
  for (int cpu : GetAvailableCpu()) {
    if (cpu != last) expected += std::to_string(cpu) + " ";
  }
  ASSERT_EQ(expected.rfind("0 ", 0), 0u);
  FakeMachine machine;
  machine.replacedDirs["/sys/devices/system/cpu/cpu" + std::to_string(last)] = {{"online", "0\n"}};
  EXPECT_EQ(InFakeMachine(machine, [] {
              std::string out;
              for (int cpu : GetAvailableCpu()) out += std::to_string(cpu) + " ";
              return out;
            }),
            expected + "|");
}

// A pid text is all the program ever sees: anything else starts nothing.
TEST(ProcessUtils, UserNameRunsPsWithThePidOnly) {
  std::string init = "1";
  EXPECT_EQ(GetUserName(init), "root\n");

  TempDir dir("procutil-ps");
  // Exists only once the script below has run, which is how the test sees that no bad text started
  // it.
  const fs::path calls = dir / "calls";
  WriteFile(dir / "ps",
            "#!/bin/sh\necho \"$# $* in=$(readlink /proc/self/fd/0)\" >> " + calls.string() +
                "\nprintf '%0200d\\nsecond\\n' 0\n",
            0755);
  // The old PATH stays behind the new directory, since the script itself needs tools such as
  // readlink; old is initialised before the constructor body changes the variable.
  struct PathOverride {
    std::string old = std::getenv("PATH");
    explicit PathOverride(const fs::path& first) { setenv("PATH", (first.string() + ":" + old).c_str(), 1); }
    ~PathOverride() { setenv("PATH", old.c_str(), 1); }
  } path(dir.path());

  for (std::string bad : {"1;id", "", " 1", "1 ", "-1", "$(id)", "1\n", "1 -e"}) {
    EXPECT_EQ(GetUserName(bad), "") << bad;
  }
  EXPECT_FALSE(fs::exists(calls));
  std::string pid = "4711";
  EXPECT_EQ(GetUserName(pid), std::string(127, '0'));  // the first line, cut at 127
  // A single line, so ps ran once, with four arguments and the pid as the last of them.
  EXPECT_EQ(ReadFile(calls), "4 -o user= -p 4711 in=/dev/null\n");
}

TEST(ProcessUtils, MachineFacts) {
  EXPECT_EQ(GetNumCpu(), get_nprocs_conf());
  // The kernel links each processor to its node; without NUMA there is no link, and libnuma
  // answers -1 or its one node 0.
  int node = -1;
  for (const auto& entry : fs::directory_iterator("/sys/devices/system/cpu/cpu0")) {
    const std::string name = entry.path().filename().string();
    if (name.rfind("node", 0) == 0) node = std::stoi(name.substr(4));
  }
  if (node >= 0) {
    EXPECT_EQ(GetCpuNode(0), node);
  } else {
    EXPECT_LE(GetCpuNode(0), 0);
  }
  const int64_t now = std::chrono::duration_cast<std::chrono::nanoseconds>(
                          std::chrono::system_clock::now().time_since_epoch()).count();
  EXPECT_LT(std::llabs(GetCurrentTime() - now), 1000000000LL);

  std::istringstream meminfo(ReadFile("/proc/meminfo"));
  std::string key;
  int64_t total = 0;
  meminfo >> key >> total;
  ASSERT_EQ(key, "MemTotal:");
  EXPECT_EQ(GetCurrentMemory("MemTotal:"), total);
  EXPECT_GT(GetCurrentMemory("MemAvailable:"), 0);
  // The colon is part of the key, so the bare name matches nothing and gives 0.
  EXPECT_EQ(GetCurrentMemory("MemTotal"), 0);

  TempDir dir("procutil-dir");
  const fs::path existing = dir / "existing";
  ASSERT_EQ(mkdir(existing.c_str(), 0700), 0);
  // An existing directory counts as success and keeps its mode 0700.
  EXPECT_TRUE(CreateDir(existing.c_str()));
  EXPECT_EQ(fs::status(existing).permissions(), fs::perms::owner_all);
  const fs::path fresh = dir / "fresh";
  // With the umask cleared, the mode CreateDir gives shows unmasked as 0775. The umask belongs to
  // the whole process, so it is put back.
  const mode_t old = umask(0);
  EXPECT_TRUE(CreateDir(fresh.c_str()));
  umask(old);
  EXPECT_EQ(static_cast<unsigned>(fs::status(fresh).permissions()), 0775u);
  EXPECT_FALSE(CreateDir((dir / "no/such").c_str()));
  EXPECT_FALSE(CreateDir(nullptr));
}

}  // namespace
