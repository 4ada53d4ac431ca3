// memmove_s: a copy that is correct for overlapping ranges.
#include <cstring>

#include "bounds/bounds_checked.h"
#include "internal.h"

using namespace travek::bounds;

extern "C" errno_t memmove_s(void* dest, size_t destMax, const void* src, size_t count) {
  if (destMax == 0 || destMax > kMaxSize) return BOUNDS_ERANGE;
  if (dest == nullptr) return BOUNDS_EINVAL;
  if (src == nullptr) {
    std::memset(dest, 0, destMax);
    FillBarrier(dest);
    return BOUNDS_EINVAL_AND_RESET;
  }
  if (count > destMax) {
    std::memset(dest, 0, destMax);
    FillBarrier(dest);
    return BOUNDS_ERANGE_AND_RESET;
  }
  if (count != 0 && dest != src) std::memmove(dest, src, count);
  return BOUNDS_EOK;
}
