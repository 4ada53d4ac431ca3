#include "common/spawn.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "testing/testing.h"

namespace {

std::string StatusField(pid_t pid, const std::string& field) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind(field + ":", 0) == 0) {
      std::istringstream ss(line.substr(field.size() + 1));
      std::string value;
      ss >> value;
      return value;
    }
  }
  return "";
}

TEST(Spawn, ChildGetsCleanSignalStateEvenFromBlockedIgnoringParent) {
  sigset_t block, old;
  sigemptyset(&block);
  sigaddset(&block, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &block, &old);
  struct sigaction ign {}, oldInt{};
  ign.sa_handler = SIG_IGN;
  sigaction(SIGINT, &ign, &oldInt);

  pid_t pid = travek::Spawn({.argv = {"sleep", "30"}, .searchPath = true});
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  sigaction(SIGINT, &oldInt, nullptr);
  ASSERT_GT(pid, 0);
  // Wait until the child has exec'd sleep so /proc shows its own state.
  for (int i = 0; i < 200 && StatusField(pid, "Name") != "sleep"; ++i) usleep(5000);
  EXPECT_EQ(StatusField(pid, "SigBlk"), "0000000000000000");
  // glibc keeps its two internal signals (32, 33) ignored across posix_spawn; every
  // ordinary signal must be back at its default.
  const unsigned long long ignored = std::stoull(StatusField(pid, "SigIgn"), nullptr, 16);
  EXPECT_EQ(ignored & 0x7fffffffULL, 0u);
  kill(pid, SIGTERM);
  EXPECT_EQ(travek::WaitExit(pid), (travek::ExitStatus{.exited = false, .signal = SIGTERM}));
}

TEST(Spawn, NewSessionWithChosenSignalsIgnored) {
  // The parent's own SIGINT handler must not leak into the child as "handled".
  struct sigaction handler {}, oldInt{};
  handler.sa_handler = [](int) {};
  sigaction(SIGINT, &handler, &oldInt);
  pid_t pid = travek::Spawn(
      {.argv = {"sleep", "30"}, .searchPath = true, .newSession = true, .ignoredSignals = {SIGINT, SIGQUIT}});
  sigaction(SIGINT, &oldInt, nullptr);
  ASSERT_GT(pid, 0);
  for (int i = 0; i < 200 && StatusField(pid, "Name") != "sleep"; ++i) usleep(5000);
  const unsigned long long ignored = std::stoull(StatusField(pid, "SigIgn"), nullptr, 16);
  EXPECT_EQ(ignored & 0x7fffffffULL, (1ULL << (SIGINT - 1)) | (1ULL << (SIGQUIT - 1)));
  EXPECT_EQ(StatusField(pid, "SigBlk"), "0000000000000000");
  EXPECT_EQ(getsid(pid), pid);
  kill(pid, SIGINT);  // ignored: still running
  EXPECT_FALSE(travek::WaitExitFor(pid, std::chrono::milliseconds(100)));
  kill(pid, SIGTERM);
  EXPECT_EQ(travek::WaitExit(pid), (travek::ExitStatus{.exited = false, .signal = SIGTERM}));

  // A program that cannot be started is a failed start, not a child that exits 127.
  errno = 0;
  EXPECT_EQ(travek::Spawn({.argv = {"/nonexistent/program"}, .ignoredSignals = {SIGINT}}), -1);
  EXPECT_EQ(errno, ENOENT);
  EXPECT_FALSE(travek::WaitExitFor(-1, std::chrono::milliseconds(0)));  // never "any child"
  EXPECT_FALSE(travek::WaitExit(0));
}

