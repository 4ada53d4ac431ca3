// Helpers shared by the bounds-checked functions; private to the library.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "bounds/bounds_checked.h"

namespace travek::bounds {

inline constexpr std::size_t kMaxSize = 0x7FFFFFFF;

// Keeps the compiler from dropping a fill whose bytes are never read again (a wiped secret).
inline void FillBarrier(const void* p) { __asm__ __volatile__("" : : "r"(p) : "memory"); }

// Pointer arithmetic on addresses could wrap at the top of the address space; distances on
// uintptr_t cannot.
inline bool Disjoint(const void* dest, const void* src, std::size_t count) {
  const auto d = reinterpret_cast<std::uintptr_t>(dest);
  const auto s = reinterpret_cast<std::uintptr_t>(src);
  return d >= s ? d - s >= count : s - d >= count;
}

// True when [src, src+count) and [dest, dest+count) share a byte and do not start together.
inline bool Overlap(const void* dest, const void* src, std::size_t count) {
  const auto d = reinterpret_cast<std::uintptr_t>(dest);
  const auto s = reinterpret_cast<std::uintptr_t>(src);
  return (s < d && d - s < count) || (d < s && s - d < count);
}

// Sets every byte of the destination to zero (keeping the fill) and returns the error.
inline errno_t ResetAndFail(void* dest, std::size_t destMax, errno_t error) {
  std::memset(dest, 0, destMax);
  FillBarrier(dest);
  return error;
}

// The argument checks that copy and move share, in their fixed order: BOUNDS_EOK when the
// arguments pass, else the error (after the reset where the error number says so).
inline errno_t CheckCopyArguments(void* dest, std::size_t destMax, const void* src, std::size_t count) {
  if (destMax == 0 || destMax > kMaxSize) return BOUNDS_ERANGE;
  if (dest == nullptr) return BOUNDS_EINVAL;
  if (src == nullptr) return ResetAndFail(dest, destMax, BOUNDS_EINVAL_AND_RESET);
  if (count > destMax) return ResetAndFail(dest, destMax, BOUNDS_ERANGE_AND_RESET);
  return BOUNDS_EOK;
}

inline bool Aligned8(const void* p) { return (reinterpret_cast<std::uintptr_t>(p) & 7U) == 0; }

}  // namespace travek::bounds
