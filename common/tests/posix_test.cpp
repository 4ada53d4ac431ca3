/*
 * Descriptor ownership, whole reads and writes, signal masks and child waiting are exercised
 * against real pipes, files, signals and forked processes. Pipes serve as both data channel and
 * starting gun: closing a write end gives the reader its end of file, and one byte lets a waiting
 * child go on. Signal handlers and masks belong to the process or thread and outlive a test, so
 * each change is undone before the next test runs.
 */
#include "common/posix.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <thread>

#include "testing/testing.h"

namespace {

TEST(UniqueFd, OwnsOneDescriptorAndClosesItOnce) {
  std::optional<travek::Pipe> pipe = travek::OpenPipe();
  ASSERT_TRUE(pipe);
  // The bare number is kept because the pipe's end forgets it on the move, and the test asks the
  // kernel about it later.
  const int fd = pipe->readEnd.get();
  EXPECT_EQ(fcntl(fd, F_GETFD) & FD_CLOEXEC, FD_CLOEXEC);
  travek::UniqueFd moved = std::move(pipe->readEnd);
  EXPECT_FALSE(pipe->readEnd);
  EXPECT_EQ(moved.get(), fd);
  {
    // Move assignment passes the descriptor on to an object that dies at the end of this block,
    // which must close it.
    travek::UniqueFd target;
    target = std::move(moved);
    EXPECT_TRUE(target);
  }
  EXPECT_EQ(fcntl(fd, F_GETFD), -1);  // closed with its last owner
  // release() gives the descriptor up without closing it, so the new owner still finds it open.
  travek::UniqueFd kept(pipe->writeEnd.release());
  EXPECT_FALSE(pipe->writeEnd);
  EXPECT_NE(fcntl(kept.get(), F_GETFD), -1);

  // The second argument leaves close-on-exec off, so a program started later inherits both ends;
  // the flags are applied as well.
  std::optional<travek::Pipe> inheritable = travek::OpenPipe(O_NONBLOCK, true);
  ASSERT_TRUE(inheritable);
  EXPECT_EQ(fcntl(inheritable->writeEnd.get(), F_GETFD) & FD_CLOEXEC, 0);
  EXPECT_EQ(fcntl(inheritable->writeEnd.get(), F_GETFL) & O_NONBLOCK, O_NONBLOCK);
}

// Does nothing, but has to exist: a caught signal interrupts a blocked write with EINTR, while an
// ignored one would not and the default action would end the process.
void OnAlarm(int) {}

// More than a pipe holds, written while signals interrupt the writer (no SA_RESTART), and
// read by a slow reader: every byte arrives once, in order.
TEST(WholeTransfers, WriteAllAndReadAllSurviveShortTransfersAndEintr) {
  std::optional<travek::Pipe> pipe = travek::OpenPipe();
  ASSERT_TRUE(pipe);
  // One mebibyte, far above the 64 KiB that a Linux pipe holds by default, so the writer has to
  // block.
  std::string data(1 << 20, '\0');
  // The second term shifts the pattern from block to block: byte 0 is 0 and byte 256 is 1. A lost
  // or repeated block of 256 bytes therefore shows in the comparison.
  for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i * 7 + i / 251);
  struct sigaction onAlarm {}, old{};
  onAlarm.sa_handler = OnAlarm;
  sigemptyset(&onAlarm.sa_mask);
  ASSERT_EQ(sigaction(SIGUSR2, &onAlarm, &old), 0);
  // Taken outside the lambda, where the calling thread is the writer; inside it would name the
  // reader.
  const pthread_t writerThread = pthread_self();
  std::string got;
  bool readOk = false;
  std::thread reader([&] {
    // Some 40 ms pass before the first read, enough for the writer to fill the pipe and be
    // interrupted while it waits.
    for (int i = 0; i < 20; ++i) {
      pthread_kill(writerThread, SIGUSR2);
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    readOk = travek::ReadAll(pipe->readEnd.get(), got);
  });
  EXPECT_TRUE(travek::WriteAll(pipe->writeEnd.get(), data));
  // Must come before the join: ReadAll returns only at end of file, which needs the write end
  // closed.
  pipe->writeEnd.reset();
  reader.join();
  // Restored only after the join, when the reader can send no more signals; under the default
  // action one would end the process.
  sigaction(SIGUSR2, &old, nullptr);
  EXPECT_TRUE(readOk);
  // Compared inside EXPECT_TRUE so that a failure does not print a megabyte of bytes.
  EXPECT_TRUE(got == data);

  // A bounded read stops with EFBIG and keeps what fit.
  std::optional<travek::Pipe> small = travek::OpenPipe();
  ASSERT_TRUE(small);
  ASSERT_TRUE(travek::WriteAll(small->writeEnd.get(), "0123456789"));
  small->writeEnd.reset();
  std::string bounded;
  errno = 0;
  EXPECT_FALSE(travek::ReadAll(small->readEnd.get(), bounded, 4));
  EXPECT_EQ(errno, EFBIG);
  EXPECT_EQ(bounded, "0123");

  // A closed reader is an error for the writer, not a hang or a silent success.
  std::optional<travek::Pipe> broken = travek::OpenPipe();
  ASSERT_TRUE(broken);
  broken->readEnd.reset();
  // The default action of SIGPIPE would end the test program. While it is blocked, the write
  // returns EPIPE instead and the signal stays pending.
  travek::ScopedSignalMask noPipeSignal({SIGPIPE});
  errno = 0;
  EXPECT_FALSE(travek::WriteAll(broken->writeEnd.get(), "x"));
  EXPECT_EQ(errno, EPIPE);
  timespec zero{0, 0};
  sigset_t pipeSet;
  sigemptyset(&pipeSet);
  sigaddset(&pipeSet, SIGPIPE);
  // Takes the pending SIGPIPE away before the mask is restored at the end of the scope, where it
  // would otherwise be delivered. The zero timeout keeps this from waiting if there is none.
  sigtimedwait(&pipeSet, nullptr, &zero);
}

// Appending keeps a file of whole lines: the tail of a line whose writer was killed goes
// first (however long it is), a file without one is appended to as it is; the cut alone
// leaves the same lines.
TEST(WholeTransfers, AppendWholeLeavesOnlyWholeLines) {
  struct Case {
    std::string before;
    std::string after;
  };
  const std::string longTail(10000, 'f');
  // In the third case the last line break comes before "cut sh", so that tail goes and "new"
  // follows b. Without any line break the whole content is a tail, and the file is left with the
  // new line alone.
  const Case cases[] = {
      {"", "new\n"},
      {"a\n", "a\nnew\n"},
      {"a\nb\ncut sh", "a\nb\nnew\n"},
      {"cut sh", "new\n"},
      {"a\n" + longTail, "a\nnew\n"},
      {"a\n" + longTail + "\n" + longTail, "a\n" + longTail + "\nnew\n"},
  };
  travek::testing::TempDir tmp;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.before.substr(0, 20));
    const std::filesystem::path file = tmp / "log";
    travek::testing::WriteFile(file, c.before, 0600);
    // Opened for reading too, since the end of the last whole line has to be found in the file.
    const travek::UniqueFd fd(open(file.c_str(), O_RDWR | O_APPEND | O_CLOEXEC));
    ASSERT_TRUE(fd);
    EXPECT_TRUE(travek::AppendWhole(fd.get(), "new\n"));
    EXPECT_TRUE(travek::testing::ReadFile(file) == c.after);
    // Only the cut, as before a rotation.
    travek::testing::WriteFile(file, c.before, 0600);
    // Works on the descriptor opened before the file was written again, so WriteFile has to
    // rewrite it in place. Adding the new line to what the cut leaves must give the same text as
    // the append.
    EXPECT_TRUE(travek::CutUnfinishedLine(fd.get()));
    EXPECT_TRUE(travek::testing::ReadFile(file) + "new\n" == c.after);
  }
  // Not a regular file: written as it comes.
  std::optional<travek::Pipe> pipe = travek::OpenPipe();
  ASSERT_TRUE(pipe);
  EXPECT_TRUE(travek::AppendWhole(pipe->writeEnd.get(), "x\n"));
  pipe->writeEnd.reset();
  std::string got;
  EXPECT_TRUE(travek::ReadAll(pipe->readEnd.get(), got));
  EXPECT_EQ(got, "x\n");
}

