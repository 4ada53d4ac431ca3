// Numbered log lines of one length for the loggers' tests, which must tell a line that is
// whole from a fragment or from two lines glued together, and find a line that went missing.
// 100 bytes with the line feed, so that line ends do not meet page boundaries; padded with
// hex digits that compressors shrink only by about half, so that compressing a few MiB of
// them takes a while.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <sstream>
#include <string>
#include <vector>

namespace travek::testing {

inline constexpr std::size_t kNumberedLineLength = 99;  // without the line feed

inline std::string NumberedLine(int n) {
  char head[16];
  std::snprintf(head, sizeof head, "line %07d ", n);
  std::string line(head);
  std::uint64_t x = 0x9E3779B97F4A7C15ull * static_cast<std::uint64_t>(n + 1);
  while (line.size() < kNumberedLineLength - 4) {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    line += "0123456789abcdef"[x & 15];
  }
  return line + " end";
}

// The numbers of a text of numbered lines, in order; a line that is not whole fails the test
// and counts as -1.
inline std::vector<int> LineNumbers(const std::string& text) {
  std::vector<int> numbers;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    int n = line.size() == kNumberedLineLength && line.starts_with("line ") ? std::atoi(line.c_str() + 5) : -1;
    if (n < 0 || line != NumberedLine(n)) {
      ADD_FAILURE() << "malformed line: " << line.substr(0, 200) << (line.size() > 200 ? "..." : "");
      n = -1;
    }
    numbers.push_back(n);
  }
  return numbers;
}

// The numbers run from `first` to `last` without a gap or a repeat.
inline void ExpectRun(const std::vector<int>& numbers, int first, int last) {
  ASSERT_FALSE(numbers.empty()) << "no line";
  EXPECT_EQ(numbers.front(), first);
  EXPECT_EQ(numbers.back(), last);
  for (std::size_t i = 1; i < numbers.size(); ++i) {
    if (numbers[i] != numbers[i - 1] + 1) {
      ADD_FAILURE() << "line " << numbers[i - 1] << " is followed by line " << numbers[i];
      return;
    }
  }
}

}  // namespace travek::testing
