// Locates the collector password inside a parameter text without building a JSON value,
// so that the password can be moved into a fixed buffer and masked in place.
#pragma once

#include <cstddef>
#include <string_view>
#include <vector>

namespace TravekCommon {

// Bytes of one string value inside the text: from just behind its opening quote to just
// before its closing quote, escapes left as they stand.
struct PasswordSpan {
  std::size_t offset = 0;
  std::size_t length = 0;
  bool operator==(const PasswordSpan&) const = default;
};

// Every string value of "password" inside the top-level member "info", in text order
// (keys compared after JSON unescaping; whitespace anywhere). A JSON reader keeps the
// last of duplicated keys, so the last span is the password the adaption sees. A
// "password" of another type, one nested deeper, or a text that stops being JSON before
// a match gives no span.
std::vector<PasswordSpan> FindInfoPasswordSpans(std::string_view text);

}  // namespace TravekCommon