TEST(ScopedSignalMask, BlocksForTheScopeAndRestores) {
  sigset_t before;
  // With a null set nothing is changed and the current mask is only read.
  pthread_sigmask(SIG_SETMASK, nullptr, &before);
  ASSERT_FALSE(sigismember(&before, SIGUSR1));
  {
    travek::ScopedSignalMask blocked({SIGUSR1});
    sigset_t now;
    pthread_sigmask(SIG_SETMASK, nullptr, &now);
    EXPECT_TRUE(sigismember(&now, SIGUSR1));
    EXPECT_FALSE(sigismember(&blocked.previous(), SIGUSR1));
    {
      // The inner mask covers everything. When it ends, the outer mask must come back and not an
      // empty one: SIGTERM is free again while SIGUSR1 stays blocked.
      travek::ScopedSignalMask all = travek::ScopedSignalMask::All();
      pthread_sigmask(SIG_SETMASK, nullptr, &now);
      EXPECT_TRUE(sigismember(&now, SIGTERM));
    }
    pthread_sigmask(SIG_SETMASK, nullptr, &now);
    EXPECT_FALSE(sigismember(&now, SIGTERM));
    EXPECT_TRUE(sigismember(&now, SIGUSR1));
  }
  sigset_t after;
  pthread_sigmask(SIG_SETMASK, nullptr, &after);
  EXPECT_FALSE(sigismember(&after, SIGUSR1));
}

