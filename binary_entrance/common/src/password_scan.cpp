#include "travek_common/password_scan.h"

#include <nlohmann/json.hpp>

#include <optional>
#include <string>

namespace TravekCommon {
namespace {

constexpr std::size_t kNone = std::string_view::npos;

class Scanner {
 public:
  explicit Scanner(std::string_view text) : text_(text) {}

  void SkipWs() {
    while (pos_ < text_.size() && (text_[pos_] == ' ' || text_[pos_] == '\t' ||
                                   text_[pos_] == '\n' || text_[pos_] == '\r')) {
      ++pos_;
    }
  }

  bool Peek(char c) {
    SkipWs();
    return pos_ < text_.size() && text_[pos_] == c;
  }

  bool Take(char c) {
    if (!Peek(c)) return false;
    ++pos_;
    return true;
  }

  // A string token at the current position: returns the offset behind the opening
  // quote and leaves pos_ behind the closing quote; kNone when it is not one.
  std::size_t String() {
    SkipWs();
    if (pos_ >= text_.size() || text_[pos_] != '"') return kNone;
    std::size_t start = ++pos_;
    while (pos_ < text_.size()) {
      char c = text_[pos_];
      if (c == '\\') {
        pos_ += 2;
        continue;
      }
      if (c == '"') {
        ++pos_;
        return start;
      }
      ++pos_;
    }
    return kNone;
  }

  // The key's text after unescaping, or nothing when the token is not a valid string.
  std::optional<std::string> Key() {
    std::size_t start = String();
    if (start == kNone) return std::nullopt;
    auto token = text_.substr(start - 1, pos_ - start + 1);
    auto parsed = nlohmann::json::parse(token.begin(), token.end(), nullptr, false);
    if (!parsed.is_string()) return std::nullopt;
    return parsed.get<std::string>();
  }

  // Skips one value of any type without recursion; false on a text that is not JSON.
  bool SkipValue() {
    SkipWs();
    if (pos_ >= text_.size()) return false;
    char c = text_[pos_];
    if (c == '"') return String() != kNone;
    if (c != '{' && c != '[') {
      std::size_t start = pos_;
      while (pos_ < text_.size() && std::string_view(",}] \t\r\n").find(text_[pos_]) == kNone) {
        ++pos_;
      }
      return pos_ > start;
    }
    std::size_t depth = 0;
    while (pos_ < text_.size()) {
      c = text_[pos_];
      if (c == '"') {
        if (String() == kNone) return false;
        continue;
      }
      if (c == '{' || c == '[') ++depth;
      if (c == '}' || c == ']') {
        if (--depth == 0) {
          ++pos_;
          return true;
        }
      }
      ++pos_;
    }
    return false;
  }

  // Members of the object at the current position; calls onMember(key) with pos_ at the
  // value, which onMember must consume. False when the text is not an object.
  template <typename F>
  bool Members(F&& onMember) {
    if (!Take('{')) return false;
    if (Take('}')) return true;
    while (true) {
      auto key = Key();
      if (!key || !Take(':')) return false;
      if (!onMember(*key)) return false;
      if (Take(',')) continue;
      return Take('}');
    }
  }

  std::size_t pos() const { return pos_; }

 private:
  std::string_view text_;
  std::size_t pos_ = 0;
};

}  // namespace

std::vector<PasswordSpan> FindInfoPasswordSpans(std::string_view text) {
  std::vector<PasswordSpan> spans;
  Scanner scanner(text);
  scanner.Members([&](const std::string& key) {
    if (key != "info" || !scanner.Peek('{')) return scanner.SkipValue();
    return scanner.Members([&](const std::string& innerKey) {
      if (innerKey != "password" || !scanner.Peek('"')) return scanner.SkipValue();
      std::size_t start = scanner.String();
      if (start == kNone) return false;
      spans.push_back({start, scanner.pos() - 1 - start});
      return true;
    });
  });
  return spans;
}

}  // namespace TravekCommon
