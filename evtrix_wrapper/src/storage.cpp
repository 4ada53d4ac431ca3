/*
 * Builds the memory that records handed to the library point into: TextStore makes terminated
 * copies, and TextArray lines up pointers to such copies.
 */
#include "storage.h"

#include <limits>
#include <stdexcept>
#include <utility>

#include "text.h"

namespace travek::evtrix_wrapper::detail {

char* TextStore::Keep(std::string_view text) {
  copies_.emplace_back(std::make_unique<char[]>(text.size() + 1));
  char* copy = copies_.back().get();
  text.copy(copy, text.size());
  copy[text.size()] = '\0';
  return copy;
}

char** TextArray::Set(const std::vector<std::string>& texts) {
  // The new set is built aside, so an exception leaves the old array and copies in place. Moving
  // the store moves the unique_ptrs and not the character blocks, so the collected pointers stay
  // valid.
  TextStore store;
  std::vector<char*> pointers;
  pointers.reserve(texts.size());
  for (const std::string& text : texts) pointers.push_back(store.Keep(text));
  store_ = std::move(store);
  pointers_ = std::move(pointers);
  return ArrayOrNull(pointers_);
}

std::uint32_t Count32(std::size_t size, const char* what) {
  if (size > std::numeric_limits<std::uint32_t>::max()) {
    throw std::length_error(std::string(what) + ": too many entries for a 32-bit count");
  }
  return static_cast<std::uint32_t>(size);
}

std::vector<std::string> DecodeTexts(const char* const* texts, std::size_t count) {
  std::vector<std::string> decoded;
  if (texts == nullptr) return decoded;
  decoded.reserve(count);
  // A null entry becomes an empty string, which keeps indexes in step with the library's array.
  for (std::size_t i = 0; i < count; ++i) decoded.push_back(DecodeText(texts[i]).value_or(""));
  return decoded;
}

}  // namespace travek::evtrix_wrapper::detail
