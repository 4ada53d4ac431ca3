#include "travek_common/sub_process.h"

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <climits>
#include <utility>

#include "bounds/bounds_checked.h"
#include "travek_common/error_code.h"
#include "travek_common/json_nesting.h"
#include "travek_common/plugin_utils.h"

namespace TravekCommon {

namespace CE = ErrorCode::CommonError;

int64_t SubProcess::epollTimeout = 50;

namespace {

constexpr char kExecFailed[] = "Error: something went wrong!\n";

// What one standard-output line is, found in a single pass of the JSON reader without
// building the document. The reader is the same one the document parse uses, so the same
// lines are accepted; a repeated member counts with its last value, as in the document.
class LineShape {
 public:
  using json = nlohmann::json;

  // False when the line is not JSON.
  bool Read(const std::string& line) {
    return json::sax_parse(line.begin(), line.end(), this, json::input_format_t::json, true, false);
  }
  bool IsNotice() const {
    return mRootIsObject && mTypeIsTransferFile && mMessageIsObject && mRealPath.set && mRelativePath.set && mPluginTag.set;
  }
  bool HasNumericStatus() const { return mRootIsObject && mStatusIsNumber; }
  const std::string& PluginTag() const { return mPluginTag.text; }
  const std::string& RealPath() const { return mRealPath.text; }
  const std::string& RelativePath() const { return mRelativePath.text; }

  // The reader's events.
  bool null() { return Value(Kind::kOther, nullptr); }
  bool boolean(bool) { return Value(Kind::kOther, nullptr); }
  bool number_integer(json::number_integer_t) { return Value(Kind::kNumber, nullptr); }
  bool number_unsigned(json::number_unsigned_t) { return Value(Kind::kNumber, nullptr); }
  bool number_float(json::number_float_t, const json::string_t&) { return Value(Kind::kNumber, nullptr); }
  bool string(json::string_t& text) { return Value(Kind::kString, &text); }
  bool binary(json::binary_t&) { return Value(Kind::kOther, nullptr); }
  // A line nested deeper than kMaxJsonNesting counts as not JSON: a status line is copied
  // and written as a document, which recurses once per level and could exhaust the stack.
  bool start_object(std::size_t) {
    Value(Kind::kObject, nullptr);
    return ++mDepth <= kMaxJsonNesting;
  }
  bool end_object() {
    if (--mDepth == 1) {
      mInMessage = false;
    }
    return true;
  }
  bool start_array(std::size_t) {
    Value(Kind::kOther, nullptr);
    return ++mDepth <= kMaxJsonNesting;
  }
  bool end_array() {
    --mDepth;
    return true;
  }
  bool key(json::string_t& name) {
    if (mDepth == 1) {
      mTop = name == "type" ? Top::kType : name == "message" ? Top::kMessage : name == "status" ? Top::kStatus : Top::kOther;
    } else if (mDepth == 2 && mInMessage) {
      mMember = name == "fileRealPath"       ? &mRealPath
                : name == "fileRelativePath" ? &mRelativePath
                : name == "pluginTag"        ? &mPluginTag
                                             : nullptr;
    }
    return true;
  }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) { return false; }

 private:
  enum class Kind { kNumber, kString, kObject, kOther };
  enum class Top { kType, kMessage, kStatus, kOther };
  struct Member {
    bool set = false;
    std::string text;
  };

  // A value at the top level of the line's object, or inside its "message" object.
  bool Value(Kind kind, json::string_t* text) {
    if (mDepth == 0) {
      mRootIsObject = kind == Kind::kObject;
    } else if (mDepth == 1 && mRootIsObject) {
      switch (mTop) {
        case Top::kType:
          mTypeIsTransferFile = kind == Kind::kString && *text == "transferFile";
          break;
        case Top::kStatus:
          mStatusIsNumber = kind == Kind::kNumber;
          break;
        case Top::kMessage:
          // A later "message" replaces an earlier one whole.
          mMessageIsObject = kind == Kind::kObject;
          mInMessage = mMessageIsObject;
          mRealPath.set = mRelativePath.set = mPluginTag.set = false;
          break;
        case Top::kOther:
          break;
      }
    } else if (mDepth == 2 && mInMessage && mMember != nullptr) {
      mMember->set = kind == Kind::kString;
      if (mMember->set) {
        mMember->text = std::move(*text);
      }
    }
    return true;
  }

