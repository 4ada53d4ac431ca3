// Helpers shared by the bounds-checked functions; private to the library.
#pragma once

#include <cstddef>
#include <cstdint>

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

inline bool Aligned8(const void* p) { return (reinterpret_cast<std::uintptr_t>(p) & 7U) == 0; }

}  // namespace travek::bounds
