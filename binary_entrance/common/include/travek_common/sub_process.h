// Runs one collector process: argument vector executed directly, one password line on its
// standard input, its standard output and standard error read through epoll and split into
// lines. Every operation returns a code of ErrorCode::CommonError (400 success).
#pragma once

#include <sys/epoll.h>
#include <sys/types.h>

#include <array>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "travek_common/export.h"
#include "travek_common/host_callback.h"
#include "travek_common/message_buffer.h"

namespace TravekCommon {

class SubProcess {
 public:
  static constexpr int kMaxEvents = 5;
  // Standard-error lines kept for the result; later ones are only counted (and still checked).
  static constexpr size_t kMaxStoredStderrLines = 128;
  static constexpr size_t kMaxStoredStderrBytes = 1 << 20;

  using EventArray = std::array<epoll_event, kMaxEvents>;

  // Longest single epoll wait in milliseconds, shared by every runner of the process.
  TRAVEK_COMMON_API static int64_t epollTimeout;

  SubProcess() = default;
  ~SubProcess();
  SubProcess(SubProcess&& other) noexcept;
  SubProcess& operator=(SubProcess&& other) noexcept;
  SubProcess(const SubProcess&) = delete;
  SubProcess& operator=(const SubProcess&) = delete;

  // Starts argv[0] with the arguments (no shell, no PATH search). A child still held from
  // an earlier run is released first, and the stored lines of that run are dropped.
  int PoOpen(std::vector<std::string> argv);
  // One write to the child's standard input; 404 when it fails (also when the child has
  // gone: SIGPIPE is kept from the calling thread).
  int StdinWriteData(const char* data, int length);
  // The receive loop: ends on a status line, a batch that ends it, an error, or after
  // limit + 1 consecutive empty waits (407).
  int StartReceiveMessage(uint64_t limit);
  int StartReceiveMessage(uint64_t limit, HostCallback callback);
  int HandleEpollEvents(EventArray& events, int count);
  int HandleEpollEvents(EventArray& events, int count, HostCallback callback);
  // Interrupts (SIGINT, up to 6 times in about 5 s) and reaps the child, closes everything.
  void UnInitialize();

  int GetStdOutMessage();
  int GetStdOutMessage(HostCallback callback);
  int GetStdErrMessage();
  bool HandlerTransferMessage(const std::string& line, HostCallback callback);

  // Status lines of standard output, as compact JSON texts, in arrival order.
  const std::vector<std::string>& GetStdoutMessages() const { return mStdoutMessages; }
  // The first non-empty lines of standard error, as received.
  const std::vector<std::string>& GetStderrMessages() const { return mStderrMessages; }
  // Standard-error lines received beyond what is kept.
  uint64_t GetStderrDroppedCount() const { return mStderrDropped; }

 private:
  int InitializePipe();
  int InitializeEpoll();
  int SetPipeReadNOBlock(int fd);
  int CloseUnUsedPipe();
  int RedirectChildProcessIO();
  void ClosePipe(int (&pipe)[2]);
  int ReceiveLoop(uint64_t limit, const HostCallback* callback);
  int HandleEvents(EventArray& events, int count, const HostCallback* callback);
  int ReadStdOut(const HostCallback* callback);
  // Reads what the pipe holds and hands out the finished lines; 409 when none finished.
  int ReadStdOutLines(std::vector<std::string>& lines, uint64_t& consumed);
  void StoreStderrLine(const std::string& line);
  void TakeOver(SubProcess& other) noexcept;

  std::vector<std::string> mStdoutMessages;
  std::vector<std::string> mStderrMessages;
  std::mutex mStdinMutex;
  int mStdinPipe[2] = {-1, -1};
  int mStdoutPipe[2] = {-1, -1};
  int mStderrPipe[2] = {-1, -1};
  int mEpollFd = -1;
  MessageBuffer mStdoutBuffer;
  MessageBuffer mStderrBuffer;
  pid_t mPid = -1;
  uint64_t mStderrDropped = 0;
  uint64_t mStderrStoredBytes = 0;
};

}  // namespace TravekCommon