  std::size_t mDepth = 0;
  Top mTop = Top::kOther;
  Member* mMember = nullptr;
  bool mRootIsObject = false;
  bool mInMessage = false;
  bool mTypeIsTransferFile = false;
  bool mMessageIsObject = false;
  bool mStatusIsNumber = false;
  Member mRealPath;
  Member mRelativePath;
  Member mPluginTag;
};

// Stores the compact text of a status line; false when the line is none after all.
bool StoreStatusLine(const std::string& line, std::vector<std::string>& messages) {
  nlohmann::json value;
  if (MessageBuffer::CheckMessage(line, value) != CE::Success) {
    return false;
  }
  messages.push_back(value.dump());
  return true;
}
constexpr int kInterruptChecks = 6;

// Moves a new pipe end off the standard descriptors, so that the child's dup2 onto 0, 1
// and 2 can neither clobber another end nor keep a close-on-exec flag.
bool MoveAboveStandardFds(int& fd) {
  if (fd > STDERR_FILENO) {
    return true;
  }
  int moved = fcntl(fd, F_DUPFD_CLOEXEC, STDERR_FILENO + 1);
  if (moved < 0) {
    return false;
  }
  close(fd);
  fd = moved;
  return true;
}

void CloseFd(int& fd) {
  if (fd >= 0) {
    close(fd);
    fd = -1;
  }
}

int WaitTimeout() {
  int64_t timeout = SubProcess::epollTimeout;
  if (timeout < 0) {
    return 0;
  }
  return timeout > INT_MAX ? INT_MAX : static_cast<int>(timeout);
}

}  // namespace

SubProcess::~SubProcess() { UnInitialize(); }

SubProcess::SubProcess(SubProcess&& other) noexcept { TakeOver(other); }

SubProcess& SubProcess::operator=(SubProcess&& other) noexcept {
  if (this != &other) {
    UnInitialize();
    TakeOver(other);
  }
  return *this;
}

void SubProcess::TakeOver(SubProcess& other) noexcept {
  mStdoutMessages = std::move(other.mStdoutMessages);
  mStderrMessages = std::move(other.mStderrMessages);
  other.mStdoutMessages.clear();
  other.mStderrMessages.clear();
  for (int i = 0; i < 2; ++i) {
    mStdinPipe[i] = std::exchange(other.mStdinPipe[i], -1);
    mStdoutPipe[i] = std::exchange(other.mStdoutPipe[i], -1);
    mStderrPipe[i] = std::exchange(other.mStderrPipe[i], -1);
  }
  mEpollFd = std::exchange(other.mEpollFd, -1);
  mPid = std::exchange(other.mPid, -1);
  // The source keeps working buffers (ours), so it stays a usable idle runner.
  std::swap(mStdoutBuffer, other.mStdoutBuffer);
  std::swap(mStderrBuffer, other.mStderrBuffer);
  mStderrDropped = std::exchange(other.mStderrDropped, 0);
  mStderrStoredBytes = std::exchange(other.mStderrStoredBytes, 0);
}

int SubProcess::PoOpen(std::vector<std::string> argv) {
  // One child per runner: an earlier one is released, and its lines with it.
  UnInitialize();
  mStdoutMessages.clear();
  mStderrMessages.clear();
  mStderrDropped = 0;
  mStderrStoredBytes = 0;
  int rc = mStdoutBuffer.BufferClear();
  if (rc == CE::Success) {
    rc = mStderrBuffer.BufferClear();
  }
  if (rc != CE::Success) {
    return rc;
  }
  rc = InitializePipe();
  if (rc == CE::Success) {
    rc = InitializeEpoll();
  }
  if (rc != CE::Success) {
    UnInitialize();
    return rc;
  }

  // Everything the child needs is built before the fork: it only calls async-signal-safe
  // functions.
  std::vector<char*> args;
  args.reserve(argv.size() + 1);
  for (auto& arg : argv) {
    args.push_back(arg.data());
  }
  args.push_back(nullptr);
  const char* program = argv.empty() ? "" : argv[0].c_str();
  struct sigaction defaultAction {};
  defaultAction.sa_handler = SIG_DFL;
  sigemptyset(&defaultAction.sa_mask);
  sigset_t emptyMask;
  sigemptyset(&emptyMask);
  sigset_t allSignals;
  sigfillset(&allSignals);
  sigset_t callerMask;
  // No host handler may run in the child before its dispositions are reset.
  pthread_sigmask(SIG_BLOCK, &allSignals, &callerMask);

  // The programs start children through common/spawn.h; the runner forks itself because
  // its steps and codes are the collector object's interface. The child state is the same.
  pid_t pid = fork();
  if (pid == 0) {
    RedirectChildProcessIO();
    // Descriptors the host opened without close-on-exec stay out of the collector.
    close_range(STDERR_FILENO + 1, ~0U, CLOSE_RANGE_CLOEXEC);
    for (int sig = 1; sig < NSIG; ++sig) {
      sigaction(sig, &defaultAction, nullptr);
    }
    sigprocmask(SIG_SETMASK, &emptyMask, nullptr);
    execv(program, args.data());
    ssize_t ignored = write(STDERR_FILENO, kExecFailed, sizeof(kExecFailed) - 1);
    (void)ignored;
    _exit(1);
  }
  pthread_sigmask(SIG_SETMASK, &callerMask, nullptr);
  if (pid < 0) {
    UnInitialize();
    return CE::ForkNewProcessFailedError;
  }
  mPid = pid;
  rc = SetPipeReadNOBlock(mStdoutPipe[0]);
  if (rc == CE::Success) {
    rc = SetPipeReadNOBlock(mStderrPipe[0]);
  }
  if (rc != CE::Success) {
    UnInitialize();
    return rc;
  }
  (void)CloseUnUsedPipe();  // a failed close leaves nothing to undo
  return CE::Success;
}

