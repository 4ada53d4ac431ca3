// The console printer of allocwatch (target travek_output): every line it shows goes through
// `Output`, with a bracketed severity prefix and an ANSI colour around the whole line.
//
//   Output::info("collect start");
//   Output::error("Create ini file failed: %s", err);   // "%s" filled by hand, in order
//   Output::warning("100% done");                       // no arguments: printed unchanged
//
// Arguments may be texts, numbers or exceptions (their what()). Caller text is never used as
// a printf format, and each line reaches its stream with a single write().
#pragma once

#include <chrono>
#include <exception>
#include <functional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "collector_common/profiler.h"

namespace travek::cli {

// Console levels are one-character texts compared as texts: "0" < "1" < "2" < "3".
struct LogLevel {
  static constexpr std::string_view DEBUG = "0";
  static constexpr std::string_view INFO = "1";
  static constexpr std::string_view WARNING = "2";
  static constexpr std::string_view ERROR = "3";
  static const std::vector<std::string>& ALL();
};

struct Color {
  static constexpr std::string_view DEFAULT_FORMAT = "\x1b[38m";
  static constexpr std::string_view RED_FORMAT = "\x1b[31m";
  static constexpr std::string_view GREEN_FORMAT = "\x1b[32m";
  static constexpr std::string_view YELLOW_FORMAT = "\x1b[33m";
  static constexpr std::string_view BLUE_FORMAT = "\x1b[34m";
  static constexpr std::string_view RESET = "\x1b[0m";
};

namespace output_detail {
inline std::string to_text(const std::string& s) { return s; }
inline std::string to_text(std::string_view s) { return std::string(s); }
inline std::string to_text(const char* s) { return s ? s : ""; }
inline std::string to_text(const std::exception& e) { return e.what(); }
inline std::string to_text(bool b) { return b ? "True" : "False"; }
template <class T>
  requires std::is_arithmetic_v<T>
std::string to_text(T v) {
  return std::to_string(v);
}
// Replaces each "%s" by the next argument and "%%" by "%"; other text is kept as it is.
std::string substitute(std::string_view format, const std::vector<std::string>& args);
}  // namespace output_detail

class Output {
 public:
  enum class Kind { Message, Debug, Info, Warning, Error, Verbose };

  // Process-wide printer state; no part of the system sets the first two.
  static inline bool flush_mode = false;
  static inline bool stderr_only = false;
  static inline bool verbose_flag = false;
  static inline std::string log_level = std::string(LogLevel::INFO);

  template <class... A>
  static void message(std::string_view msg, const A&... args) { emit(Kind::Message, format(msg, args...)); }
  template <class... A>
  static void debug(std::string_view msg, const A&... args) { emit(Kind::Debug, format(msg, args...)); }
  template <class... A>
  static void info(std::string_view msg, const A&... args) { emit(Kind::Info, format(msg, args...)); }
  template <class... A>
  static void warning(std::string_view msg, const A&... args) { emit(Kind::Warning, format(msg, args...)); }
  template <class... A>
  static void error(std::string_view msg, const A&... args) { emit(Kind::Error, format(msg, args...)); }
  template <class... A>
  static void verbose(std::string_view msg, const A&... args) { emit(Kind::Verbose, format(msg, args...)); }

  // An error object printed as its message.
  static void error(const std::exception& e) { emit(Kind::Error, e.what()); }

  // Whether a kind prints at the current level and verbose setting.
  static bool prints(Kind kind);
  // The exact bytes one line of that kind is written as (colour, prefix, text, reset).
  static std::string render(Kind kind, std::string_view text);
  // Writes one line of that kind in a single write() to its stream, if it prints.
  static void emit(Kind kind, std::string_view text);
  // Writes one line of that kind whose text is too large to hold at once, if it prints:
  // `next` appends the next piece of the text to its argument and returns false after the
  // last one. The stream gets the bytes emit() writes for the whole text, a piece a write;
  // the line is ended (line end and reset) also when `next` throws.
  static void emit_in_pieces(Kind kind, const std::function<bool(std::string&)>& next);

 private:
  template <class... A>
  static std::string format(std::string_view msg, const A&... args) {
    if constexpr (sizeof...(A) == 0) {
      return std::string(msg);
    } else {
      return output_detail::substitute(msg, {output_detail::to_text(args)...});
    }
  }
};

// The current local time as text in the given strftime format.
std::string now_strftime(const std::string& format = "%Y%m%d-%H%M%S");

// Profiling wrappers around a stage; each returns the call's result unchanged.
namespace profile_detail {
struct CallStats {
  double wall_s = 0;
  double user_s = 0;
  double sys_s = 0;
};
CallStats begin();
CallStats end(const CallStats& start);
void print_perf(std::string_view name, const CallStats& stats, const SamplingProfiler& profiler);
long long heap_in_use();
long long peak_rss_bytes();
}  // namespace profile_detail

// With --verbose: runs the call under the sampling profiler (collector_common/profiler.h),
// then prints the debug banner, the call's wall, user and system seconds, and the
// profiler's statistics (self time per function of this thread, most first) on standard
// output.
template <class F>
decltype(auto) perf_profile(std::string_view name, F&& f) {
  if (!Output::verbose_flag) return f();
  struct Report {
    std::string_view name;
    profile_detail::CallStats start = profile_detail::begin();
    SamplingProfiler profiler;
    ~Report() {
      profiler.stop();
      Output::debug("=============" + std::string(name) + " perf profile=============");
      profile_detail::print_perf(name, profile_detail::end(start), profiler);
    }
  } report{name};
  return f();
}

// Prints the debug line "<name> running time: <seconds>s." after the call.
template <class F>
decltype(auto) time_cost(std::string_view name, F&& f) {
  struct Report {
    std::string_view name;
    std::chrono::steady_clock::time_point start = std::chrono::steady_clock::now();
    ~Report() {
      std::chrono::duration<double> spent = std::chrono::steady_clock::now() - start;
      Output::debug(std::string(name) + " running time: " + std::to_string(spent.count()) + "s.");
    }
  } report{name};
  return f();
}

// With --verbose: prints the heap growth during the call and the process's peak, in MB.
template <class F>
decltype(auto) mem_profile(std::string_view name, F&& f) {
  if (!Output::verbose_flag) return f();
  struct Report {
    std::string_view name;
    long long start = profile_detail::heap_in_use();
    ~Report() {
      long long current = profile_detail::heap_in_use() - start;
      Output::debug("=============" + std::string(name) + " mem profile=============");
      Output::debug("Current memory usage is " + std::to_string(current / 1000000) + "MB; Peak was " +
                    std::to_string(profile_detail::peak_rss_bytes() / 1000000) + "MB");
    }
  } report{name};
  return f();
}

}  // namespace travek::cli
