// memcpy_s and its optimised variants.
#include <cstring>

#include "bounds/bounds_checked.h"
#include "internal.h"

namespace travek::bounds {
namespace {

// Decides the error of a copy whose combined success test failed.
[[gnu::noinline]] errno_t SecCopyFailPath(void* dest, std::size_t destMax, const void* src,
                                          std::size_t count) {
  if (const errno_t error = CheckCopyArguments(dest, destMax, src, count); error != BOUNDS_EOK) {
    return error;
  }
  if (Overlap(dest, src, count)) return ResetAndFail(dest, destMax, BOUNDS_EOVERLAP_AND_RESET);
  return BOUNDS_EOK;  // count 0, or dest equal to src: nothing to do
}

// Copies 1 to 64 bytes without a library call: byte-wise for unaligned buffers, else in
// 8-byte words, the last word overlapping the previous one when count is not a multiple of 8.
inline void SmallCopy(unsigned char* d, const unsigned char* s, std::size_t count) {
  if (count < 8 || !Aligned8(d) || !Aligned8(s)) {
    for (std::size_t i = 0; i < count; ++i) d[i] = s[i];
    return;
  }
  std::uint64_t w;
  std::size_t i = 0;
  for (; i + 8 <= count; i += 8) {
    __builtin_memcpy(&w, s + i, 8);
    __builtin_memcpy(d + i, &w, 8);
  }
  if (i < count) {
    __builtin_memcpy(&w, s + count - 8, 8);
    __builtin_memcpy(d + count - 8, &w, 8);
  }
}

inline constexpr std::size_t kInlineCopyMax = 64;

}  // namespace
}  // namespace travek::bounds

using namespace travek::bounds;

extern "C" errno_t memcpy_s(void* dest, size_t destMax, const void* src, size_t count) {
  if (__builtin_expect(dest != nullptr && src != nullptr && count != 0 && count <= destMax &&
                           destMax <= kMaxSize && Disjoint(dest, src, count),
                       1)) {
    std::memcpy(dest, src, count);
    return BOUNDS_EOK;
  }
  return SecCopyFailPath(dest, destMax, src, count);
}

// The optimised copies: small counts are copied inline. kTestLimit false leaves the size
// limit out of the success path (the failure path still applies it).
template <bool kTestLimit>
inline errno_t OptCopy(void* dest, size_t destMax, const void* src, size_t count) {
  if (__builtin_expect(dest != nullptr && src != nullptr && count != 0 && count <= destMax &&
                           (!kTestLimit || destMax <= kMaxSize) && Disjoint(dest, src, count),
                       1)) {
    if (count > kInlineCopyMax) {
      std::memcpy(dest, src, count);
    } else {
      SmallCopy(static_cast<unsigned char*>(dest), static_cast<const unsigned char*>(src), count);
    }
    return BOUNDS_EOK;
  }
  return SecCopyFailPath(dest, destMax, src, count);
}

extern "C" errno_t memcpy_sOptAsm(void* dest, size_t destMax, const void* src, size_t count) {
  return OptCopy<true>(dest, destMax, src, count);
}

extern "C" errno_t memcpy_sOptTc(void* dest, size_t destMax, const void* src, size_t count) {
  return OptCopy<false>(dest, destMax, src, count);
}