int SubProcess::InitializePipe() {
  for (int* fds : {mStdinPipe, mStdoutPipe, mStderrPipe}) {
    if (pipe2(fds, O_CLOEXEC) != 0) {
      return CE::PipeCreatedFailedError;
    }
    if (!MoveAboveStandardFds(fds[0]) || !MoveAboveStandardFds(fds[1])) {
      return CE::PipeCreatedFailedError;
    }
  }
  return CE::Success;
}

int SubProcess::InitializeEpoll() {
  mEpollFd = epoll_create1(EPOLL_CLOEXEC);
  if (mEpollFd < 0) {
    return CE::CreateEpollFailedError;
  }
  for (int fd : {mStdoutPipe[0], mStderrPipe[0]}) {
    epoll_event event;
    if (memset_s(&event, sizeof(event), 0, sizeof(event)) != 0) {
      return CE::MemsetFailed;
    }
    event.events = EPOLLIN | EPOLLERR | EPOLLHUP;
    event.data.fd = fd;
    if (epoll_ctl(mEpollFd, EPOLL_CTL_ADD, fd, &event) != 0) {
      return CE::AddEpollEventFailedError;
    }
  }
  return CE::Success;
}

int SubProcess::SetPipeReadNOBlock(int fd) {
  int flags = fcntl(fd, F_GETFL);
  if (flags < 0 || fcntl(fd, F_SETFL, flags | O_NONBLOCK) < 0) {
    return CE::SetNoBlockFailedError;
  }
  return CE::Success;
}

int SubProcess::CloseUnUsedPipe() {
  int rc = CE::Success;
  for (int* fd : {&mStdinPipe[0], &mStdoutPipe[1], &mStderrPipe[1]}) {
    if (*fd >= 0) {
      if (close(*fd) != 0) {
        rc = CE::PipeCloseFailed;
      }
      *fd = -1;
    }
  }
  return rc;
}

int SubProcess::RedirectChildProcessIO() {
  // Runs in the child between fork and execv: dup2 only.
  bool ok = dup2(mStdinPipe[0], STDIN_FILENO) >= 0;
  ok = dup2(mStdoutPipe[1], STDOUT_FILENO) >= 0 && ok;
  ok = dup2(mStderrPipe[1], STDERR_FILENO) >= 0 && ok;
  return ok ? CE::Success : CE::RedirectChildProcessIoFailed;
}

void SubProcess::ClosePipe(int (&pipe)[2]) {
  CloseFd(pipe[0]);
  CloseFd(pipe[1]);
}

int SubProcess::StdinWriteData(const char* data, int length) {
  if (length < 0 || (data == nullptr && length > 0)) {
    return CE::WriteStartMessageToPipeFailedError;
  }
  std::lock_guard<std::mutex> lock(mStdinMutex);
  if (mStdinPipe[1] < 0) {
    return CE::WriteStartMessageToPipeFailedError;
  }
  // A child that has already gone must not take the host down with SIGPIPE: block it in
  // this thread for the write and consume the one the write raised.
  sigset_t pipeSignal;
  sigemptyset(&pipeSignal);
  sigaddset(&pipeSignal, SIGPIPE);
  sigset_t callerMask;
  pthread_sigmask(SIG_BLOCK, &pipeSignal, &callerMask);
  sigset_t pending;
  sigemptyset(&pending);
  bool alreadyPending = sigpending(&pending) == 0 && sigismember(&pending, SIGPIPE) == 1;
  ssize_t written = 0;
  do {
    written = write(mStdinPipe[1], data, static_cast<size_t>(length));
  } while (written < 0 && errno == EINTR);
  if (written < 0 && errno == EPIPE && !alreadyPending) {
    struct timespec noWait {};
    while (sigtimedwait(&pipeSignal, nullptr, &noWait) < 0 && errno == EINTR) {
    }
  }
  pthread_sigmask(SIG_SETMASK, &callerMask, nullptr);
  return written < 0 ? CE::WriteStartMessageToPipeFailedError : CE::Success;
}

