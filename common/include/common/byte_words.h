// Scanning a long text eight bytes at a time (the report text of a result runs to hundreds of
// megabytes): a word of the text, and tests of its bytes. The tests never say "none" when a
// byte of the kind is there; they may say "some" when none is, so a caller looks at the bytes
// of such a word one by one.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>

namespace travek {

inline constexpr std::size_t kWordBytes = sizeof(std::uint64_t);

// The eight bytes of the text from `at` on (at + 8 must not pass its end).
inline std::uint64_t WordAt(std::string_view text, std::size_t at) {
  std::uint64_t word = 0;
  std::memcpy(&word, text.data() + at, sizeof word);
  return word;
}

namespace byte_words_detail {
inline constexpr std::uint64_t kOnes = 0x0101010101010101ULL;
inline constexpr std::uint64_t kHighs = 0x8080808080808080ULL;
}  // namespace byte_words_detail

// Whether a byte of the word is below n (n at most 128).
inline bool AnyByteBelow(std::uint64_t word, unsigned char n) {
  using namespace byte_words_detail;
  return ((word - kOnes * n) & ~word & kHighs) != 0;
}

// Whether a byte of the word is b.
inline bool AnyByteIs(std::uint64_t word, unsigned char b) { return AnyByteBelow(word ^ (byte_words_detail::kOnes * b), 1); }

// Whether a byte of the word is 0x80 or above.
inline bool AnyHighByte(std::uint64_t word) { return (word & byte_words_detail::kHighs) != 0; }

// The end of the run of bytes from `at` on that `byte_ok` takes, a word at a time while
// `word_ok` takes all eight bytes of one (it says so of no word that holds another byte).
template <class WordOk, class ByteOk>
std::size_t RunEnd(std::string_view text, std::size_t at, WordOk word_ok, ByteOk byte_ok) {
  while (at + kWordBytes <= text.size() && word_ok(WordAt(text, at))) at += kWordBytes;
  while (at < text.size() && byte_ok(static_cast<unsigned char>(text[at]))) ++at;
  return at;
}

}  // namespace travek
