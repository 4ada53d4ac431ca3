#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>
#include <tuple>
#include <vector>

#include "travek_common/sub_process.h"

namespace {

using TravekCommon::SubProcess;
using nlohmann::json;

constexpr int kOk = 400;
constexpr uint64_t kLimit = 200;  // 10 s of silence at the default wait

std::vector<std::string> Sh(const std::string& script) { return {"/bin/sh", "-c", script}; }
std::vector<std::string> Fake(const std::string& mode) { return {FAKE_COLLECTOR, mode}; }

struct Notices {
  std::vector<std::tuple<std::string, std::string, std::string>> calls;
  TravekCommon::HostCallback Callback() {
    return [this](const std::string& tag, const std::string& real, const std::string& rel) {
      calls.emplace_back(tag, real, rel);
    };
  }
};

json FirstStatus(const SubProcess& runner) {
  EXPECT_FALSE(runner.GetStdoutMessages().empty());
  return runner.GetStdoutMessages().empty() ? json() : json::parse(runner.GetStdoutMessages().front());
}

bool FdOpen(int fd) { return fcntl(fd, F_GETFD) >= 0; }

TEST(SubProcess, IdleChildHitsTheWaitLimit) {
  SubProcess runner;
  ASSERT_EQ(runner.PoOpen(Sh("exec sleep 30")), kOk);
  EXPECT_EQ(runner.StartReceiveMessage(2), 407);
}

TEST(SubProcess, MissingProgramReportsOnStandardError) {
  SubProcess runner;
  ASSERT_EQ(runner.PoOpen({"/nonexistent/collector", "-m", "{}"}), kOk);
  EXPECT_EQ(runner.StartReceiveMessage(kLimit), 411);
  EXPECT_EQ(runner.GetStderrMessages(), std::vector<std::string>{"Error: something went wrong!"});
  EXPECT_TRUE(runner.GetStdoutMessages().empty());
}

TEST(SubProcess, PasswordLineReachesTheChild) {
  SubProcess runner;
  ASSERT_EQ(runner.PoOpen(Fake("echo-stdin")), kOk);
  const std::string line = "secret\n";
  ASSERT_EQ(runner.StdinWriteData(line.data(), static_cast<int>(line.size())), kOk);
  Notices notices;
  ASSERT_EQ(runner.StartReceiveMessage(kLimit, notices.Callback()), kOk);
  EXPECT_EQ(FirstStatus(runner)["line"], "secret");
}

TEST(SubProcess, WriteToAGoneChildReturns404WithoutSigpipe) {
  SubProcess runner;
  ASSERT_EQ(runner.PoOpen(Fake("close-stdin")), kOk);
  // The status line comes after the child closed its standard input.
  ASSERT_EQ(runner.StartReceiveMessage(kLimit), kOk);
  const std::string line = "pw\n";
  EXPECT_EQ(runner.StdinWriteData(line.data(), static_cast<int>(line.size())), 404);
  sigset_t pending;
  sigemptyset(&pending);
  ASSERT_EQ(sigpending(&pending), 0);
  EXPECT_EQ(sigismember(&pending, SIGPIPE), 0);
  sigset_t mask;
  ASSERT_EQ(pthread_sigmask(SIG_SETMASK, nullptr, &mask), 0);
  EXPECT_EQ(sigismember(&mask, SIGPIPE), 0);  // the caller's mask is back
}

TEST(SubProcess, ChildThatIgnoresSigintOutlivesUnInitialize) {
  SubProcess runner;
  ASSERT_EQ(runner.PoOpen(Fake("ignore-int")), kOk);
  ASSERT_EQ(runner.StartReceiveMessage(kLimit), kOk);
  pid_t pid = FirstStatus(runner)["pid"].get<pid_t>();
  runner.UnInitialize();
  EXPECT_EQ(kill(pid, 0), 0) << "still running";
  ASSERT_EQ(kill(pid, SIGKILL), 0);
  int status = 0;
  EXPECT_EQ(waitpid(pid, &status, 0), pid) << "left unreaped by the runner";
  EXPECT_TRUE(WIFSIGNALED(status));
}

TEST(SubProcess, UnInitializeTwiceClosesNothingTwice) {
  int others[4] = {-1, -1, -1, -1};
  {
    SubProcess runner;
    runner.UnInitialize();  // never opened: nothing happens
    ASSERT_EQ(runner.PoOpen(Sh("exit 0")), kOk);
    EXPECT_EQ(runner.StartReceiveMessage(kLimit), 411);
    runner.UnInitialize();
    // New descriptors take the numbers the runner just gave back.
    ASSERT_EQ(pipe2(others, O_CLOEXEC), 0);
    ASSERT_EQ(pipe2(others + 2, O_CLOEXEC), 0);
    runner.UnInitialize();
  }  // and once more from the destructor
  for (int fd : others) {
    EXPECT_TRUE(FdOpen(fd)) << fd;
    close(fd);
  }
}

TEST(SubProcess, StatusAfterStandardErrorIsAlwaysStored) {
  SubProcess runner;
  for (int round = 0; round < 50; ++round) {
    ASSERT_EQ(runner.PoOpen(Sh("echo oops >&2; echo '{\"status\":0}'; exit 0")), kOk);
    Notices notices;
    ASSERT_EQ(runner.StartReceiveMessage(kLimit, notices.Callback()), kOk) << "round " << round;
    ASSERT_EQ(runner.GetStdoutMessages(), std::vector<std::string>{"{\"status\":0}"}) << "round " << round;
    // Let the child finish so that the next PoOpen reaps it at once.
    EXPECT_EQ(runner.StartReceiveMessage(kLimit, notices.Callback()), 411);
  }
}

// Notices are recognised in one reading of the line; the answer must be the one a full
// document gives, also for repeated members, nesting, escapes and malformed text.
TEST(SubProcess, NoticeShapes) {
  const std::string message = R"("message":{"fileRealPath":"/r/f","fileRelativePath":"f","pluginTag":"tag"})";
  struct Case {
    std::string line;
    bool notice;
  };
  const std::vector<Case> cases = {
      {R"({"type":"transferFile",)" + message + "}", true},
      {R"({"type":"transferFile",)" + message + R"(,"status":0})", true},
      {" { \"type\" : \"transfer\\u0046ile\" , " + message + " } ", true},
      {R"({"type":"x","type":"transferFile",)" + message + "}", true},
      {R"({"type":"transferFile","type":"x",)" + message + "}", false},
      {R"({"type":"transferFile",)" + message + R"(,"message":"m"})", false},
      {R"({"type":"transferFile","message":"m",)" + message + "}", true},
      {R"({"type":"transferFile","message":{"fileRealPath":"/r/f","fileRelativePath":"f","pluginTag":1}})", false},
      {R"({"type":"transferFile","message":{"fileRealPath":"/r/f","fileRelativePath":"f","pluginTag":1,"pluginTag":"t"}})", true},
      {R"({"type":"transferFile","message":{"fileRealPath":"/r/f","fileRelativePath":"f","x":{"pluginTag":"t"}}})", false},
      {R"({"type":"transferFile","x":{"message":{"fileRealPath":"/r/f","fileRelativePath":"f","pluginTag":"t"}}})", false},
      {R"({"x":{"type":"transferFile",)" + message + "}}", false},
      {R"([{"type":"transferFile",)" + message + "}]", false},
      {R"({"type":"transferFile",)" + message + "} x", false},
      {R"({"type":"transferFile",)" + message, false},
      {R"({"type":"transfer\xffFile",)" + message + "}", false},
      {"{\"type\":\"transferFile\",\"message\":{\"fileRealPath\":\"/r/\xff\",\"fileRelativePath\":\"f\",\"pluginTag\":\"t\"}}", false},
      {R"(/*c*/{"type":"transferFile",)" + message + "}", false},
      {"null", false},
  };
  for (const auto& c : cases) {
    // The reference: the whole document.
    json doc = json::parse(c.line, nullptr, false);
    bool expected = !doc.is_discarded() && doc.is_object() && doc.contains("type") && doc["type"] == "transferFile" &&
                    doc["message"].is_object() && doc["message"].contains("pluginTag") &&
                    doc["message"]["pluginTag"].is_string() && doc["message"].contains("fileRealPath") &&
                    doc["message"]["fileRealPath"].is_string() && doc["message"].contains("fileRelativePath") &&
                    doc["message"]["fileRelativePath"].is_string();
    ASSERT_EQ(expected, c.notice) << "reference disagrees with the table: " << c.line;
    SubProcess runner;
    Notices notices;
    EXPECT_EQ(runner.HandlerTransferMessage(c.line, notices.Callback()), c.notice) << c.line;
    ASSERT_EQ(notices.calls.size(), c.notice ? 1u : 0u) << c.line;
    if (c.notice) {
      EXPECT_EQ(notices.calls[0], std::make_tuple(doc["message"]["pluginTag"].get<std::string>(),
                                                  doc["message"]["fileRealPath"].get<std::string>(),
                                                  doc["message"]["fileRelativePath"].get<std::string>()))
          << c.line;
    }
  }
}

TEST(SubProcess, NoticesAreForwardedOnceAndTheStatusEndsTheLoop) {
  SubProcess runner;
  ASSERT_EQ(runner.PoOpen(Fake("split-notice")), kOk);
  Notices notices;
  ASSERT_EQ(runner.StartReceiveMessage(kLimit, notices.Callback()), kOk);
  ASSERT_EQ(notices.calls.size(), 1u);
  EXPECT_EQ(notices.calls[0], std::make_tuple(std::string("tag"), std::string("/r/f"), std::string("f")));
  EXPECT_EQ(runner.GetStdoutMessages(), std::vector<std::string>{"{\"status\":0}"});
}

TEST(SubProcess, OutputEndings) {
  const struct {
    std::vector<std::string> argv;
    bool withCallback;
    int code;
    std::vector<std::string> stored;
  } cases[] = {
      // The last line counts at the end of the stream even without its newline.
      {Sh("printf '{\"status\":0}'"), true, kOk, {"{\"status\":0}"}},
      // Other lines end the collection without a status.
      {Sh("echo hello; echo '[1,2]'; echo 42; exec sleep 30"), true, kOk, {}},
      // The stop and terminate loop keeps the status lines of its first read.
      {Fake("two-status"), false, kOk, {"{\"status\":0}", "{\"status\":2}"}},
      // Standard error hangs up first (the pause makes that batch come alone): the loop
      // stops watching it and still reads the status line.
      {Sh("exec 2>&-; sleep 0.05; echo '{\"status\":0}'; exec sleep 30"), true, kOk, {"{\"status\":0}"}},
      // A hang-up of standard output with nothing held.
      {Sh("exec 1>&-; exec sleep 30"), false, 411, {}},
      // Only empty lines before the end of the stream: nothing is left to wait for, in
      // both loops (the held newlines must not keep the loop spinning on the hang-up).
      {Sh("echo; echo; exit 0"), true, 411, {}},
      {Sh("echo; exit 0"), false, 411, {}},
  };
  for (const auto& c : cases) {
    SubProcess runner;
    ASSERT_EQ(runner.PoOpen(c.argv), kOk);
    Notices notices;
    int code = c.withCallback ? runner.StartReceiveMessage(kLimit, notices.Callback()) : runner.StartReceiveMessage(kLimit);
    EXPECT_EQ(code, c.code) << c.argv.back();
    EXPECT_EQ(runner.GetStdoutMessages(), c.stored) << c.argv.back();
    EXPECT_TRUE(notices.calls.empty());
  }
}

TEST(SubProcess, RuntimeLoadFailureWithBoundedStandardError) {
  SubProcess runner;
  ASSERT_EQ(runner.PoOpen(Fake("stderr-flood")), kOk);
  EXPECT_EQ(runner.StartReceiveMessage(kLimit), 418);
  ASSERT_EQ(runner.GetStderrMessages().size(), SubProcess::kMaxStoredStderrLines);
  EXPECT_EQ(runner.GetStderrMessages().front(), "line 0");
  EXPECT_EQ(runner.GetStderrDroppedCount(), 301 - SubProcess::kMaxStoredStderrLines);
}

TEST(SubProcess, ChildStartsClean) {
  // Host state that must not reach the collector: an ignored and a blocked signal, and a
  // descriptor without close-on-exec.
  struct sigaction ignore {};
  ignore.sa_handler = SIG_IGN;
  struct sigaction previous {};
  ASSERT_EQ(sigaction(SIGINT, &ignore, &previous), 0);
  sigset_t usr1;
  sigemptyset(&usr1);
  sigaddset(&usr1, SIGUSR1);
  ASSERT_EQ(pthread_sigmask(SIG_BLOCK, &usr1, nullptr), 0);
  int leaked = open("/dev/null", O_RDONLY);
  ASSERT_GE(leaked, 0);

  SubProcess runner;
  ASSERT_EQ(runner.PoOpen(Fake("report")), kOk);
  ASSERT_EQ(runner.StartReceiveMessage(kLimit), kOk);
  json report = FirstStatus(runner);
  EXPECT_EQ(report["sigign"], "0000000000000000");
  EXPECT_EQ(report["sigblk"], "0000000000000000");
  EXPECT_EQ(report["fds"], json::array());

  close(leaked);
  pthread_sigmask(SIG_UNBLOCK, &usr1, nullptr);
  sigaction(SIGINT, &previous, nullptr);
}

TEST(SubProcess, ReopenReleasesTheEarlierChild) {
  SubProcess runner;
  ASSERT_EQ(runner.PoOpen(Fake("ignore-int")), kOk);
  ASSERT_EQ(runner.StartReceiveMessage(kLimit), kOk);
  pid_t first = FirstStatus(runner)["pid"].get<pid_t>();
  kill(first, SIGKILL);  // so that the release reaps it at once

  ASSERT_EQ(runner.PoOpen(Sh("echo '{\"status\":5}'")), kOk);
  EXPECT_EQ(waitpid(first, nullptr, WNOHANG), -1) << "the earlier child was reaped";
  ASSERT_EQ(runner.StartReceiveMessage(kLimit), kOk);
  EXPECT_EQ(runner.GetStdoutMessages(), std::vector<std::string>{"{\"status\":5}"});
}

TEST(SubProcess, MovedRunnerOwnsTheChild) {
  SubProcess source;
  ASSERT_EQ(source.PoOpen(Sh("echo '{\"status\":0}'")), kOk);
  SubProcess target(std::move(source));
  EXPECT_EQ(target.StartReceiveMessage(kLimit), kOk);
  EXPECT_EQ(source.StartReceiveMessage(kLimit), 408);  // NOLINT: no epoll instance left
  // The source is an idle runner again and can start a child of its own.
  ASSERT_EQ(source.PoOpen(Sh("echo '{\"status\":1}'")), kOk);
  EXPECT_EQ(source.StartReceiveMessage(kLimit), kOk);
  EXPECT_EQ(source.GetStdoutMessages(), std::vector<std::string>{"{\"status\":1}"});
}

TEST(SubProcess, EmptyEventBatchKeepsWaiting) {
  SubProcess runner;
  SubProcess::EventArray events{};
  EXPECT_EQ(runner.HandleEpollEvents(events, 0), 409);
}

}  // namespace
