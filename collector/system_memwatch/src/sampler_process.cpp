#include "memwatch/sampler_process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <optional>

#include "common/path_safety.h"
#include "common/posix.h"
#include "common/spawn.h"
#include "common/utf8.h"
#include "leakwatch/report_layout.h"
#include "task_io.h"

namespace travek::memwatch {
namespace {

using Clock = std::chrono::steady_clock;

constexpr int kContinuationIndent = 26;

// What the SIGINT handler reads: the pid to stop (0 while there is none to signal), and
// the requests it records.
volatile sig_atomic_t g_sampler_pid = 0;
volatile sig_atomic_t g_stop_requested = 0;
volatile sig_atomic_t g_stopped_by_us = 0;

extern "C" void on_sigint(int) {
  const int saved = errno;
  g_stop_requested = 1;
  const pid_t pid = g_sampler_pid;
  if (pid > 0 && Terminate(pid)) g_stopped_by_us = 1;
  errno = saved;
}

void set_sigint(void (*handler)(int)) {
  struct sigaction action {};
  action.sa_handler = handler;
  sigemptyset(&action.sa_mask);
  sigaction(SIGINT, &action, nullptr);
}

// Byte offset after `count` characters of text from `from` (or the end).
std::size_t advance_chars(std::string_view text, std::size_t from, int count) {
  std::size_t at = from;
  for (int n = 0; n < count && at < text.size(); ++n) {
    const std::size_t length = Utf8SequenceLength(text, at);
    at += length == 0 ? 1 : length;
  }
  return at;
}

std::size_t char_count(std::string_view text) {
  std::size_t n = 0;
  for (std::size_t at = 0; at < text.size(); ++n) at = advance_chars(text, at, 1);
  return n;
}

// `span` after `from`, or the farthest time there is when that lies beyond it.
Clock::time_point later(Clock::time_point from, std::chrono::milliseconds span) {
  if (span > std::chrono::duration_cast<std::chrono::milliseconds>(Clock::time_point::max() - from)) {
    return Clock::time_point::max();
  }
  return from + span;
}

// Reads what a non-blocking pipe holds now; false once it has ended (or failed).
bool read_available(int fd, const std::function<void(std::string_view)>& sink) {
  char buffer[65536];
  for (;;) {
    const ssize_t n = read(fd, buffer, sizeof buffer);
    if (n > 0) {
      sink(std::string_view(buffer, static_cast<std::size_t>(n)));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    return n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
  }
}

// Whether an output line is a report's title line (its colour sequences aside).
bool is_report_title(std::string_view line) {
  std::size_t at = 0;
  while (line.substr(at).starts_with("\x1b[")) {
    const std::size_t end = line.find('m', at);
    if (end == std::string_view::npos) return false;
    at = end + 1;
  }
  return line.substr(at).starts_with(leakwatch::layout::TITLE);
}

// Splits the standard output into lines for the echo; every byte also goes to the spool.
class OutputSink {
 public:
  OutputSink(UniqueFd spool, int width, std::string path)
      : spool_(std::move(spool)), width_(width), path_(std::move(path)) {}

  // Reports seen so far, and when the last one began.
  long long reports() const { return reports_; }
  std::optional<Clock::time_point> last_report() const { return last_report_; }

  void take(std::string_view bytes) {
    if (spool_ && !WriteAll(spool_.get(), bytes)) fail();
    pending_.append(bytes);
    std::size_t start = 0;
    for (std::size_t end; (end = pending_.find('\n', start)) != std::string::npos; start = end + 1) {
      const std::string_view line = std::string_view(pending_).substr(start, end - start);
      if (is_report_title(line)) {
        ++reports_;
        last_report_ = Clock::now();
      }
      WriteAll(STDOUT_FILENO, wrap_echo_line(line, width_));
    }
    pending_.erase(0, start);
  }
  void finish() {
    if (!pending_.empty()) WriteAll(STDOUT_FILENO, wrap_echo_line(pending_, width_));
    pending_.clear();
    if (spool_ && !spool_.reset()) fail();
  }
  // Why the spool lost output (empty when it holds all of it).
  const std::string& error() const { return error_; }

 private:
  void fail() {
    error_ = "cannot write " + path_ + ": " + std::strerror(errno);
    spool_.reset();  // what follows would only leave a gap in the middle
  }

  UniqueFd spool_;
  int width_;
  std::string pending_;
  std::string path_;
  std::string error_;
  long long reports_ = 0;
  std::optional<Clock::time_point> last_report_;
};

}  // namespace

int echo_width() {
  if (const char* columns = std::getenv("COLUMNS"); columns != nullptr) {
    char* end = nullptr;
    const long value = std::strtol(columns, &end, 10);
    if (end != columns && *end == '\0' && value > 0 && value < 1 << 20) return static_cast<int>(value);
  }
  struct winsize size {};
  if (ioctl(STDOUT_FILENO, TIOCGWINSZ, &size) == 0 && size.ws_col > 0) return size.ws_col;
  return 80;
}

std::string wrap_echo_line(std::string_view line, int width) {
  if (!line.starts_with("0x") || width <= kContinuationIndent || char_count(line) <= static_cast<std::size_t>(width)) {
    std::string out(line);
    out += '\n';
    return out;
  }
  std::string out;
  std::size_t at = advance_chars(line, 0, width);
  out.append(line.substr(0, at));
  out += '\n';
  while (at < line.size()) {
    const std::size_t next = advance_chars(line, at, width - kContinuationIndent);
    out.append(kContinuationIndent, ' ');
    out.append(line.substr(at, next - at));
    out += '\n';
    at = next;
  }
  return out;
}

SamplerOutcome run_sampler(const SamplerRun& run) {
  SamplerOutcome outcome;
  std::optional<Pipe> in = OpenPipe();
  std::optional<Pipe> out = OpenPipe(O_NONBLOCK);
  std::optional<Pipe> err = OpenPipe(O_NONBLOCK);
  UniqueFd spool = CreateOwnerOnlyFile(run.stdout_spool, O_WRONLY | O_TRUNC);
  if (!in || !out || !err || !spool) {
    outcome.start_error = std::string("cannot prepare the sampler's streams: ") + std::strerror(errno);
    return outcome;
  }
  // The read ends must block for the sampler: only ours are non-blocking.
  fcntl(out->writeEnd.get(), F_SETFL, 0);
  fcntl(err->writeEnd.get(), F_SETFL, 0);

  g_sampler_pid = 0;
  g_stop_requested = 0;
  g_stopped_by_us = 0;
  set_sigint(on_sigint);
  const Clock::time_point started = Clock::now();
  const pid_t pid = Spawn({.argv = run.argv,
                           .in = Stream::Fd(in->readEnd.get()),
                           .out = Stream::Fd(out->writeEnd.get()),
                           .err = Stream::Fd(err->writeEnd.get()),
                           .ignoredSignals = {SIGINT, SIGQUIT},
                           // The sampler stops its application on SIGTERM: it gets one when
                           // this process ends, however it ends.
                           .parentDeathSignal = SIGTERM});
  if (pid < 0) {
    set_sigint(SIG_IGN);
    outcome.start_error = "cannot start " + run.argv.front() + ": " + std::strerror(errno);
    return outcome;
  }
  outcome.pid = pid;
  g_sampler_pid = pid;
  in->readEnd.reset();
  out->writeEnd.reset();
  err->writeEnd.reset();
  const bool stop_now = run.on_started && run.on_started(pid);
  // A SIGINT that came before the pid was known is served now.
  if ((stop_now || g_stop_requested) && Terminate(pid)) g_stopped_by_us = 1;

  ChildWatch watch(pid);
  OutputSink sink(std::move(spool), echo_width(), run.stdout_spool);
  UniqueFd out_fd = std::move(out->readEnd);
  UniqueFd err_fd = std::move(err->readEnd);
  std::optional<Clock::time_point> first_output;
  Clock::time_point last_output;
  const auto collect_err = [&](std::string_view bytes) { outcome.err.append(bytes); };
  const auto collect_out = [&](std::string_view bytes) {
    last_output = Clock::now();
    if (!first_output) first_output = last_output;
    sink.take(bytes);
  };
  std::optional<Clock::time_point> deadline;  // set once standard output has ended
  std::optional<Clock::time_point> terminated;  // when the sampler got SIGTERM for its bound
  // When the sampler's bound runs out; none without one.
  const auto bound = [&]() -> std::optional<Clock::time_point> {
    if (!run.bound) return std::nullopt;
    const SamplerBound& b = *run.bound;
    Clock::time_point end = later(first_output ? *first_output : later(started, b.startup), b.duration);
    if (const std::optional<Clock::time_point> last = sink.last_report()) {
      // A sampler whose reports take longer than their interval falls behind them: it gets
      // the time its remaining reports need from its last one.
      end = std::max(end, later(*last, b.interval * std::max(0LL, b.reports - sink.reports())));
    }
    return later(end, b.allowance);
  };
  bool ended = false;
  for (;;) {
    std::vector<pollfd> fds;
    if (out_fd) fds.push_back({out_fd.get(), POLLIN, 0});
    if (err_fd) fds.push_back({err_fd.get(), POLLIN, 0});
    if (watch.fd() >= 0) fds.push_back({watch.fd(), POLLIN, 0});
    std::optional<Clock::time_point> wake = terminated ? later(*terminated, run.bound->kill_grace) : bound();
    if (deadline && (!wake || *deadline < *wake)) wake = deadline;
    int timeout_ms = watch.fd() >= 0 ? -1 : 100;  // without a pidfd, look again often
    if (wake) {
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(*wake - Clock::now()).count();
      timeout_ms = static_cast<int>(std::clamp<long long>(left, 0, timeout_ms < 0 ? 1 << 30 : timeout_ms));
    }
    const int n = poll(fds.data(), fds.size(), timeout_ms);
    if (n < 0 && errno != EINTR) break;
    if (out_fd && !read_available(out_fd.get(), collect_out)) {
      out_fd.reset();
      deadline = Clock::now() + run.exit_timeout;
    }
    if (err_fd && !read_available(err_fd.get(), collect_err)) err_fd.reset();
    if (task_io::ended_unreaped(pid)) {
      // What it wrote before it ended is in the pipes; a descendant that keeps them open
      // does not hold the run up.
      if (out_fd) read_available(out_fd.get(), collect_out);
      if (err_fd) read_available(err_fd.get(), collect_err);
      ended = true;
      break;
    }
    const Clock::time_point now = Clock::now();
    if (terminated) {
      if (now >= later(*terminated, run.bound->kill_grace)) {
        outcome.killed = true;
        break;
      }
    } else if (const std::optional<Clock::time_point> end = bound(); end && now >= *end) {
      // Whatever holds it (a lookup that never returns, say), the task does not wait for
      // ever: the sampler stops its application on SIGTERM, so that comes first.
      Terminate(pid);
      terminated = now;
    }
    if (deadline && now >= *deadline) break;
  }
  if (!ended) {
    g_sampler_pid = 0;
    kill(pid, SIGKILL);
    watch.WaitFor(std::chrono::milliseconds::max());
    outcome.end = terminated ? SamplerOutcome::End::kOverran : SamplerOutcome::End::kTimedOut;
    if (err_fd) read_available(err_fd.get(), collect_err);
  }
  // Its pid is free for reuse once it is reaped: from here on SIGINT signals nobody.
  g_sampler_pid = 0;
  set_sigint(SIG_IGN);
  if (ended) {
    watch.WaitFor(std::chrono::milliseconds::max());
    outcome.end = terminated ? SamplerOutcome::End::kOverran : SamplerOutcome::End::kEnded;
    outcome.status = watch.status();
  }
  if (first_output) outcome.sampled_seconds = std::chrono::duration<double>(last_output - *first_output).count();
  outcome.stopped_by_us = g_stopped_by_us != 0;
  sink.finish();
  outcome.spool_error = sink.error();
  return outcome;
}

}  // namespace travek::memwatch
