#include "common/terminal_text.h"

#include "common/byte_words.h"

namespace travek {
namespace {

constexpr char kDigits[] = "0123456789abcdef";

void append_escape(std::string& out, std::string_view prefix, unsigned char c) {
  out += prefix;
  out += kDigits[c >> 4];
  out += kDigits[c & 15];
}

// Bytes that need a look: the controls and the lead byte of an 8-bit control.
bool passes(unsigned char c) { return c >= 0x20 && c != 0x7f && c != 0xc2; }

bool all_pass(std::uint64_t word) { return !AnyByteBelow(word, 0x20) && !AnyByteIs(word, 0x7f) && !AnyByteIs(word, 0xc2); }

}  // namespace

TerminalEscaper::TerminalEscaper(std::span<const std::string_view> kept) : kept_(kept.begin(), kept.end()) {}

TerminalEscaper::TerminalEscaper(std::initializer_list<std::string_view> kept) : kept_(kept) {}

std::size_t TerminalEscaper::escape(std::string_view text, bool at_end, std::string& out) const {
  std::size_t at = 0;
  while (at < text.size()) {
    const std::size_t plain = RunEnd(text, at, all_pass, passes);
    out.append(text, at, plain - at);
    at = plain;
    if (at == text.size()) break;
    const auto c = static_cast<unsigned char>(text[at]);
    const std::string_view rest = text.substr(at);
    if (c == 0xc2) {
      if (rest.size() < 2 && !at_end) return at;
      const auto next = rest.size() < 2 ? 0 : static_cast<unsigned char>(rest[1]);
      if (next >= 0x80 && next <= 0x9f) {
        append_escape(out, "\\u00", next);
        at += 2;
      } else {
        out += text[at++];
      }
      continue;
    }
    bool kept = false;
    for (const std::string_view sequence : kept_) {
      if (sequence.empty() || sequence.front() != text[at]) continue;
      if (rest.starts_with(sequence)) {
        out += sequence;
        at += sequence.size();
        kept = true;
        break;
      }
      // An earlier sequence that the rest may yet become comes first.
      if (!at_end && rest.size() < sequence.size() && sequence.starts_with(rest)) return at;
    }
    if (kept) continue;
    append_escape(out, "\\x", c);
    ++at;
  }
  return at;
}

void TerminalEscaper::add(std::string_view piece, std::string& out) {
  if (held_.empty()) {
    held_.assign(piece.substr(escape(piece, false, out)));
    return;
  }
  std::string text = std::move(held_);
  text += piece;
  held_.assign(std::string_view(text).substr(escape(text, false, out)));
}

void TerminalEscaper::finish(std::string& out) {
  escape(held_, true, out);
  held_.clear();
}

std::string TerminalEscaped(std::string_view text, std::span<const std::string_view> kept) {
  std::string shown;
  shown.reserve(text.size());
  TerminalEscaper escaper(kept);
  escaper.add(text, shown);
  escaper.finish(shown);
  return shown;
}

}  // namespace travek
