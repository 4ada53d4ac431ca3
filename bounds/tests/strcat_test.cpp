// strcat_s: error numbers and the whole destination buffer after each case.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "bounds/bounds_checked.h"

namespace {

constexpr std::size_t kGuard = 16;

// Runs strcat_s on a buffer that holds `initial` (copied byte for byte, no terminator added)
// inside guard bytes, and checks the result and every byte afterwards.
void Check(const char* what, const std::string& initial, std::size_t destMax, const char* src,
           errno_t expected, const std::string& after) {
  SCOPED_TRACE(what);
  char bytes[kGuard + 64 + kGuard];
  std::memset(bytes, '#', sizeof bytes);
  char* dest = bytes + kGuard;
  std::memcpy(dest, initial.data(), initial.size());
  char expectedBytes[sizeof bytes];
  std::memcpy(expectedBytes, bytes, sizeof bytes);
  std::memcpy(expectedBytes + kGuard, after.data(), after.size());
  EXPECT_EQ(strcat_s(dest, destMax, src), expected);
  EXPECT_EQ(std::string(bytes, sizeof bytes), std::string(expectedBytes, sizeof bytes));
}

using std::string_literals::operator""s;

TEST(StrCat, EdgeCases) {
  Check("destMax 0", "ab\0"s, 0, "cd", 34, "ab\0"s);
  Check("destMax above the limit", "ab\0"s, 2147483648U, "cd", 34, "ab\0"s);
  Check("null src empties dest", "ab\0"s, 8, nullptr, 150, "\0b\0"s);
  Check("fits exactly", "ab\0"s, 5, "cd", 0, "abcd\0"s);
  Check("one byte short", "ab\0##"s, 4, "cd", 162, "\0b\0##"s);
  Check("unterminated destination", "abcdefgh"s, 8, "x", 150, "\0bcdefgh"s);
  Check("empty source", "ab\0"s, 3, "", 0, "ab\0"s);
  Check("empty destination", "\0"s, 4, "abc", 0, "abc\0"s);
  Check("8 characters into 9 bytes of room", "a\0"s, 10, "12345678", 0, "a12345678\0"s);
  Check("9 characters into 9 bytes of room", "a\0"s, 10, "123456789", 162, "\0\0"s);
  Check("long source fits", "a\0"s, 40, "123456789012345678901234567890", 0,
        "a123456789012345678901234567890\0"s);
  Check("long source one too long", "a\0"s, 31, "123456789012345678901234567890", 162, "\0\0"s);
}

TEST(StrCat, NullDest) { EXPECT_EQ(strcat_s(nullptr, 8, "x"), 22); }

TEST(StrCat, SourceInsideOrAgainstDestination) {
  char buf[32];
  std::strcpy(buf, "abcd");
  EXPECT_EQ(strcat_s(buf, sizeof buf, buf), 162);
  EXPECT_EQ(std::string(buf, 5), "\0bcd\0"s);

  std::memset(buf, 'z', 8);
  EXPECT_EQ(strcat_s(buf, 8, buf), 150);  // the same buffer, unterminated
  EXPECT_EQ(buf[0], '\0');

  std::strcpy(buf, "abcd");
  EXPECT_EQ(strcat_s(buf, sizeof buf, buf + 2), 182);  // begins inside the text
  EXPECT_EQ(std::string(buf, 5), "\0bcd\0"s);

  std::strcpy(buf, "abcd");
  std::strcpy(buf + 5, "xy");
  EXPECT_EQ(strcat_s(buf, sizeof buf, buf + 5), 182);  // right behind it, inside the append
  EXPECT_EQ(buf[0], '\0');

  char big[64];
  std::strcpy(big + 40, "abcd");
  std::strcpy(big, "xyz");
  EXPECT_EQ(strcat_s(big + 40, 16, big), 0);  // below dest, ends before it
  EXPECT_STREQ(big + 40, "abcdxyz");
  std::strcpy(big + 40, "ab");
  std::strcpy(big + 37, "cd");  // "cd\0" ends right before dest
  EXPECT_EQ(strcat_s(big + 40, 16, big + 37), 0);
  EXPECT_STREQ(big + 40, "abcd");
  std::strcpy(big + 40, "ab");
  std::strcpy(big + 38, "cd");  // its terminator is dest[0]
  EXPECT_EQ(strcat_s(big + 40, 16, big + 38), 182);

  // Unterminated dest with the source right behind its capacity: 150.
  std::memset(buf, 'q', 8);
  std::strcpy(buf + 8, "tail");
  EXPECT_EQ(strcat_s(buf, 8, buf + 8), 150);
  EXPECT_EQ(buf[0], '\0');
}

}  // namespace
