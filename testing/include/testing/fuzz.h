// Shared by the fuzz harnesses.
#pragma once

#include <cstdio>
#include <cstdlib>

namespace travek::testing {

// A property of the reader did not hold: names it and aborts, which libFuzzer reports as a
// finding and keeps the input.
[[noreturn]] inline void FuzzFail(const char* what) {
  std::fprintf(stderr, "property failed: %s\n", what);
  std::abort();
}

}  // namespace travek::testing