TEST(Spawn, ExitCodesStreamsAndErrors) {
  std::optional<travek::Pipe> pipe = travek::OpenPipe();
  ASSERT_TRUE(pipe);
  pid_t pid = travek::Spawn({.argv = {"/bin/sh", "-c", "echo hi; exit 7"}, .out = travek::Stream::Fd(pipe->writeEnd.get())});
  pipe->writeEnd.reset();
  ASSERT_GT(pid, 0);
  std::string text;
  EXPECT_TRUE(travek::ReadAll(pipe->readEnd.get(), text));
  EXPECT_EQ(text, "hi\n");
  const std::optional<travek::ExitStatus> status = travek::WaitExit(pid);
  ASSERT_TRUE(status);
  EXPECT_EQ(status->ShellCode(), 7);

  errno = 0;
  EXPECT_EQ(travek::Spawn({.argv = {"/nonexistent/program"}}), -1);
  EXPECT_EQ(errno, ENOENT);
  EXPECT_EQ(travek::Spawn({}), -1);
  // A descriptor that failed to open is an error, never "inherit".
  errno = 0;
  EXPECT_EQ(travek::Spawn({.argv = {"/bin/true"}, .out = travek::Stream::Fd(-1)}), -1);
  EXPECT_EQ(errno, EBADF);
}

// A file that is no program (here one that begins like one and goes on as a shell script)
// is a failed start with ENOEXEC in both ways of starting, by its path or found on PATH:
// it is never run by a shell.
TEST(Spawn, FileThatIsNoProgramIsNeverRunByAShell) {
  travek::testing::TempDir dir("spawn-noexec");
  const std::filesystem::path marker = dir.path() / "ran";
  const std::filesystem::path fake = dir.path() / "fake-program";
  travek::testing::WriteFile(fake, "\x7f" "ELF\ntouch " + marker.string() + "\n", 0755);
  const char* path = getenv("PATH");
  const std::string saved = path != nullptr ? path : "";
  setenv("PATH", (dir.path().string() + ":" + saved).c_str(), 1);
  for (const bool forked : {false, true}) {
    for (const std::string& name : {fake.string(), std::string("fake-program")}) {
      SCOPED_TRACE(std::string(forked ? "fork, " : "posix_spawn, ") + name);
      travek::SpawnSpec request{.argv = {name}, .searchPath = true};
      if (forked) request.ignoredSignals = {SIGPIPE};
      errno = 0;
      const pid_t pid = travek::Spawn(request);
      EXPECT_EQ(pid, -1);
      EXPECT_EQ(errno, ENOEXEC);
      if (pid > 0) travek::WaitExit(pid);
      EXPECT_FALSE(std::filesystem::exists(marker));
    }
  }
  // Found on PATH as before: the first directory that holds it.
  const pid_t pid = travek::Spawn({.argv = {"true"}, .searchPath = true, .ignoredSignals = {SIGPIPE}});
  setenv("PATH", saved.c_str(), 1);
  ASSERT_GT(pid, 0);
  EXPECT_EQ(travek::WaitExit(pid), travek::ExitStatus{});
}

// Both ways of starting (posix_spawn, and fork for ignored signals) give the child exactly
// the three streams chosen: /dev/null where asked, and no descriptor above 2, not even one
// the caller left without close-on-exec.
TEST(Spawn, ChildHasOnlyTheChosenStreams) {
  std::optional<travek::Pipe> leaky = travek::OpenPipe(0, /*inheritable=*/true);
  ASSERT_TRUE(leaky);
  for (const bool forked : {false, true}) {
    SCOPED_TRACE(forked ? "fork" : "posix_spawn");
    std::optional<travek::Pipe> out = travek::OpenPipe();
    ASSERT_TRUE(out);
    travek::SpawnSpec request{
        .argv = {"/bin/sh", "-c", "ls /proc/self/fd; readlink /proc/self/fd/0 /proc/self/fd/2"},
        .in = travek::Stream::Null(),
        .out = travek::Stream::Fd(out->writeEnd.get()),
        .err = travek::Stream::Null()};
    if (forked) request.ignoredSignals = {SIGPIPE};
    const pid_t pid = travek::Spawn(request);
    out->writeEnd.reset();
    ASSERT_GT(pid, 0);
    std::string text;
    EXPECT_TRUE(travek::ReadAll(out->readEnd.get(), text));
    // ls itself holds one more descriptor, the directory it lists.
    EXPECT_EQ(text, "0\n1\n2\n3\n/dev/null\n/dev/null\n");
    EXPECT_EQ(travek::WaitExit(pid), travek::ExitStatus{});
  }
}