int SubProcess::StartReceiveMessage(uint64_t limit) { return ReceiveLoop(limit, nullptr); }

int SubProcess::StartReceiveMessage(uint64_t limit, HostCallback callback) {
  return ReceiveLoop(limit, &callback);
}

int SubProcess::ReceiveLoop(uint64_t limit, const HostCallback* callback) {
  uint64_t idle = 0;
  EventArray events;
  for (;;) {
    if (memset_s(events.data(), sizeof(events), 0, sizeof(events)) != 0) {
      return CE::MemsetFailed;
    }
    int count = epoll_wait(mEpollFd, events.data(), kMaxEvents, WaitTimeout());
    if (count < 0 && errno != EINTR) {
      return CE::WaitEpollEventFailedError;
    }
    if (count <= 0) {
      if (++idle > limit) {
        return CE::EpollWaitTimeoutError;
      }
      continue;
    }
    int rc = HandleEvents(events, count, callback);
    if (rc != CE::ExeproxyNeedContinue) {
      return rc;
    }
    idle = 0;
  }
}

int SubProcess::HandleEpollEvents(EventArray& events, int count) { return HandleEvents(events, count, nullptr); }

int SubProcess::HandleEpollEvents(EventArray& events, int count, HostCallback callback) {
  return HandleEvents(events, count, &callback);
}

int SubProcess::HandleEvents(EventArray& events, int count, const HostCallback* callback) {
  if (count < 1) {
    return CE::ExeproxyNeedContinue;
  }
  const int n = count > kMaxEvents ? kMaxEvents : count;
  const int outFd = mStdoutPipe[0];
  const int errFd = mStderrPipe[0];
  // Standard error first: its lines (and a hang-up of its writer) must never cut off the
  // status line that standard output still holds in the same batch.
  for (int i = 0; i < n; ++i) {
    if (errFd >= 0 && events[i].data.fd == errFd && (events[i].events & EPOLLIN) != 0) {
      int rc = GetStdErrMessage();
      if (rc != CE::Success) {
        return rc;
      }
    }
  }
  for (int i = 0; i < n; ++i) {
    if (outFd >= 0 && events[i].data.fd == outFd && (events[i].events & EPOLLIN) != 0) {
      return ReadStdOut(callback);
    }
  }
  for (int i = 0; i < n; ++i) {
    const uint32_t flags = events[i].events;
    const int fd = events[i].data.fd;
    const bool hangUp = (flags & (EPOLLHUP | EPOLLERR)) != 0;
    if (fd == errFd && errFd >= 0) {
      if ((flags & EPOLLIN) != 0) {
        continue;  // handled above
      }
      if (!hangUp) {
        return CE::EpollEventDefaultError;
      }
      // The writer of standard error is gone: take its unfinished last line, then stop
      // watching the stream and wait for standard output.
      if (!mStderrBuffer.IsEmpty()) {
        int rc = GetStdErrMessage();
        if (rc != CE::Success) {
          return rc;
        }
      }
      epoll_ctl(mEpollFd, EPOLL_CTL_DEL, errFd, nullptr);
      continue;
    }
    if (fd == outFd && outFd >= 0 && hangUp && !mStdoutBuffer.IsEmpty()) {
      return ReadStdOut(callback);  // the end of the stream finishes the held last line
    }
    return hangUp ? CE::EpollEventTypeError : CE::EpollEventDefaultError;
  }
  return CE::ExeproxyNeedContinue;
}

int SubProcess::ReadStdOut(const HostCallback* callback) {
  return callback == nullptr ? GetStdOutMessage() : GetStdOutMessage(*callback);
}

