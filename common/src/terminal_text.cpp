#include "common/terminal_text.h"

#include "common/byte_words.h"
#include "common/utf8.h"

namespace travek {
namespace {

constexpr char kDigits[] = "0123456789abcdef";

void append_escape(std::string& out, std::string_view prefix, unsigned char c) {
  out += prefix;
  out += kDigits[c >> 4];
  out += kDigits[c & 15];
}

// Bytes that need a look: the controls, and every byte of a character beyond ASCII (an
// 8-bit control comes as C2 80 to C2 9F, or as a byte of that range that no valid character
// holds, which a terminal of 8-bit characters obeys all the same).
bool passes(unsigned char c) { return c >= 0x20 && c < 0x7f; }

bool all_pass(std::uint64_t word) { return !AnyByteBelow(word, 0x20) && !AnyByteIs(word, 0x7f) && !AnyHighByte(word); }

// Whether the text, shorter than the longest character, is the start of a valid character
// that the bytes to come may complete.
bool begins_a_character(std::string_view text) {
  if (text.size() >= 4) return false;
  const auto lead = static_cast<unsigned char>(text[0]);
  // Completed with bytes that every lead takes there (after E0 only A0 to BF, after F0 only
  // 90 to BF).
  std::string padded(text);
  while (padded.size() < 4) {
    padded += padded.size() > 1 ? '\x80' : lead == 0xe0 ? '\xa0' : lead == 0xf0 ? '\x90' : '\x80';
  }
  return Utf8SequenceLength(padded, 0) > text.size();
}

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
    if (c >= 0x80) {
      const std::size_t length = Utf8SequenceLength(rest, 0);
      if (length == 0 && !at_end && begins_a_character(rest)) return at;
      if (length == 2 && c == 0xc2 && static_cast<unsigned char>(rest[1]) <= 0x9f) {
        append_escape(out, "\\u00", static_cast<unsigned char>(rest[1]));
      } else if (length > 0) {
        out.append(rest, 0, length);
      } else if (c <= 0x9f) {
        append_escape(out, "\\x", c);
      } else {
        out += text[at];
      }
      at += length > 0 ? length : 1;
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
