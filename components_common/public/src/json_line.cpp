/*
 * Turns a JSON value into text on one line, in ASCII alone. A recursive walk appends to a single
 * string: containers bring the punctuation, while keys and text values go through the same
 * escaping, which decodes UTF-8 and writes what is not printable ASCII as escapes. Invalid UTF-8
 * throws, and the half-built string is lost with it.
 */
#include "support/json_line.h"

#include <cstdint>

#include "common/utf8.h"

namespace travek::support {
namespace {

// Takes one 16-bit unit, highest hex digit first; bits above the low 16 would be lost, so larger
// code points must be split beforehand.
void append_u_escape(std::string& out, std::uint32_t unit) {
  static constexpr char kHex[] = "0123456789abcdef";
  out += "\\u";
  for (int shift = 12; shift >= 0; shift -= 4) out.push_back(kHex[(unit >> shift) & 0xF]);
}

// Checks nothing itself: `length` must come from the validation in append_string. The bytes E2 82
// AC give 0x2000 | 0x80 | 0x2C = 0x20AC.
std::uint32_t decode(std::string_view text, std::size_t at, std::size_t length) {
  const auto byte = [&](std::size_t k) { return static_cast<std::uint32_t>(static_cast<unsigned char>(text[at + k])); };
  switch (length) {
    case 1: return byte(0);
    case 2: return ((byte(0) & 0x1F) << 6) | (byte(1) & 0x3F);
    case 3: return ((byte(0) & 0x0F) << 12) | ((byte(1) & 0x3F) << 6) | (byte(2) & 0x3F);
    default: return ((byte(0) & 0x07) << 18) | ((byte(1) & 0x3F) << 12) | ((byte(2) & 0x3F) << 6) | (byte(3) & 0x3F);
  }
}

void append_string(std::string& out, const std::string& text) {
  out.push_back('"');
  for (std::size_t i = 0; i < text.size();) {
    const std::size_t length = Utf8SequenceLength(text, i);
    if (length == 0) {
      throw nlohmann::ordered_json::type_error::create(316, "invalid UTF-8 byte at index " + std::to_string(i),
                                                       nullptr);
    }
    const std::uint32_t code = decode(text, i, length);
    i += length;
    // Each `continue` moves on to the next character of the loop, past the general escaping below
    // the switch.
    switch (code) {
      case '"': out += "\\\""; continue;
      case '\\': out += "\\\\"; continue;
      case '\n': out += "\\n"; continue;
      case '\r': out += "\\r"; continue;
      case '\t': out += "\\t"; continue;
      case '\b': out += "\\b"; continue;
      case '\f': out += "\\f"; continue;
      default: break;
    }
    if (code >= 0x20 && code < 0x7F) {
      out.push_back(static_cast<char>(code));
    } else if (code < 0x10000) {
      append_u_escape(out, code);
    } else {
      // Beyond 16 bits JSON needs a surrogate pair: 0x1F600 leaves the offset 0xF600, whose upper
      // ten bits give D83D and lower ten DE00.
      const std::uint32_t offset = code - 0x10000;
      append_u_escape(out, 0xD800 + (offset >> 10));
      append_u_escape(out, 0xDC00 + (offset & 0x3FF));
    }
  }
  out.push_back('"');
}

void append_value(std::string& out, const nlohmann::ordered_json& value) {
  switch (value.type()) {
    case nlohmann::ordered_json::value_t::object: {
      out.push_back('{');
      bool first = true;
      for (const auto& [key, member] : value.items()) {
        if (!first) out += ", ";
        first = false;
        append_string(out, key);
        out += ": ";
        append_value(out, member);
      }
      out.push_back('}');
      return;
    }
    case nlohmann::ordered_json::value_t::array: {
      out.push_back('[');
      bool first = true;
      for (const auto& element : value) {
        if (!first) out += ", ";
        first = false;
        append_value(out, element);
      }
      out.push_back(']');
      return;
    }
    case nlohmann::ordered_json::value_t::string:
      append_string(out, value.get_ref<const std::string&>());
      return;
    default:
      // Numbers, booleans and null have no text to escape.
      out += value.dump();
      return;
  }
}

}  // namespace

std::string dump_json_line(const nlohmann::ordered_json& value) {
  std::string out;
  append_value(out, value);
  return out;
}

}  // namespace travek::support
