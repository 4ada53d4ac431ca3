// What a logger kept of numbered lines written into a file system that filled up: `tried`
// lines (0 to tried - 1) while it was full, then `later` more once it had room again. The
// loggers' full-disk tests share it, so that both ask the same of a line that fit only in
// part.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "testing/numbered_lines.h"

namespace travek::testing {

// The kept text runs from line 0 without a gap to a line short of the last one tried (the
// disk filled up, and no fragment of the line that did not fit stayed), then holds the later
// lines whole, each once.
inline void ExpectFullDiskLines(const std::string& kept, int tried, int later) {
  const std::vector<int> numbers = LineNumbers(kept);
  ASSERT_GT(numbers.size(), static_cast<std::size_t>(later));
  const std::vector<int> before(numbers.begin(), numbers.end() - later);
  ExpectRun(before, 0, before.back());
  EXPECT_LT(before.back(), tried - 1) << "the disk never filled";
  ExpectRun(std::vector<int>(numbers.end() - later, numbers.end()), tried, tried + later - 1);
}

}  // namespace travek::testing
