#include "text.h"

#include <cstddef>
#include <cstring>
#include <string_view>

#include "evtrix_wrapper/config.h"

namespace travek::evtrix_wrapper::detail {
namespace {

// Length of the well-formed UTF-8 sequence at text[i], or 0 when it is malformed
// (overlong forms, surrogates and code points above U+10FFFF are malformed).
std::size_t SequenceLength(std::string_view text, std::size_t i) {
  const auto byte = [&](std::size_t k) { return static_cast<unsigned char>(text[k]); };
  const unsigned char lead = byte(i);
  if (lead < 0x80) return 1;
  std::size_t length = 0;
  unsigned char low = 0x80;
  unsigned char high = 0xBF;
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3;
    if (lead == 0xE0) low = 0xA0;
    if (lead == 0xED) high = 0x9F;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4;
    if (lead == 0xF0) low = 0x90;
    if (lead == 0xF4) high = 0x8F;
  } else {
    return 0;
  }
  if (i + length > text.size()) return 0;
  for (std::size_t k = 1; k < length; ++k) {
    const unsigned char b = byte(i + k);
    const unsigned char lo = k == 1 ? low : 0x80;
    const unsigned char hi = k == 1 ? high : 0xBF;
    if (b < lo || b > hi) return 0;
  }
  return length;
}

}  // namespace

std::optional<std::string> DecodeText(const char* text) {
  if (text == nullptr) return std::nullopt;
  const std::string_view view(text, std::strlen(text));
  for (std::size_t i = 0; i < view.size();) {
    const std::size_t length = SequenceLength(view, i);
    if (length == 0) {
      throw DecodeError("'utf-8' codec can't decode byte at position " + std::to_string(i) +
                        ": invalid UTF-8");
    }
    i += length;
  }
  return std::string(view);
}

}  // namespace travek::evtrix_wrapper::detail
