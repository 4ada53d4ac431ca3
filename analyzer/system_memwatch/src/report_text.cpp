#include "memwatch/report_text.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "common/byte_words.h"
#include "common/utf8.h"

namespace travek::memwatch {
namespace {

// A block of the file; the decoded and escaped forms of one stay within a few times this.
constexpr std::size_t kBlockSize = 256 * 1024;

bool is_blank(unsigned char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// Bytes that stand for themselves in a string.
bool is_plain(unsigned char c) { return c >= 0x20 && c < 0x80 && c != '"' && c != '\\'; }

bool all_plain(std::uint64_t word) {
  return !AnyHighByte(word) && !AnyByteBelow(word, 0x20) && !AnyByteIs(word, '"') && !AnyByteIs(word, '\\');
}

// The value of up to four hex digits; none when one is not.
int hex4(std::string_view digits) {
  int value = 0;
  for (const char d : digits) {
    value <<= 4;
    if (d >= '0' && d <= '9') {
      value |= d - '0';
    } else if (d >= 'a' && d <= 'f') {
      value |= d - 'a' + 10;
    } else if (d >= 'A' && d <= 'F') {
      value |= d - 'A' + 10;
    } else {
      return -1;
    }
  }
  return value;
}

// What a one-letter escape stands for; 0 for a letter that is none.
char simple_escape(char kind) {
  switch (kind) {
    case '"': return '"';
    case '\\': return '\\';
    case '/': return '/';
    case 'b': return '\b';
    case 'f': return '\f';
    case 'n': return '\n';
    case 'r': return '\r';
    case 't': return '\t';
    default: return 0;
  }
}

void append_utf8(std::string& out, std::uint32_t code) {
  if (code < 0x80) {
    out += static_cast<char>(code);
  } else if (code < 0x800) {
    out += static_cast<char>(0xC0 | (code >> 6));
    out += static_cast<char>(0x80 | (code & 0x3F));
  } else if (code < 0x10000) {
    out += static_cast<char>(0xE0 | (code >> 12));
    out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (code & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (code >> 18));
    out += static_cast<char>(0x80 | ((code >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (code & 0x3F));
  }
}

// The length of the UTF-8 sequence a lead byte begins; 0 for a byte that begins none.
std::size_t utf8_length(unsigned char lead) {
  if (lead >= 0xC2 && lead <= 0xDF) return 2;
  if (lead >= 0xE0 && lead <= 0xEF) return 3;
  if (lead >= 0xF0 && lead <= 0xF4) return 4;
  return 0;
}

constexpr std::string_view kByteOrderMark = "\xEF\xBB\xBF";

}  // namespace

JsonStringError::JsonStringError(const std::string& reason, std::uint64_t offset)
    : std::runtime_error(reason + " at byte " + std::to_string(offset)), offset_(offset) {}

void JsonStringDecoder::fail(const std::string& reason, std::size_t at) const {
  throw JsonStringError(reason, offset_ + at);
}

std::size_t JsonStringDecoder::decode(std::string_view text, bool at_end, std::string& out) {
  std::size_t at = 0;
  // Whether the rest of the text is too short for `length` bytes: then the sequence waits
  // for the next bytes, or at the end of the text it is cut off.
  const auto cut = [&](std::size_t length, const char* what) {
    if (text.size() - at >= length) return false;
    if (!at_end) return true;
    fail(what, at);
  };
  if (phase_ == Phase::kEnded) return text.size();
  while (at < text.size()) {
    const auto c = static_cast<unsigned char>(text[at]);
    if (phase_ == Phase::kBefore) {
      if (offset_ + at == 0 && c == 0xEF) {
        if (cut(kByteOrderMark.size(), "the text ends inside a byte order mark")) return at;
        if (text.substr(at, kByteOrderMark.size()) != kByteOrderMark) fail("a byte order mark is damaged", at);
        at += kByteOrderMark.size();
      } else if (is_blank(c)) {
        ++at;
      } else if (c == '"') {
        phase_ = Phase::kInString;
        ++at;
      } else {
        fail("the text holds something else than a JSON string", at);
      }
      continue;
    }
    if (phase_ == Phase::kAfter) {
      // A strict parser of a C text ends the text at a NUL byte, and so did this reader's
      // forerunner: what follows one is not read.
      if (c == '\0') {
        phase_ = Phase::kEnded;
        return text.size();
      }
      if (!is_blank(c)) fail("the JSON string is followed by more", at);
      ++at;
      continue;
    }
    const std::size_t plain = RunEnd(text, at, all_plain, is_plain);
    out.append(text, at, plain - at);
    at = plain;
    if (at == text.size()) break;
    const auto b = static_cast<unsigned char>(text[at]);
    if (b == '"') {
      phase_ = Phase::kAfter;
      ++at;
    } else if (b == '\\') {
      if (cut(2, "the text ends inside an escape")) return at;
      const char kind = text[at + 1];
      if (const char simple = simple_escape(kind); simple != 0) {
        out += simple;
        at += 2;
        continue;
      }
      if (kind != 'u') fail("an escape is none of JSON's", at);
      // The digits there are so far: one that is none fails now, whatever follows.
      if (hex4(text.substr(at + 2, 4)) < 0) fail("a \\u escape has no four hex digits", at);
      if (cut(6, "the text ends inside an escape")) return at;
      const int code = hex4(text.substr(at + 2, 4));
      if (code >= 0xDC00 && code <= 0xDFFF) fail("the second half of a surrogate pair stands alone", at);
      if (code < 0xD800 || code > 0xDBFF) {
        append_utf8(out, static_cast<std::uint32_t>(code));
        at += 6;
        continue;
      }
      if (cut(12, "the first half of a surrogate pair stands alone")) return at;
      const int low = text[at + 6] == '\\' && text[at + 7] == 'u' ? hex4(text.substr(at + 8, 4)) : -1;
      if (low < 0xDC00 || low > 0xDFFF) fail("the first half of a surrogate pair stands alone", at);
      append_utf8(out, 0x10000 + ((static_cast<std::uint32_t>(code) - 0xD800) << 10) +
                           (static_cast<std::uint32_t>(low) - 0xDC00));
      at += 12;
    } else if (b < 0x20) {
      fail("a control character is not escaped", at);
    } else {
      const std::size_t length = utf8_length(b);
      if (length == 0) fail("the text is not well-formed UTF-8", at);
      if (cut(length, "the text is not well-formed UTF-8")) return at;
      if (Utf8SequenceLength(text, at) != length) fail("the text is not well-formed UTF-8", at);
      out.append(text, at, length);
      at += length;
    }
  }
  return at;
}

void JsonStringDecoder::add(std::string_view bytes, std::string& out) {
  std::string_view text = bytes;
  if (!carry_.empty()) {
    joined_.assign(carry_);
    joined_.append(bytes);
    text = joined_;
  }
  const std::size_t taken = decode(text, false, out);
  offset_ += taken;
  carry_.assign(text.substr(taken));
}

void JsonStringDecoder::finish(std::string& out) {
  offset_ += decode(carry_, true, out);
  carry_.clear();
  if (phase_ == Phase::kBefore) fail("the text holds no JSON string", 0);
  if (phase_ == Phase::kInString) fail("the text ends inside its JSON string", 0);
}

ReportTextReader::ReportTextReader(int fd, std::string shown) : fd_(fd), shown_(std::move(shown)) {
  block_.resize(kBlockSize);
}

bool ReportTextReader::next(std::string& out) {
  if (done_) return false;
  ssize_t n = 0;
  do {
    n = read(fd_, block_.data(), block_.size());
  } while (n < 0 && errno == EINTR);
  if (n < 0) throw std::runtime_error(std::string(std::strerror(errno)) + ": '" + shown_ + "'");
  try {
    if (n == 0) {
      decoder_.finish(out);
      done_ = true;
      return false;
    }
    decoder_.add(std::string_view(block_.data(), static_cast<std::size_t>(n)), out);
  } catch (const JsonStringError& error) {
    throw std::runtime_error("'" + shown_ + "' is not one JSON string: " + error.what());
  }
  return true;
}

}  // namespace travek::memwatch
