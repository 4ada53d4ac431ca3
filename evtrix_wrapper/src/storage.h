// Storage that a wrapper keeps for the pointer fields of a record it fills: text copies,
// text arrays and the counts that go with them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace travek::evtrix_wrapper::detail {

// Owned zero-terminated copies of texts. Each copy keeps its address for as long as the
// store lives, so a record may point at it.
class TextStore {
 public:
  char* Keep(std::string_view text);

 private:
  std::vector<std::unique_ptr<char[]>> copies_;
};

// An owned array of text copies for a list field. Set replaces the previous array and
// copies; an empty list gives a null array.
class TextArray {
 public:
  char** Set(const std::vector<std::string>& texts);

 private:
  TextStore store_;
  std::vector<char*> pointers_;
};

// The array of a list field: null for an empty list, as the library expects.
template <typename T>
T* ArrayOrNull(std::vector<T>& values) {
  return values.empty() ? nullptr : values.data();
}

// The first count entries of a library's array; a null array gives none.
template <typename T>
std::vector<T> ReadArray(const T* values, std::size_t count) {
  if (values == nullptr) return {};
  return std::vector<T>(values, values + count);
}

// A list length as the unsigned 32-bit count the records and functions carry; a longer
// list cannot be described to the library and is refused.
std::uint32_t Count32(std::size_t size, const char* what);

// The first count texts of a library's array, decoded; a null array gives none and a
// null entry reads as the empty text. Throws DecodeError on a text that is not UTF-8.
std::vector<std::string> DecodeTexts(const char* const* texts, std::size_t count);

}  // namespace travek::evtrix_wrapper::detail
