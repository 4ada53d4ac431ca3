/*
 * Checks a C string one UTF-8 sequence at a time before copying it, so callers get nullopt,
 * well-formed text or a DecodeError.
 */
#include "text.h"

#include <cstddef>
#include <cstring>
#include <string_view>

#include "common/utf8.h"
#include "evtrix_wrapper/config.h"

namespace travek::evtrix_wrapper::detail {
std::optional<std::string> DecodeText(const char* text) {
  if (text == nullptr) return std::nullopt;
  const std::string_view view(text, std::strlen(text));
  for (std::size_t i = 0; i < view.size();) {
    const std::size_t length = Utf8SequenceLength(view, i);
    if (length == 0) {
      // For the bytes "bad \xff text" four one-byte characters pass and the error names position
      // 4.
      throw DecodeError("'utf-8' codec can't decode byte at position " + std::to_string(i) +
                        ": invalid UTF-8");
    }
    i += length;
  }
  return std::string(view);
}

}  // namespace travek::evtrix_wrapper::detail