// Forks a child that ends by the given signal, or with the given code when the signal is 0. The
// caller has to reap it.
pid_t ForkExiting(int code, int signo) {
  const pid_t pid = fork();
  if (pid == 0) {
    if (signo != 0) {
      // Undoes any handler or ignore setting inherited through the fork, so that the signal really
      // ends the child. SIGKILL cannot be changed and needs no reset.
      signal(signo, SIG_DFL);
      raise(signo);
    }
    // Leaves without exit handlers or flushing, which would otherwise repeat the parent's buffered
    // output.
    _exit(code);
  }
  return pid;
}

TEST(ExitStatus, OneValueForEveryWayAChildEnds) {
  struct Case {
    int code;
    int signo;
    travek::ExitStatus expected;
    int shell;
    int signedCode;
  };
  // The shell form adds 128 to the signal and the signed form negates it, so SIGTERM (15) gives
  // 143 and -15. Exit code 255 stays 255 in both.
  const Case cases[] = {
      {0, 0, {.exited = true, .code = 0, .signal = 0}, 0, 0},
      {7, 0, {.exited = true, .code = 7, .signal = 0}, 7, 7},
      {255, 0, {.exited = true, .code = 255, .signal = 0}, 255, 255},
      {0, SIGTERM, {.exited = false, .code = 0, .signal = SIGTERM}, 128 + SIGTERM, -SIGTERM},
      {0, SIGKILL, {.exited = false, .code = 0, .signal = SIGKILL}, 128 + SIGKILL, -SIGKILL},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.code) + "/" + std::to_string(c.signo));
    const pid_t pid = ForkExiting(c.code, c.signo);
    ASSERT_GT(pid, 0);
    const std::optional<travek::ExitStatus> status = travek::WaitExit(pid);
    ASSERT_TRUE(status);
    EXPECT_EQ(*status, c.expected);
    EXPECT_EQ(status->ShellCode(), c.shell);
    EXPECT_EQ(status->SignedCode(), c.signedCode);
    EXPECT_EQ(status->Succeeded(), c.code == 0 && c.signo == 0);
  }
}

// The watch's descriptor wakes a caller that polls it among others, and the wait reaps.
TEST(ChildWatch, DescriptorWakesPollersAndCheckReaps) {
  std::optional<travek::Pipe> go = travek::OpenPipe();
  ASSERT_TRUE(go);
  const pid_t pid = fork();
  if (pid == 0) {
    char byte;
    // The child waits in read() until the parent sends a byte, so it is certain to be running
    // during the first checks, whatever the timing. Code 3 shows that the byte arrived.
    _exit(read(go->readEnd.get(), &byte, 1) == 1 ? 3 : 4);
  }
  ASSERT_GT(pid, 0);
  travek::ChildWatch watch(pid);
  ASSERT_GE(watch.fd(), 0);
  EXPECT_EQ(watch.Check(), travek::ChildWatch::State::kRunning);
  // When the time runs out the child is reported as still running, and the watch can be used
  // further.
  EXPECT_EQ(watch.WaitFor(std::chrono::milliseconds(20)), travek::ChildWatch::State::kRunning);
  ASSERT_TRUE(travek::WriteAll(go->writeEnd.get(), "g"));
  pollfd p{watch.fd(), POLLIN, 0};
  // The descriptor turns readable when the child ends; the five seconds only keep a failure from
  // hanging.
  EXPECT_EQ(poll(&p, 1, 5000), 1);
  EXPECT_EQ(watch.WaitFor(std::chrono::milliseconds::max()), travek::ChildWatch::State::kEnded);
  EXPECT_EQ(watch.status().ShellCode(), 3);
  EXPECT_EQ(watch.Check(), travek::ChildWatch::State::kEnded);  // stays ended, no second wait
  // A live process that is not a child gives kNotChild, and so does -1, which waitpid would read
  // as "any child".
  EXPECT_EQ(travek::ChildWatch(getpid()).Check(), travek::ChildWatch::State::kNotChild);
  EXPECT_EQ(travek::ChildWatch(-1).Check(), travek::ChildWatch::State::kNotChild);
}

}  // namespace
