// memmove_s: a copy that is correct for overlapping ranges.
#include <cstring>

#include "bounds/bounds_checked.h"
#include "internal.h"

using namespace travek::bounds;

extern "C" errno_t memmove_s(void* dest, size_t destMax, const void* src, size_t count) {
  if (const errno_t error = CheckCopyArguments(dest, destMax, src, count); error != BOUNDS_EOK) {
    return error;
  }
  if (count != 0 && dest != src) std::memmove(dest, src, count);
  return BOUNDS_EOK;
}
