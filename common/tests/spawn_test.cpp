#include "common/spawn.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>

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
  int status = 0;
  ASSERT_TRUE(travek::WaitChild(pid, &status));
  EXPECT_EQ(travek::ExitCodeOf(status), 128 + SIGTERM);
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
  int status = 0;
  EXPECT_FALSE(travek::WaitChildFor(pid, &status, std::chrono::milliseconds(100)));
  kill(pid, SIGTERM);
  ASSERT_TRUE(travek::WaitChild(pid, &status));
  EXPECT_EQ(travek::ExitCodeOf(status), 128 + SIGTERM);

  // A program that cannot be started is a failed start, not a child that exits 127.
  errno = 0;
  EXPECT_EQ(travek::Spawn({.argv = {"/nonexistent/program"}, .ignoredSignals = {SIGINT}}), -1);
  EXPECT_EQ(errno, ENOENT);
  EXPECT_FALSE(travek::WaitChildFor(-1, &status, std::chrono::milliseconds(0)));  // never "any child"
  EXPECT_FALSE(travek::WaitChild(0, &status));
}

TEST(Spawn, ExitCodesStreamsAndErrors) {
  int fds[2];
  ASSERT_EQ(pipe2(fds, O_CLOEXEC), 0);
  pid_t pid = travek::Spawn({.argv = {"/bin/sh", "-c", "echo hi; exit 7"}, .stdoutFd = fds[1]});
  close(fds[1]);
  ASSERT_GT(pid, 0);
  char buf[16] = {};
  EXPECT_EQ(read(fds[0], buf, sizeof buf - 1), 3);
  close(fds[0]);
  EXPECT_STREQ(buf, "hi\n");
  int status = 0;
  ASSERT_TRUE(travek::WaitChild(pid, &status));
  EXPECT_EQ(travek::ExitCodeOf(status), 7);

  errno = 0;
  EXPECT_EQ(travek::Spawn({.argv = {"/nonexistent/program"}}), -1);
  EXPECT_EQ(errno, ENOENT);
  EXPECT_EQ(travek::Spawn({}), -1);
}

TEST(Spawn, WaitChildForTimesOutThenReaps) {
  pid_t pid = travek::Spawn({.argv = {"sleep", "30"}, .searchPath = true});
  ASSERT_GT(pid, 0);
  int status = 0;
  EXPECT_FALSE(travek::WaitChildFor(pid, &status, std::chrono::milliseconds(50)));
  kill(pid, SIGKILL);
  EXPECT_TRUE(travek::WaitChildFor(pid, &status, std::chrono::milliseconds(5000)));
  EXPECT_TRUE(WIFSIGNALED(status));
  EXPECT_FALSE(travek::WaitChild(pid, &status));  // already reaped: not our child any more
}

}  // namespace