TEST(Spawn, WaitExitForTimesOutThenReaps) {
  pid_t pid = travek::Spawn({.argv = {"sleep", "30"}, .searchPath = true});
  ASSERT_GT(pid, 0);
  errno = 0;
  EXPECT_FALSE(travek::WaitExitFor(pid, std::chrono::milliseconds(50)));
  EXPECT_EQ(errno, ETIMEDOUT);
  kill(pid, SIGKILL);
  const std::optional<travek::ExitStatus> status = travek::WaitExitFor(pid, std::chrono::milliseconds(5000));
  ASSERT_TRUE(status);
  EXPECT_EQ(status->ShellCode(), 128 + SIGKILL);
  EXPECT_EQ(status->SignedCode(), -SIGKILL);
  EXPECT_FALSE(travek::WaitExit(pid));  // already reaped: not our child any more
  EXPECT_EQ(errno, ECHILD);
}

// The search order of a program name, as execvp has it; `which` of allocwatch's checkers
// and the forked start both walk it.
TEST(Spawn, SearchPathCandidatesFollowExecvp) {
  const char* path = getenv("PATH");
  const std::string saved = path != nullptr ? path : "";
  struct Case {
    const char* path;  // nullptr: PATH unset
    std::string name;
    std::vector<std::string> candidates;
  };
  const std::vector<Case> cases = {
      {"/a:/b/", "prog", {"/a/prog", "/b/prog"}},
      {":/a::", "prog", {"./prog", "/a/prog", "./prog", "./prog"}},
      {nullptr, "prog", {"/bin/prog", "/usr/bin/prog"}},
      {"/a", "sub/prog", {"sub/prog"}},
      {"/a", "", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.path != nullptr ? c.path : "(unset)") + " " + c.name);
    if (c.path != nullptr) {
      setenv("PATH", c.path, 1);
    } else {
      unsetenv("PATH");
    }
    EXPECT_EQ(travek::SearchPathCandidates(c.name), c.candidates);
  }
  setenv("PATH", saved.c_str(), 1);
}

// A stopped process takes the SIGTERM of Terminate at once: it is continued as well.
TEST(Spawn, TerminateEndsAStoppedProcess) {
  const pid_t pid = travek::Spawn({.argv = {"sleep", "30"}, .searchPath = true});
  ASSERT_GT(pid, 0);
  ASSERT_EQ(kill(pid, SIGSTOP), 0);
  int raw = 0;
  ASSERT_EQ(waitpid(pid, &raw, WUNTRACED), pid);
  ASSERT_TRUE(WIFSTOPPED(raw));
  EXPECT_TRUE(travek::Terminate(pid));
  const std::optional<travek::ExitStatus> status = travek::WaitExitFor(pid, std::chrono::milliseconds(5000));
  if (!status) {
    kill(pid, SIGKILL);
    travek::WaitExit(pid);
  }
  ASSERT_TRUE(status) << "the stopped process kept the SIGTERM pending";
  EXPECT_EQ(status->SignedCode(), -SIGTERM);
}

