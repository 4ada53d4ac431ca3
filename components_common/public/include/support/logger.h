// What the run logger, the file logger and the null logger share: levels, printf-style
// records that carry their caller's file, function and line, and the record filter.
//
//   logger->info("collected %d stacks from %s", count, path);
//
// The format is checked against the arguments at run time: a record whose arguments do not
// fit its format is logged with an empty message. Without arguments the text is taken as
// it stands, so outside text passed alone is data, never a format.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <source_location>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>

namespace travek::support {

// Where a record was made. clang 14 (the fuzz build's compiler) has no std::source_location
// with this standard library; its builtins give the same three facts.
#if defined(__cpp_lib_source_location)
using SourceLocation = std::source_location;
#else
struct SourceLocation {
  static constexpr SourceLocation current(const char* file = __builtin_FILE(), const char* function = __builtin_FUNCTION(),
                                          unsigned line = __builtin_LINE()) noexcept {
    SourceLocation where;
    where.file_ = file;
    where.function_ = function;
    where.line_ = line;
    return where;
  }
  constexpr const char* file_name() const noexcept { return file_; }
  constexpr const char* function_name() const noexcept { return function_; }
  constexpr unsigned line() const noexcept { return line_; }
  constexpr unsigned column() const noexcept { return 0; }

 private:
  const char* file_ = "";
  const char* function_ = "";
  unsigned line_ = 0;
};
#endif

enum class LogLevel : int {
  DEBUG = 10,
  INFO = 20,
  WARNING = 30,
  ERROR = 40,
  CRITICAL = 50,
};

// "DEBUG", "INFO", "WARNING", "ERROR" or "CRITICAL"; empty for any other number.
std::string_view level_name(LogLevel level);

// One argument of a record.
class LogArg {
 public:
  using Value = std::variant<std::string_view, long long, unsigned long long, double>;

  LogArg(const char* text) : value_(std::string_view(text == nullptr ? "(null)" : text)) {}
  LogArg(std::string_view text) : value_(text) {}
  LogArg(const std::string& text) : value_(std::string_view(text)) {}
  template <typename T>
    requires(std::is_integral_v<T> && std::is_signed_v<T>)
  LogArg(T number) : value_(static_cast<long long>(number)) {}
  template <typename T>
    requires(std::is_integral_v<T> && std::is_unsigned_v<T>)
  LogArg(T number) : value_(static_cast<unsigned long long>(number)) {}
  template <typename T>
    requires std::is_floating_point_v<T>
  LogArg(T number) : value_(static_cast<double>(number)) {}

  const Value& value() const { return value_; }

 private:
  Value value_;
};

// A record's format text and where the record was made.
struct LogFormat {
  LogFormat(const char* format, SourceLocation location = SourceLocation::current())
      : text(format == nullptr ? "" : format), where(location) {}
  LogFormat(const std::string& format, SourceLocation location = SourceLocation::current())
      : text(format), where(location) {}
  LogFormat(std::string_view format, SourceLocation location = SourceLocation::current())
      : text(format), where(location) {}

  std::string_view text;
  SourceLocation where;
};

// The record filter of every logger of the process.
struct AntiCRLFLogRecord {
  // printf-style substitution (%s, %d, %i, %u, %x, %X, %o, %c, %e, %f, %g and their
  // upper-case forms, flags, width and precision, %%); nullopt when the arguments do not
  // fit the format.
  static std::optional<std::string> substitute(std::string_view format, std::span<const LogArg> args);
  // Empty when the text mentions a password; line feeds and carriage returns escaped.
  static std::string filter(std::string_view text);
  // The message a record logs: its format substituted when it has arguments (empty when
  // they do not fit), then filtered.
  static std::string message(std::string_view format, std::span<const LogArg> args);
};

// The plain name of a function from its source-location text ("void a::B::f(int)" -> "f").
std::string_view function_base_name(std::string_view pretty);
// The file name after the last "/".
std::string_view file_base_name(std::string_view path);

class Logger {
 public:
  explicit Logger(std::string name) : name_(std::move(name)) {}
  virtual ~Logger() = default;
  Logger(const Logger&) = delete;
  Logger& operator=(const Logger&) = delete;

  const std::string& name() const { return name_; }
  // A logger whose operations do nothing.
  virtual bool is_null() const { return false; }
  virtual bool is_enabled_for(LogLevel level) const = 0;

  template <typename... Args>
  void log(LogLevel level, LogFormat format, const Args&... args) {
    if (!is_enabled_for(level)) return;
    const std::array<LogArg, sizeof...(Args)> list{LogArg(args)...};
    emit(level, format.where, AntiCRLFLogRecord::message(format.text, list));
  }
  template <typename... Args>
  void debug(LogFormat format, const Args&... args) {
    log(LogLevel::DEBUG, format, args...);
  }
  template <typename... Args>
  void info(LogFormat format, const Args&... args) {
    log(LogLevel::INFO, format, args...);
  }
  template <typename... Args>
  void warning(LogFormat format, const Args&... args) {
    log(LogLevel::WARNING, format, args...);
  }
  template <typename... Args>
  void error(LogFormat format, const Args&... args) {
    log(LogLevel::ERROR, format, args...);
  }
  template <typename... Args>
  void critical(LogFormat format, const Args&... args) {
    log(LogLevel::CRITICAL, format, args...);
  }
  // An error record followed by the text of the exception being handled, if any.
  template <typename... Args>
  void exception(LogFormat format, const Args&... args) {
    if (!is_enabled_for(LogLevel::ERROR)) return;
    const std::array<LogArg, sizeof...(Args)> list{LogArg(args)...};
    const std::string text = list.empty() ? std::string(format.text)
                                          : AntiCRLFLogRecord::substitute(format.text, list).value_or("");
    emit(LogLevel::ERROR, format.where, AntiCRLFLogRecord::filter(text + current_exception_text()));
  }

 protected:
  // One filtered record.
  virtual void emit(LogLevel level, const SourceLocation& where, const std::string& message) = 0;

 private:
  // A line feed and the handled exception's text; empty outside a handler.
  static std::string current_exception_text();

  std::string name_;
};

class NullLog final : public Logger {
 public:
  using Logger::Logger;
  bool is_null() const override { return true; }
  bool is_enabled_for(LogLevel) const override { return false; }

 protected:
  void emit(LogLevel, const SourceLocation&, const std::string&) override {}
};

// The diagnostics logger "common": no destination of its own; warnings and above appear as
// bare lines on standard error.
Logger& COMMON();

}  // namespace travek::support
