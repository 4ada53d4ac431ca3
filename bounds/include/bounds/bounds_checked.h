// Bounds-checked memory, string and formatted-output functions.
// Every function states the destination's capacity and returns 0 or an error number
// (formatted output: the character count, or -1; SecVsnprintfImpl also -2 on truncation).
#pragma once

#include <stdarg.h>
#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef int errno_t;

// Error numbers shared by the whole family.
enum {
  BOUNDS_EOK = 0,
  BOUNDS_EINVAL = 22,             // dest is null
  BOUNDS_ERANGE = 34,             // destMax is 0 or above BOUNDS_MAX_SIZE
  BOUNDS_EINVAL_AND_RESET = 150,  // src is null (destination reset)
  BOUNDS_ERANGE_AND_RESET = 162,  // count too large (destination reset)
  BOUNDS_EOVERLAP_AND_RESET = 182 // overlapping buffers (destination reset)
};

#define BOUNDS_MAX_SIZE 0x7FFFFFFFUL

// The family is part of the documented export list of every library that carries it, so
// it keeps default visibility even though the project builds with hidden visibility.
#define BOUNDS_API __attribute__((visibility("default")))

BOUNDS_API errno_t memcpy_s(void* dest, size_t destMax, const void* src, size_t count);
BOUNDS_API errno_t memcpy_sOptAsm(void* dest, size_t destMax, const void* src, size_t count);
BOUNDS_API errno_t memcpy_sOptTc(void* dest, size_t destMax, const void* src, size_t count);
BOUNDS_API errno_t memset_s(void* dest, size_t destMax, int c, size_t count);
BOUNDS_API errno_t memset_sOptAsm(void* dest, size_t destMax, int c, size_t count);
BOUNDS_API errno_t memset_sOptTc(void* dest, size_t destMax, int c, size_t count);
BOUNDS_API errno_t memmove_s(void* dest, size_t destMax, const void* src, size_t count);
BOUNDS_API errno_t strcat_s(char* strDest, size_t destMax, const char* strSrc);

BOUNDS_API int vsprintf_s(char* strDest, size_t destMax, const char* format, va_list argList);
BOUNDS_API int SecVsnprintfImpl(char* string, size_t count, const char* format, va_list argList);
BOUNDS_API int sprintf_s(char* strDest, size_t destMax, const char* format, ...)
    __attribute__((format(printf, 3, 4)));

#ifdef __cplusplus
}
#endif