// A child given a parent-death signal ends when the process that started it is killed
// outright; one without keeps running. (This process adopts the orphan, so that it can
// tell how it ended.)
TEST(Spawn, ParentDeathSignalEndsTheChildOfAKilledParent) {
  ASSERT_EQ(prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
  for (const int signo : {0, SIGTERM}) {
    SCOPED_TRACE(signo);
    std::optional<travek::Pipe> report = travek::OpenPipe();
    ASSERT_TRUE(report);
    const pid_t parent = fork();
    ASSERT_GE(parent, 0);
    if (parent == 0) {
      const pid_t child = travek::Spawn({.argv = {"/bin/sleep", "30"}, .parentDeathSignal = signo});
      travek::WriteAll(report->writeEnd.get(), &child, sizeof child);
      pause();
      _exit(0);
    }
    report->writeEnd.reset();
    pid_t child = -1;
    ASSERT_EQ(read(report->readEnd.get(), &child, sizeof child), static_cast<ssize_t>(sizeof child));
    ASSERT_GT(child, 0);
    ASSERT_EQ(kill(parent, SIGKILL), 0);
    ASSERT_TRUE(travek::WaitExit(parent));
    const std::optional<travek::ExitStatus> end = travek::WaitExitFor(child, std::chrono::milliseconds(signo ? 5000 : 300));
    if (signo == 0) {
      EXPECT_FALSE(end) << "the orphan ended without a parent-death signal";
      kill(child, SIGKILL);
      travek::WaitExit(child);
    } else {
      EXPECT_EQ(end, (travek::ExitStatus{.exited = false, .signal = SIGTERM}));
    }
  }
}

// A held child has forked and set itself up, but runs its program only once released; not
// released, or released onto a program that cannot run, it ends with 127 having run nothing.
// While held, a SIGTERM ends it and no signal of the caller's is blocked or handled in it.
TEST(SpawnHeld, RunsTheProgramOnlyOnceReleased) {
  travek::testing::TempDir dir;
  const std::string mark = (dir / "ran").string();
  const travek::SpawnSpec request{.argv = {"/bin/sh", "-c", "echo ran > \"$0\"", mark},
                                  .ignoredSignals = {SIGQUIT}};
  {
    std::optional<travek::HeldChild> held = travek::SpawnHeld(request);
    ASSERT_TRUE(held);
    usleep(200000);
    EXPECT_FALSE(std::filesystem::exists(mark));
    EXPECT_EQ(StatusField(held->pid(), "State"), "S");
    EXPECT_EQ(StatusField(held->pid(), "SigBlk"), "0000000000000000");
    EXPECT_EQ(StatusField(held->pid(), "SigCgt"), "0000000000000000");
    EXPECT_EQ(std::stoull(StatusField(held->pid(), "SigIgn"), nullptr, 16), 1ULL << (SIGQUIT - 1));
    ASSERT_TRUE(held->Release()) << std::strerror(errno);
    EXPECT_EQ(travek::WaitExit(held->pid()), travek::ExitStatus{});
    EXPECT_TRUE(std::filesystem::exists(mark));
  }
  std::filesystem::remove(mark);

  pid_t dropped = -1;
  {
    std::optional<travek::HeldChild> held = travek::SpawnHeld(request);
    ASSERT_TRUE(held);
    dropped = held->pid();
  }
  EXPECT_EQ(travek::WaitExit(dropped), (travek::ExitStatus{.code = 127}));
  EXPECT_FALSE(std::filesystem::exists(mark));

  std::optional<travek::HeldChild> missing = travek::SpawnHeld({.argv = {"/nonexistent/program"}});
  ASSERT_TRUE(missing);
  errno = 0;
  EXPECT_FALSE(missing->Release());
  EXPECT_EQ(errno, ENOENT);
  EXPECT_EQ(travek::WaitExit(missing->pid()), (travek::ExitStatus{.code = 127}));

  std::optional<travek::HeldChild> stopped = travek::SpawnHeld(request);
  ASSERT_TRUE(stopped);
  ASSERT_EQ(kill(stopped->pid(), SIGTERM), 0);
  EXPECT_EQ(travek::WaitExit(stopped->pid()), (travek::ExitStatus{.exited = false, .signal = SIGTERM}));
  EXPECT_FALSE(std::filesystem::exists(mark));
}

}  // namespace
