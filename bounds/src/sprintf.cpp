// sprintf_s: the variadic form of vsprintf_s.
#include "bounds/bounds_checked.h"

extern "C" int sprintf_s(char* strDest, size_t destMax, const char* format, ...) {
  va_list args;
  va_start(args, format);
  const int n = vsprintf_s(strDest, destMax, format, args);
  va_end(args);
  return n;
}
