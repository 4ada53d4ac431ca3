/*
 * Builds the text of log messages and holds the process's fallback logger. A message's format is
 * expanded with typed arguments by a printf-like parser, which hands each conversion to a
 * converter chosen by the argument's actual type; the result is then blanked if it mentions a
 * password, and its line breaks are escaped. Separate helpers shorten function signatures and
 * paths for display. The fallback logger writes warnings and above to standard error.
 */
#include "support/logger.h"

#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cstdio>
#include <exception>

#include "common/posix.h"

namespace travek::support {

std::string_view level_name(LogLevel level) {
  switch (level) {
    case LogLevel::DEBUG: return "DEBUG";
    case LogLevel::INFO: return "INFO";
    case LogLevel::WARNING: return "WARNING";
    case LogLevel::ERROR: return "ERROR";
    case LogLevel::CRITICAL: return "CRITICAL";
  }
  // A value that matches no case gives an empty name.
  return "";
}

namespace {

// The parts stay text so that convert() can join them again behind a "%". Length modifiers are not
// kept, since convert() picks its own from the argument's type.
struct Spec {
  std::string flags;
  std::string width;
  std::string precision;  // with its "." when given
  char conversion = 0;
};

// The fewest digits that read back as the same double: 0.1 gives "0.1" and 1.0 gives "1".
std::string shortest(double value) {
  char buf[64];
  const auto result = std::to_chars(buf, buf + sizeof buf, value);
  return std::string(buf, result.ptr);
}

// The format is one conversion that substitute() built from a checked specification, and
// the value has the type that conversion takes.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
std::string c_format(const std::string& spec, auto value) {
  char buf[512];
  // The return value is the full length even when the buffer was too small, so 512 or more means a
  // second pass into a string of the right size.
  const int n = std::snprintf(buf, sizeof buf, spec.c_str(), value);
  if (n < 0) return "";
  if (static_cast<size_t>(n) < sizeof buf) return std::string(buf, static_cast<size_t>(n));
  // One character more than the text, for the terminator that snprintf writes; it is popped
  // afterwards.
  std::string out(static_cast<size_t>(n) + 1, '\0');
  std::snprintf(out.data(), out.size(), spec.c_str(), value);
  out.pop_back();
  return out;
}
#pragma GCC diagnostic pop

// Width and precision of %s applied to a text, as printf does.
std::string pad_text(const Spec& spec, std::string text) {
  // Cutting comes before padding, and both count bytes: "%-6.3s" turns "warning" into "war" and
  // three blanks.
  if (spec.precision.size() > 1) {
    text = text.substr(0, static_cast<size_t>(std::stoul(spec.precision.substr(1))));
  }
  const size_t width = spec.width.empty() ? 0 : static_cast<size_t>(std::stoul(spec.width));
  if (text.size() < width) {
    const std::string fill(width - text.size(), ' ');
    text = spec.flags.find('-') != std::string::npos ? text + fill : fill + text;
  }
  return text;
}

// An empty result means that the value does not suit the conversion; substitute() then gives up
// the whole message.
std::optional<std::string> convert(const Spec& spec, const LogArg& arg) {
  const std::string head = "%" + spec.flags + spec.width + spec.precision;
  const LogArg::Value& v = arg.value();
  switch (spec.conversion) {
    case 's':
    case 'r': {
      std::string text;
      if (const auto* s = std::get_if<std::string_view>(&v)) text = std::string(*s);
      if (const auto* i = std::get_if<long long>(&v)) text = std::to_string(*i);
      if (const auto* u = std::get_if<unsigned long long>(&v)) text = std::to_string(*u);
      if (const auto* d = std::get_if<double>(&v)) text = shortest(*d);
      return pad_text(spec, std::move(text));
    }
    case 'd':
    case 'i':
    case 'u':
      // The "ll" modifier must match the type passed, as a mismatch in a variadic call is
      // undefined. Unsigned values take "llu" so that large ones do not show as negative; a double
      // loses its fraction, 3.9 becoming 3.
      if (const auto* i = std::get_if<long long>(&v)) return c_format(head + "lld", *i);
      if (const auto* u = std::get_if<unsigned long long>(&v)) return c_format(head + "llu", *u);
      if (const auto* d = std::get_if<double>(&v)) return c_format(head + "lld", static_cast<long long>(*d));
      return std::nullopt;
    case 'x':
    case 'X':
    case 'o': {
      const std::string conv = std::string("ll") + spec.conversion;
      if (const auto* u = std::get_if<unsigned long long>(&v)) return c_format(head + conv, *u);
      if (const auto* i = std::get_if<long long>(&v)) {
        // A negative number keeps its sign instead of showing its two's complement.
        if (*i >= 0) return c_format(head + conv, static_cast<unsigned long long>(*i));
        // Subtracting in unsigned arithmetic also works for the smallest long long, whose negation
        // would overflow. With "%x", -255 gives "-ff".
        return "-" + c_format(head + conv, 0ULL - static_cast<unsigned long long>(*i));
      }
      return std::nullopt;
    }
    case 'c': {
      if (const auto* s = std::get_if<std::string_view>(&v)) {
        if (s->size() != 1) return std::nullopt;
        return pad_text(spec, std::string(*s));
      }
      long long code = 0;
      if (const auto* i = std::get_if<long long>(&v)) code = *i;
      else if (const auto* u = std::get_if<unsigned long long>(&v)) code = static_cast<long long>(*u);
      else return std::nullopt;
      // An unsigned value too large for long long has turned negative in the cast, so it is
      // refused here too.
      if (code < 0 || code > 255) return std::nullopt;
      return pad_text(spec, std::string(1, static_cast<char>(code)));
    }
    case 'e':
    case 'E':
    case 'f':
    case 'F':
    case 'g':
    case 'G': {
      // Integers are widened, so "%.1f" with 3 gives "3.0".
      double value = 0;
      if (const auto* d = std::get_if<double>(&v)) value = *d;
      else if (const auto* i = std::get_if<long long>(&v)) value = static_cast<double>(*i);
      else if (const auto* u = std::get_if<unsigned long long>(&v)) value = static_cast<double>(*u);
      else return std::nullopt;
      return c_format(head + spec.conversion, value);
    }
    default:
      return std::nullopt;
  }
}

bool mentions_password(std::string_view text) {
  // Searched in a lower-case copy, so the case of the text does not matter. The lambda takes
  // unsigned char because tolower is undefined for negative values.
  std::string lower(text);
  std::transform(lower.begin(), lower.end(), lower.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  for (std::string_view word : {"password", "check_password", "sql_pwd"}) {
    if (lower.find(word) != std::string::npos) return true;
  }
  return false;
}

}  // namespace

// Scans once from left to right, using one argument per conversion. "%5.1f%%" with 2.5 reads width
// "5", precision ".1" and conversion "f", and gives two blanks, "2.5" and "%".
std::optional<std::string> AntiCRLFLogRecord::substitute(std::string_view format, std::span<const LogArg> args) {
  std::string out;
  size_t next = 0;
  size_t i = 0;
  while (i < format.size()) {
    const char c = format[i++];
    if (c != '%') {
      out += c;
      continue;
    }
    // Tested before a specification is read, since "%%" uses up no argument.
    if (i < format.size() && format[i] == '%') {
      out += '%';
      ++i;
      continue;
    }
    Spec spec;
    while (i < format.size() && std::string_view("-+ #0").find(format[i]) != std::string_view::npos) {
      spec.flags += format[i++];
    }
    while (i < format.size() && std::isdigit(static_cast<unsigned char>(format[i]))) spec.width += format[i++];
    if (i < format.size() && format[i] == '.') {
      spec.precision += format[i++];
      while (i < format.size() && std::isdigit(static_cast<unsigned char>(format[i]))) spec.precision += format[i++];
    }
    while (i < format.size() && std::string_view("hlLqjzt").find(format[i]) != std::string_view::npos) ++i;
    // The format ended inside a specification, or no argument is left for it.
    if (i >= format.size() || next >= args.size()) return std::nullopt;
    spec.conversion = format[i++];
    std::optional<std::string> piece = convert(spec, args[next++]);
    if (!piece) return std::nullopt;
    out += *piece;
  }
  // Surplus arguments are a mismatch as well, not ignored.
  if (next != args.size()) return std::nullopt;
  return out;
}

// Runs on the finished text, so a word that came in through an argument blanks the message too.
// Existing backslashes are not doubled, so the escaping cannot be reversed exactly.
std::string AntiCRLFLogRecord::filter(std::string_view text) {
  if (mentions_password(text)) return "";
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    if (c == '\n') {
      out += "\\n";
    } else if (c == '\r') {
      out += "\\r";
    } else {
      out += c;
    }
  }
  return out;
}

std::string AntiCRLFLogRecord::message(std::string_view format, std::span<const LogArg> args) {
  // Without arguments the format is plain text: "100%" passes unchanged, and "%%" stays doubled.
  if (args.empty()) return filter(format);
  // A format that does not fit its arguments yields an empty message, not an error.
  return filter(substitute(format, args).value_or(""));
}

// "void ns::Foo<int>::bar(int) [with T = int]" gives "bar". The result is a view into `pretty` and
// must not outlive its characters.
std::string_view function_base_name(std::string_view pretty) {
  if (const size_t with = pretty.find(" [with "); with != std::string_view::npos) pretty = pretty.substr(0, with);
  // The parameter list opens at the first "(" outside template arguments.
  int angle = 0;
  size_t open = std::string_view::npos;
  for (size_t i = 0; i < pretty.size(); ++i) {
    if (pretty[i] == '<') ++angle;
    // The guard keeps the ">" of "operator->" from driving the count below zero, which would hide
    // the parenthesis after it.
    if (pretty[i] == '>' && angle > 0) --angle;
    if (pretty[i] == '(' && angle == 0) {
      open = i;
      break;
    }
  }
  if (open == std::string_view::npos) return pretty;
  std::string_view head = pretty.substr(0, open);
  angle = 0;
  size_t start = 0;
  // Going backwards, ">" opens a template argument list and "<" closes it. Blanks and "::" inside
  // one do not end the name, so "f<std::string, int>" stays whole.
  for (size_t i = head.size(); i-- > 0;) {
    if (head[i] == '>') ++angle;
    if (head[i] == '<' && angle > 0) --angle;
    if (angle == 0 && (head[i] == ' ' || (head[i] == ':' && i > 0 && head[i - 1] == ':'))) {
      start = i + 1;
      break;
    }
  }
  return head.substr(start);
}

std::string_view file_base_name(std::string_view path) {
  const size_t slash = path.rfind('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

// Meant for use inside a handler; elsewhere there is no current exception and the text is empty.
// Rethrowing is the way to reach the exception's type, and both handlers keep it from leaving
// here.
std::string Logger::current_exception_text() {
  const std::exception_ptr current = std::current_exception();
  if (!current) return "";
  try {
    std::rethrow_exception(current);
  } catch (const std::exception& e) {
    return std::string("\n") + e.what();
  } catch (...) {
    return "\nunknown exception";
  }
}

namespace {

// Holds no state of its own beyond the base class, with a fixed threshold and no lock.
class StderrLogger final : public Logger {
 public:
  StderrLogger() : Logger("common") {}
  bool is_enabled_for(LogLevel level) const override { return level >= LogLevel::WARNING; }

 protected:
  // One write per line, so lines of several threads and processes stay whole.
  void emit(LogLevel, const SourceLocation&, const std::string& message) override {
    // The line feed is joined on first so that text and line end go out in one call.
    WriteAll(STDERR_FILENO, message + "\n");
  }
};

}  // namespace

// Built on first use, so other static initialisers can log through it, and concurrent first calls
// still build only one.
Logger& COMMON() {
  static StderrLogger common;
  return common;
}

}  // namespace travek::support
