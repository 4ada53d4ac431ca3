// memset_s and its optimised variants.
#include <cstring>

#include "bounds/bounds_checked.h"
#include "internal.h"

namespace travek::bounds {
namespace {

[[gnu::noinline]] errno_t SecFillFailPath(void* dest, std::size_t destMax, int c,
                                          std::size_t count) {
  (void)count;  // only reached with count > destMax once dest and destMax are valid
  if (destMax == 0 || destMax > kMaxSize) return BOUNDS_ERANGE;
  if (dest == nullptr) return BOUNDS_EINVAL;
  std::memset(dest, c, destMax);
  FillBarrier(dest);
  return BOUNDS_ERANGE_AND_RESET;
}

inline constexpr std::size_t kInlineFillMax = 32;

alignas(8) constexpr unsigned char kZeroBlock[kInlineFillMax] = {};
alignas(8) constexpr unsigned char kOnesBlock[kInlineFillMax] = {
    0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF,
    0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};

// Fills 1 to 32 bytes without a library call: an aligned fill with 0 or 255 copies words of a
// constant block, anything else goes byte by byte.
inline void SmallFill(unsigned char* d, int c, std::size_t count) {
  if (count >= 8 && Aligned8(d) && (c == 0 || c == 0xFF)) {
    const unsigned char* block = c == 0 ? kZeroBlock : kOnesBlock;
    std::uint64_t w;
    __builtin_memcpy(&w, block, 8);
    std::size_t i = 0;
    for (; i + 8 <= count; i += 8) __builtin_memcpy(d + i, &w, 8);
    if (i < count) __builtin_memcpy(d + count - 8, &w, 8);
  } else {
    const auto byte = static_cast<unsigned char>(c);
    for (std::size_t i = 0; i < count; ++i) d[i] = byte;
  }
  FillBarrier(d);
}

}  // namespace
}  // namespace travek::bounds

using namespace travek::bounds;

extern "C" errno_t memset_s(void* dest, size_t destMax, int c, size_t count) {
  if (__builtin_expect(dest != nullptr && destMax <= kMaxSize && count <= destMax, 1)) {
    std::memset(dest, c, count);
    FillBarrier(dest);
    return BOUNDS_EOK;
  }
  return SecFillFailPath(dest, destMax, c, count);
}

// The optimised fills: small counts are filled inline. kTestLimit false leaves the size
// limit out of the success path (the failure path still applies it).
template <bool kTestLimit>
inline errno_t OptFill(void* dest, size_t destMax, int c, size_t count) {
  if (__builtin_expect(dest != nullptr && (!kTestLimit || destMax <= kMaxSize) && count <= destMax, 1)) {
    if (count > kInlineFillMax) {
      std::memset(dest, c, count);
      FillBarrier(dest);
    } else {
      SmallFill(static_cast<unsigned char*>(dest), c, count);
    }
    return BOUNDS_EOK;
  }
  return SecFillFailPath(dest, destMax, c, count);
}

extern "C" errno_t memset_sOptAsm(void* dest, size_t destMax, int c, size_t count) {
  return OptFill<true>(dest, destMax, c, count);
}

extern "C" errno_t memset_sOptTc(void* dest, size_t destMax, int c, size_t count) {
  return OptFill<false>(dest, destMax, c, count);
}
