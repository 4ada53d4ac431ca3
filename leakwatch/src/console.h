// The sampler's console writer: every line the sampler prints, the report included, goes
// through it. Each call joins its arguments with single blanks, puts the severity tag in
// front and a line end behind, wraps the whole in the colour format and writes it at once.
#pragma once

#include <sstream>
#include <string>
#include <string_view>

namespace zelvo_utils {

class Output {
 public:
  enum class Kind { kMessage, kBold, kDebug, kWarning, kError };

  static void set_debug(bool on) { debug_ = on; }
  static bool debug() { return debug_; }

  // The exact bytes one call writes for an already joined text.
  static std::string Render(Kind kind, std::string_view text);

  template <typename... Args>
  static void message(const Args&... args) { Write(Kind::kMessage, Join(args...)); }
  template <typename... Args>
  static void bold_message(const Args&... args) { Write(Kind::kBold, Join(args...)); }
  template <typename... Args>
  static void debug_message(const Args&... args) {
    if (debug_) Write(Kind::kDebug, Join(args...));
  }
  template <typename... Args>
  static void warning_message(const Args&... args) { Write(Kind::kWarning, Join(args...)); }
  template <typename... Args>
  static void error_message(const Args&... args) { Write(Kind::kError, Join(args...)); }

  // Writes one already joined text (debug lines only with --debug).
  static void write(Kind kind, std::string_view text) {
    if (kind != Kind::kDebug || debug_) Write(kind, text);
  }

  template <typename... Args>
  static std::string Join(const Args&... args) {
    std::ostringstream out;
    bool first = true;
    ((out << (first ? "" : " ") << args, first = false), ...);
    return out.str();
  }

 private:
  static void Write(Kind kind, std::string_view text);
  static inline bool debug_ = false;
};

}  // namespace zelvo_utils
