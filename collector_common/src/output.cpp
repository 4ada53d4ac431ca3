/*
 * Formats and writes console messages, and measures time and memory for profiling output. A
 * message passes the level filter first, then gets a frame of colour, severity and line ending,
 * and goes to the stream its kind selects. The shared settings log_level, verbose_flag, flush_mode
 * and stderr_only are read at each message, so a change takes effect from the next one. Text goes
 * straight to the descriptor, so buffered C streams are flushed beforehand.
 */
#include "collector_common/output.h"

#include <malloc.h>
#include <sys/resource.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "common/posix.h"

namespace travek::cli {

const std::vector<std::string>& LogLevel::ALL() {
  static const std::vector<std::string> all = {std::string(DEBUG), std::string(INFO), std::string(WARNING),
                                               std::string(ERROR)};
  return all;
}

namespace output_detail {

// Inserted arguments are not scanned again, so a "%s" inside a path stays as it is. "%s of %s"
// with {"2", "5"} gives "2 of 5"; with only {"2"} it gives "2 of %s", and surplus arguments are
// dropped. "%%" becomes "%".
std::string substitute(std::string_view format, const std::vector<std::string>& args) {
  std::string out;
  out.reserve(format.size());
  size_t next = 0;
  for (size_t i = 0; i < format.size(); ++i) {
    if (format[i] == '%' && i + 1 < format.size()) {
      if (format[i + 1] == 's' && next < args.size()) {
        out += args[next++];
        ++i;
        continue;
      }
      if (format[i + 1] == '%') {
        out += '%';
        ++i;
        continue;
      }
    }
    out += format[i];
  }
  return out;
}

}  // namespace output_detail

namespace {

struct KindInfo {
  std::string_view severity;  // empty: no prefix
  std::string_view colour;
  int fd;
};

KindInfo info_of(Output::Kind kind) {
  switch (kind) {
    case Output::Kind::Message: return {"", Color::DEFAULT_FORMAT, STDOUT_FILENO};
    case Output::Kind::Debug: return {"DEBUG", Color::BLUE_FORMAT, STDOUT_FILENO};
    case Output::Kind::Info: return {"INFO", Color::GREEN_FORMAT, STDOUT_FILENO};
    case Output::Kind::Warning: return {"WARNING", Color::YELLOW_FORMAT, STDERR_FILENO};
    case Output::Kind::Error: return {"ERROR", Color::RED_FORMAT, STDERR_FILENO};
    case Output::Kind::Verbose: return {"VERBOSE", Color::DEFAULT_FORMAT, STDERR_FILENO};
  }
  // Reached only for a value outside the enum, which is then treated as a plain message.
  return {"", Color::DEFAULT_FORMAT, STDOUT_FILENO};
}

// What a line of a kind has before and after its text.
struct Frame {
  std::string head;
  std::string tail;
};

// In flush mode a line starts with a carriage return and has no newline, so the next one
// overwrites it on a terminal. Otherwise an error is colour, "[ERROR]", text, newline, colour
// reset.
Frame frame_of(Output::Kind kind) {
  const KindInfo k = info_of(kind);
  Frame frame;
  frame.head += k.colour;
  if (Output::flush_mode) frame.head += '\r';
  if (!k.severity.empty()) {
    frame.head += '[';
    frame.head += k.severity;
    frame.head += ']';
  }
  if (!Output::flush_mode) frame.tail += '\n';
  frame.tail += Color::RESET;
  return frame;
}

int stream_of(Output::Kind kind) { return Output::stderr_only ? STDERR_FILENO : info_of(kind).fd; }

}  // namespace

// Levels are compared as strings, so their texts must sort in order of severity. With the level at
// WARNING, debug and info are dropped. Verbose output depends on its own flag and not on the
// level.
bool Output::prints(Kind kind) {
  const std::string& level = log_level;
  switch (kind) {
    case Kind::Message: return true;
    case Kind::Debug: return level <= LogLevel::DEBUG;
    case Kind::Info: return level <= LogLevel::INFO;
    case Kind::Warning: return level <= LogLevel::WARNING;
    case Kind::Error: return level <= LogLevel::ERROR;
    case Kind::Verbose: return verbose_flag;
  }
  return false;
}

std::string Output::render(Kind kind, std::string_view text) {
  const Frame frame = frame_of(kind);
  std::string out;
  out.reserve(frame.head.size() + text.size() + frame.tail.size());
  out += frame.head;
  out += text;
  out += frame.tail;
  return out;
}

void Output::emit(Kind kind, std::string_view text) {
  if (!prints(kind)) return;
  // The C++ streams may hold text of their own; flush them so lines keep their order.
  std::fflush(nullptr);
  WriteAll(stream_of(kind), render(kind, text));
}

// Writes a long text without holding it whole. The callback appends to the piece and returns false
// with the last one; pieces "a" and "b" are written as head plus "a", then "b" plus tail.
void Output::emit_in_pieces(Kind kind, const std::function<bool(std::string&)>& next) {
  if (!prints(kind)) return;
  std::fflush(nullptr);
  const int fd = stream_of(kind);
  const Frame frame = frame_of(kind);
  std::string piece = frame.head;
  try {
    for (bool more = true; more; piece.clear()) {
      more = next(piece);
      if (!more) piece += frame.tail;
      WriteAll(fd, piece);
    }
  } catch (...) {
    // Ends the open line and resets the colour, so that the error message which follows is not
    // mixed into it.
    WriteAll(fd, piece + frame.tail);
    throw;
  }
}

// A result that does not fit the buffer makes strftime return 0, which gives an empty string.
std::string now_strftime(const std::string& format) {
  time_t now = time(nullptr);
  struct tm local {};
  localtime_r(&now, &local);
  char buf[256];
  // The layout is the caller's (a time format of the console header); strftime takes no
  // arguments from it, so an unchecked format cannot read past what it is given.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
  size_t n = strftime(buf, sizeof buf, format.c_str(), &local);
#pragma GCC diagnostic pop
  return std::string(buf, n);
}

namespace profile_detail {

// The steady clock has no meaningful zero, so a wall time is useful only as a difference between
// two readings. The processor times cover all threads of the process.
CallStats begin() {
  CallStats s;
  s.wall_s = std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  s.user_s = static_cast<double>(ru.ru_utime.tv_sec) + static_cast<double>(ru.ru_utime.tv_usec) / 1e6;
  s.sys_s = static_cast<double>(ru.ru_stime.tv_sec) + static_cast<double>(ru.ru_stime.tv_usec) / 1e6;
  return s;
}

// Takes a second reading and subtracts the first, so start must come from begin.
CallStats end(const CallStats& start) {
  CallStats now = begin();
  return {now.wall_s - start.wall_s, now.user_s - start.user_s, now.sys_s - start.sys_s};
}

void print_perf(std::string_view name, const CallStats& stats, const SamplingProfiler& profiler) {
  char line[512];
  int n = std::snprintf(line, sizeof line, "%12s %12s %12s  %s\n%12.6f %12.6f %12.6f  %.*s\n", "wall(s)", "user(s)",
                        "sys(s)", "function", stats.wall_s, stats.user_s, stats.sys_s, static_cast<int>(name.size()),
                        name.data());
  // snprintf returns the length the full text would have had: 600 means only 511 characters are in
  // the buffer. The name is printed with a length because a string_view need not end in a null
  // byte.
  std::string text = n > 0 ? std::string(line, std::min<size_t>(static_cast<size_t>(n), sizeof line - 1)) : "";
  WriteAll(STDOUT_FILENO, text + profiler.statistics());
}

// Large blocks are mapped outside the heap arenas and counted in hblkhd; uordblks alone would miss
// them.
long long heap_in_use() {
  struct mallinfo2 mi = mallinfo2();
  return static_cast<long long>(mi.uordblks + mi.hblkhd);
}

// Linux reports this figure in kilobytes. It is a high-water mark and does not fall when memory is
// released.
long long peak_rss_bytes() {
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  return static_cast<long long>(ru.ru_maxrss) * 1024;
}

}  // namespace profile_detail

}  // namespace travek::cli
