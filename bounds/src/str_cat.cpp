// strcat_s: appends a terminated text to the text in a buffer of stated capacity.
#include <cstdint>
#include <cstring>

#include "bounds/bounds_checked.h"
#include "internal.h"

namespace travek::bounds {
namespace {

// strnlen(src, room); with more than 8 bytes of room the first eight characters are looked at
// directly, since most appended texts are short.
inline std::size_t SourceLength(const char* src, std::size_t room) {
  if (room <= 8) return strnlen(src, room);
  for (std::size_t i = 0; i < 8; ++i) {
    if (src[i] == '\0') return i;
  }
  return 8 + strnlen(src + 8, room - 8);
}

}  // namespace
}  // namespace travek::bounds

using namespace travek::bounds;

extern "C" errno_t strcat_s(char* strDest, size_t destMax, const char* strSrc) {
  if (destMax == 0 || destMax > kMaxSize) return BOUNDS_ERANGE;
  if (strDest == nullptr) return BOUNDS_EINVAL;
  if (strSrc == nullptr) {
    strDest[0] = '\0';
    return BOUNDS_EINVAL_AND_RESET;
  }
  const std::size_t dlen = strnlen(strDest, destMax);
  const std::size_t slen = SourceLength(strSrc, destMax - dlen);
  const bool unterminated = dlen == destMax;

  // The append writes strDest[dlen .. dlen + slen]; the source must not touch those bytes.
  const auto d = reinterpret_cast<std::uintptr_t>(strDest);
  const auto s = reinterpret_cast<std::uintptr_t>(strSrc);
  if ((s > d && s - d <= dlen + slen) || (s < d && d - s <= slen)) {
    strDest[0] = '\0';
    // A source right behind an unterminated destination is reported as the missing terminator.
    const bool behindText = s > d && s - d >= dlen;
    return behindText && unterminated ? BOUNDS_EINVAL_AND_RESET : BOUNDS_EOVERLAP_AND_RESET;
  }
  if (s == d) {
    strDest[0] = '\0';
    return unterminated ? BOUNDS_EINVAL_AND_RESET : BOUNDS_ERANGE_AND_RESET;
  }
  if (dlen + slen >= destMax) {
    strDest[0] = '\0';
    return unterminated ? BOUNDS_EINVAL_AND_RESET : BOUNDS_ERANGE_AND_RESET;
  }
  std::memcpy(strDest + dlen, strSrc, slen + 1);
  return BOUNDS_EOK;
}
