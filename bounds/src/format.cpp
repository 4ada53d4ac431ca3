// Placeholder until the format engine lands.
#include <cstdio>

#include "bounds/bounds_checked.h"

extern "C" int SecVsnprintfImpl(char* string, size_t count, const char* format, va_list argList) {
  int n = std::vsnprintf(string, count, format, argList);
  if (n < 0) return -1;
  if (static_cast<size_t>(n) >= count) return -2;
  return n;
}

extern "C" int vsprintf_s(char* strDest, size_t destMax, const char* format, va_list argList) {
  if (format == nullptr || strDest == nullptr || destMax == 0 || destMax > BOUNDS_MAX_SIZE) {
    if (strDest != nullptr && destMax != 0 && destMax <= BOUNDS_MAX_SIZE) strDest[0] = '\0';
    return -1;
  }
  va_list copy;
  va_copy(copy, argList);
  int n = SecVsnprintfImpl(strDest, destMax, format, copy);
  va_end(copy);
  if (n < 0) {
    strDest[0] = '\0';
    return -1;
  }
  return n;
}