int SubProcess::ReadStdOutLines(std::vector<std::string>& lines, uint64_t& consumed) {
  int rc = mStdoutBuffer.Read(mStdoutPipe[0]);
  if (rc != CE::Success) {
    return rc;
  }
  rc = mStdoutBuffer.GetMessage(lines, consumed);
  if (rc != CE::Success) {
    return rc;
  }
  if (lines.empty()) {
    // No line finished yet. Empty lines are dropped all the same: left held, they would
    // make every later hang-up look like a stream with a last line still to read.
    rc = mStdoutBuffer.PopFront(consumed);
    return rc != CE::Success ? rc : CE::ExeproxyNeedContinue;
  }
  return CE::Success;
}

int SubProcess::GetStdOutMessage() {
  std::vector<std::string> lines;
  uint64_t consumed = 0;
  if (int rc = ReadStdOutLines(lines, consumed); rc != CE::Success) {
    return rc;
  }
  for (const auto& line : lines) {
    // Only a status line is parsed into a document (for its compact text).
    LineShape shape;
    if (!shape.Read(line) || !shape.HasNumericStatus() || !StoreStatusLine(line, mStdoutMessages)) {
      break;
    }
  }
  return mStdoutBuffer.PopFront(consumed);
}

int SubProcess::GetStdOutMessage(HostCallback callback) {
  std::vector<std::string> lines;
  uint64_t consumed = 0;
  if (int rc = ReadStdOutLines(lines, consumed); rc != CE::Success) {
    return rc;
  }
  int outcome = CE::Success;
  for (const auto& line : lines) {
    // One reading of the line tells notice, status line or other line; only a status line
    // is parsed into a document (for its compact text).
    LineShape shape;
    if (!shape.Read(line)) {
      continue;
    }
    if (shape.IsNotice()) {
      HostCallback call = callback;  // each notice is handed to a copy of the callback
      call(shape.PluginTag(), shape.RealPath(), shape.RelativePath());
      outcome = CE::ExeproxyNeedContinue;
      continue;
    }
    if (shape.HasNumericStatus() && StoreStatusLine(line, mStdoutMessages)) {
      return mStdoutBuffer.PopFront(consumed);
    }
  }
  if (outcome == CE::ExeproxyNeedContinue) {
    (void)mStdoutBuffer.PopFront(consumed);
    return outcome;
  }
  return mStdoutBuffer.PopFront(consumed);
}

int SubProcess::GetStdErrMessage() {
  int rc = mStderrBuffer.Read(mStderrPipe[0]);
  if (rc != CE::Success) {
    return rc;
  }
  std::vector<std::string> lines;
  uint64_t consumed = 0;
  rc = mStderrBuffer.GetMessage(lines, consumed);
  if (rc != CE::Success) {
    return rc;
  }
  for (const auto& line : lines) {
    StoreStderrLine(line);
    if (MessageBuffer::CheckErrorMessage(line) != CE::Success) {
      return CE::JsonCheckFailed;
    }
  }
  return mStderrBuffer.PopFront(consumed);
}

void SubProcess::StoreStderrLine(const std::string& line) {
  bool fits = mStderrMessages.empty() ||
              (mStderrMessages.size() < kMaxStoredStderrLines && mStderrStoredBytes + line.size() <= kMaxStoredStderrBytes);
  if (!fits) {
    ++mStderrDropped;
    return;
  }
  mStderrMessages.push_back(line);
  mStderrStoredBytes += line.size();
}

bool SubProcess::HandlerTransferMessage(const std::string& line, HostCallback callback) {
  LineShape shape;
  if (!shape.Read(line) || !shape.IsNotice()) {
    return false;
  }
  callback(shape.PluginTag(), shape.RealPath(), shape.RelativePath());
  return true;
}

void SubProcess::UnInitialize() {
  if (mPid > 0) {
    kill(mPid, SIGINT);
    for (int check = 1; check <= kInterruptChecks; ++check) {
      int status = 0;
      pid_t reaped = 0;
      do {
        reaped = waitpid(mPid, &status, WNOHANG);
      } while (reaped < 0 && errno == EINTR);
      if (reaped != 0 || check == kInterruptChecks) {
        break;
      }
      kill(mPid, SIGINT);
      PluginUtils::SecondSleep(1);
    }
    mPid = -1;
  }
  if (mEpollFd >= 0) {
    for (int fd : {mStdoutPipe[0], mStderrPipe[0]}) {
      if (fd >= 0) {
        epoll_ctl(mEpollFd, EPOLL_CTL_DEL, fd, nullptr);
      }
    }
    CloseFd(mEpollFd);
  }
  ClosePipe(mStdinPipe);
  ClosePipe(mStdoutPipe);
  ClosePipe(mStderrPipe);
}

}  // namespace TravekCommon
