// vsprintf_s, SecVsnprintfImpl and the table-driven format engine behind them.
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <cwchar>
#include <memory>

#include "bounds/bounds_checked.h"
#include "internal.h"

namespace travek::bounds {
namespace {

// ---------------------------------------------------------------------------------------------
// Output cursor: the room left (the capacity at first) and the write position. A write that
// would take the room below 0 fails and stores nothing.

struct Cursor {
  int room;
  char* pos;
};

inline bool PutChar(Cursor& cur, char ch) {
  if (--cur.room < 0) return false;
  *cur.pos++ = ch;
  return true;
}

// Stores len characters; when they do not all fit, stores what fits and fails.
inline bool PutText(Cursor& cur, const char* text, std::int64_t len) {
  if (len <= cur.room) {
    if (len > 11) {
      std::memcpy(cur.pos, text, static_cast<std::size_t>(len));
    } else {
      for (std::int64_t i = 0; i < len; ++i) cur.pos[i] = text[i];
    }
    cur.pos += len;
    cur.room -= static_cast<int>(len);
    return true;
  }
  for (std::int64_t i = 0; i < len; ++i) {
    if (!PutChar(cur, text[i])) return false;
  }
  return false;
}

// Stores count copies of ch; stops at the first write that fails.
inline bool PutFill(Cursor& cur, char ch, std::int64_t count) {
  if (count <= 0) return true;
  if (count <= cur.room) {
    std::memset(cur.pos, ch, static_cast<std::size_t>(count));
    cur.pos += count;
    cur.room -= static_cast<int>(count);
    return true;
  }
  std::memset(cur.pos, ch, static_cast<std::size_t>(cur.room));
  cur.pos += cur.room;
  cur.room = -1;
  return false;
}

// ---------------------------------------------------------------------------------------------
// Conversion state.

enum : std::uint32_t {
  kSign = 1U << 0,
  kSpace = 1U << 1,
  kLeft = 1U << 2,
  kZero = 1U << 3,
  kAlternate = 1U << 4,
  kShort = 1U << 5,
  kChar = 1U << 6,
  kLong = 1U << 7,
  kLongLong = 1U << 8,
  kLongDouble = 1U << 9,
  kInt64 = 1U << 10,
  kIntMax = 1U << 11,
  kSize = 1U << 12,
  kPtrDiff = 1U << 13,
  kWide = 1U << 14,
  // internal
  kSigned = 1U << 15,
  kNegative = 1U << 16,
  kOctalZero = 1U << 17,
  kPointer = 1U << 18,
};

struct ConversionState {
  std::uint32_t flags = 0;
  int width = 0;
  int precision = -1;  // -1: absent
  bool widthFromArg = false;
  bool precisionFromArg = false;
};

// Width and precision limits: a digit may not be added once the value exceeds kDigitLimit, and
// a value taken from an argument may not exceed kArgLimit.
constexpr int kDigitLimit = 21474836;
constexpr std::int64_t kArgLimit = 214748360;

constexpr int kIntBufferSize = 512;

enum State : std::uint8_t {
  kNormal = 0,
  kPercent = 1,
  kFlag = 2,
  kWidth = 3,
  kDot = 4,
  kPrecision = 5,
  kSizeMod = 6,
  kType = 7,
  kInvalid = 8,
};

// Character classes: 0 other, 1 percent, 2 dot, 3 star, 4 zero, 5 digit, 6 flag, 7 size, 8 type.
constexpr std::uint8_t kCharClass[256] = {
    0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,  // 0x00
    0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,  // 0x10
    6, 0, 0, 6, 0, 1, 0, 0, 0, 0, 3, 6, 0, 6, 2, 0,  // 0x20  space # % * + - .
    4, 5, 5, 5, 5, 5, 5, 5, 5, 5, 0, 0, 0, 0, 0, 0,  // 0x30  0-9
    0, 0, 0, 8, 0, 8, 8, 8, 0, 7, 0, 0, 7, 0, 7, 0,  // 0x40  C E F G I L N
    0, 0, 0, 8, 0, 0, 0, 0, 8, 0, 7, 0, 0, 0, 0, 0,  // 0x50  S X Z
    0, 0, 0, 8, 8, 8, 8, 8, 7, 8, 7, 0, 7, 0, 0, 8,  // 0x60  c d e f g h i j l o
    8, 7, 0, 8, 7, 8, 0, 7, 8, 0, 7, 0, 0, 0, 0, 0,  // 0x70  p q s t u w x z
    0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,  // 0x80
    0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,  // 0x90
    0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,  // 0xA0
    0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,  // 0xB0
    0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,  // 0xC0
    0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,  // 0xD0
    0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,  // 0xE0
    0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,  // 0xF0
};

// Next state, indexed by [class][current state].
constexpr std::uint8_t kNextState[9][9] = {
    // 0  1  2  3  4  5  6  7  8
    {0, 8, 8, 8, 8, 8, 8, 0, 0},  // 0 other
    {1, 0, 8, 8, 8, 8, 8, 1, 0},  // 1 percent
    {0, 4, 4, 4, 8, 8, 8, 0, 0},  // 2 dot
    {0, 3, 3, 8, 5, 8, 8, 0, 0},  // 3 star
    {0, 2, 2, 3, 5, 5, 8, 0, 0},  // 4 zero
    {0, 3, 3, 3, 5, 5, 8, 0, 0},  // 5 digit
    {0, 2, 2, 2, 8, 8, 8, 0, 0},  // 6 flag
    {0, 6, 6, 6, 6, 6, 6, 0, 0},  // 7 size
    {0, 7, 7, 7, 7, 7, 7, 0, 0},  // 8 type
};

constexpr char kLowerDigits[] = "0123456789abcdef";
constexpr char kUpperDigits[] = "0123456789ABCDEF";

// ---------------------------------------------------------------------------------------------
// Emission of a prepared text: padding, prefix, zeros, the text, padding.

// Writes one wide character in the process locale; a character without a multibyte form fails.
inline bool PutWide(Cursor& cur, wchar_t wc) {
  char bytes[MB_LEN_MAX];
  std::mbstate_t state{};
  const std::size_t n = std::wcrtomb(bytes, wc, &state);
  if (n == 0 || n == static_cast<std::size_t>(-1)) return false;
  return PutText(cur, bytes, static_cast<std::int64_t>(n));
}

// Returns the characters written, or -1 when a write failed.
int Emit(Cursor& cur, const ConversionState& conv, const char* prefix, int prefixLen, const char* text,
         const wchar_t* wtext, std::int64_t textLen) {
  char* const start = cur.pos;
  const std::int64_t fill = std::int64_t{conv.width} - textLen - prefixLen;
  const bool left = (conv.flags & kLeft) != 0;
  const bool zero = (conv.flags & kZero) != 0;
  bool ok = true;
  if (!left && !zero) ok = PutFill(cur, ' ', fill);
  if (ok && prefixLen > 0) ok = PutText(cur, prefix, prefixLen);
  if (ok && zero && !left) ok = PutFill(cur, '0', fill);
  if (ok) {
    if (wtext == nullptr) {
      ok = PutText(cur, text, textLen);
    } else {
      for (std::int64_t i = 0; ok && i < textLen; ++i) ok = PutWide(cur, wtext[i]);
    }
  }
  if (ok && left) ok = PutFill(cur, ' ', fill);
  return ok ? static_cast<int>(cur.pos - start) : -1;
}

// ---------------------------------------------------------------------------------------------
// Conversions.

int ConvertInteger(Cursor& cur, ConversionState& conv, char type, va_list* ap) {
  std::uint32_t& flags = conv.flags;
  int radix = 10;
  const char* digits = kLowerDigits;
  char prefix[2];
  int prefixLen = 0;
  switch (type) {
    case 'd':
    case 'i':
      flags |= kSigned;
      break;
    case 'o':
      radix = 8;
      if (flags & kAlternate) flags |= kOctalZero;
      break;
    case 'x':
      radix = 16;
      if (flags & kAlternate) prefix[0] = '0', prefix[1] = 'x', prefixLen = 2;
      break;
    case 'X':
      radix = 16;
      digits = kUpperDigits;
      if (flags & kAlternate) prefix[0] = '0', prefix[1] = 'X', prefixLen = 2;
      break;
    case 'p':
      radix = 16;
      flags |= kPointer | kInt64 | kAlternate;
      prefix[0] = '0', prefix[1] = 'x', prefixLen = 2;
      conv.precision = 0;
      break;
    default:  // 'u'
      break;
  }

  // The argument, read by its size: first match wins.
  std::uint64_t value;
  const bool wide64 = (flags & (kLongLong | kInt64 | kLong | kLongDouble)) != 0;
  const bool other64 = (flags & (kPtrDiff | kIntMax | kSize)) != 0;
  if (flags & kPointer) {
    value = reinterpret_cast<std::uintptr_t>(va_arg(*ap, void*));
    if (value == 0) {
      conv.flags &= ~kZero;
      return Emit(cur, conv, nullptr, 0, "(nil)", nullptr, 5);
    }
  } else if (flags & kSigned) {
    std::int64_t v;
    if (wide64) {
      v = va_arg(*ap, long long);
    } else if (flags & kChar) {
      v = static_cast<signed char>(va_arg(*ap, int));
    } else if (flags & kShort) {
      v = static_cast<short>(va_arg(*ap, int));
    } else if (other64) {
      v = va_arg(*ap, long long);
    } else {
      v = va_arg(*ap, int);
    }
    if (v < 0) {
      flags |= kNegative;
      value = 0 - static_cast<std::uint64_t>(v);
    } else {
      value = static_cast<std::uint64_t>(v);
    }
  } else {
    if (wide64) {
      value = va_arg(*ap, unsigned long long);
    } else if (flags & kChar) {
      value = static_cast<unsigned char>(va_arg(*ap, unsigned int));
    } else if (flags & kShort) {
      value = static_cast<unsigned short>(va_arg(*ap, unsigned int));
    } else if (other64) {
      value = va_arg(*ap, unsigned long long);
    } else {
      value = va_arg(*ap, unsigned int);
    }
  }
  if (!(wide64 || other64 || (flags & kPointer))) value = static_cast<std::uint32_t>(value);

  // Digits from the least significant end; one spare byte for the octal zero.
  char buffer[kIntBufferSize + 1];
  char* const end = buffer + sizeof buffer;
  char* text = end;
  if (value == 0) {
    prefixLen = 0;
  } else if (radix == 10) {
    if (value <= UINT32_MAX) {
      auto v32 = static_cast<std::uint32_t>(value);
      do *--text = static_cast<char>('0' + v32 % 10); while ((v32 /= 10) != 0);
    } else {
      do *--text = static_cast<char>('0' + value % 10); while ((value /= 10) != 0);
    }
  } else {
    const unsigned shift = radix == 16 ? 4 : 3;
    const unsigned mask = static_cast<unsigned>(radix - 1);
    do *--text = digits[value & mask]; while ((value >>= shift) != 0);
  }

  int precision = conv.precision;
  if (precision < 0) {
    precision = 1;
  } else {
    if (!(flags & kPointer)) flags &= ~kZero;
    if (precision > kIntBufferSize) precision = kIntBufferSize;
  }
  while (end - text < precision) *--text = '0';
  if ((flags & kOctalZero) && (text == end || *text != '0')) *--text = '0';

  if (flags & kSigned) {
    if (flags & kNegative) {
      prefix[0] = '-', prefixLen = 1;
    } else if (flags & kSign) {
      prefix[0] = '+', prefixLen = 1;
    } else if (flags & kSpace) {
      prefix[0] = ' ', prefixLen = 1;
    }
  }
  return Emit(cur, conv, prefix, prefixLen, text, nullptr, end - text);
}

int ConvertChar(Cursor& cur, ConversionState& conv, char type, va_list* ap) {
  if (type == 'C' && !(conv.flags & (kShort | kLong | kWide))) conv.flags |= kWide;
  conv.flags &= ~kZero;
  const int arg = va_arg(*ap, int);
  if (conv.flags & (kWide | kLong)) {
    const auto wc = static_cast<wchar_t>(arg);
    return Emit(cur, conv, nullptr, 0, nullptr, &wc, 1);
  }
  const char ch = static_cast<char>(arg);
  return Emit(cur, conv, nullptr, 0, &ch, nullptr, 1);
}

int ConvertString(Cursor& cur, ConversionState& conv, char type, va_list* ap) {
  if (type == 'S' && !(conv.flags & (kShort | kLong | kWide))) conv.flags |= kWide;
  conv.flags &= ~kZero;
  if (conv.flags & (kWide | kLong)) {
    const wchar_t* text = va_arg(*ap, const wchar_t*);
    if (text == nullptr) text = L"(null)";
    std::size_t len = conv.precision < 0 ? std::wcslen(text)
                                         : wcsnlen(text, static_cast<std::size_t>(conv.precision));
    if (len > 536870911) len = 0;
    return Emit(cur, conv, nullptr, 0, nullptr, text, static_cast<std::int64_t>(len));
  }
  const char* text = va_arg(*ap, const char*);
  if (text == nullptr) text = "(null)";
  std::size_t len = conv.precision < 0 ? std::strlen(text)
                                       : strnlen(text, static_cast<std::size_t>(conv.precision));
  if (len >= 2147483648U) len = 0;
  return Emit(cur, conv, nullptr, 0, text, nullptr, static_cast<std::int64_t>(len));
}

struct FreeDeleter {
  void operator()(char* p) const { std::free(p); }
};

// One floating conversion through the C library; the conversion text asks for exactly the
// arguments that follow it. It is built here from a checked conversion, never taken from a
// caller, so clang's warning on a format that is no literal does not apply.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
int SecFloatText(char* buffer, std::size_t size, const char* conversion, ...) {
  va_list args;
  va_start(args, conversion);
  const int n = std::vsnprintf(buffer, size, conversion, args);
  va_end(args);
  return n;
}
#pragma GCC diagnostic pop

// Returns the characters written (0 when the conversion produces nothing), or -1.
int ConvertFloat(Cursor& cur, const ConversionState& conv, char type, va_list* ap) {
  const bool longDouble = (conv.flags & kLongDouble) != 0;
  // The value is read even when the conversion then produces nothing, so that the following
  // conversions still get their own arguments.
  long double ldValue = 0;
  double dValue = 0;
  if (longDouble) {
    ldValue = va_arg(*ap, long double);
  } else {
    dValue = va_arg(*ap, double);
  }
  const int precision = conv.precision < 0 ? 6 : conv.precision;
  if (precision > (longDouble ? 214743388 : 214748011)) return 0;
  std::int64_t size = std::int64_t{precision} + (longDouble ? 4974 : 351);
  if (conv.width > size) size = std::int64_t{conv.width} + 2;

  char stackBuffer[512];
  std::unique_ptr<char, FreeDeleter> heapBuffer;
  char* buffer = stackBuffer;
  if (size > static_cast<std::int64_t>(sizeof stackBuffer)) {
    heapBuffer.reset(static_cast<char*>(std::malloc(static_cast<std::size_t>(size))));
    if (!heapBuffer) return 0;
    buffer = heapBuffer.get();
  }

  // The conversion text is rebuilt from what was parsed, never the caller's text: width and
  // precision always travel as int arguments, and "L" appears exactly when a long double was
  // read, so the C library reads the same arguments this engine did.
  char conversion[16];
  char* c = conversion;
  *c++ = '%';
  if (conv.flags & kSign) *c++ = '+';
  if (conv.flags & kSpace) *c++ = ' ';
  if (conv.flags & kLeft) *c++ = '-';
  if (conv.flags & kZero) *c++ = '0';
  if (conv.flags & kAlternate) *c++ = '#';
  *c++ = '*';
  *c++ = '.';
  *c++ = '*';
  if (longDouble) *c++ = 'L';
  *c++ = type;
  *c = '\0';

  const int width = (conv.flags & kLeft) ? -conv.width : conv.width;
  const auto bufferSize = static_cast<std::size_t>(size);
  const int n = longDouble ? SecFloatText(buffer, bufferSize, conversion, width, precision, ldValue)
                           : SecFloatText(buffer, bufferSize, conversion, width, precision, dValue);
  if (n < 0 || static_cast<std::int64_t>(n) >= size) return 0;
  return PutText(cur, buffer, n) ? n : -1;
}

// ---------------------------------------------------------------------------------------------

int SecFormatEngine(Cursor& cur, const char* format, va_list* ap) {
  const auto* p = reinterpret_cast<const unsigned char*>(format);
  int written = 0;
  std::uint8_t state = kNormal;
  ConversionState conv;
  while (*p != '\0' && written >= 0) {
    const unsigned char ch = *p;
    state = kNextState[kCharClass[ch]][state];
    switch (state) {
      case kNormal: {
        // A run of plain text up to the next "%" stays in this state; write it at once.
        const unsigned char* run = p + 1;
        if (ch != '%') {
          while (*run != '\0' && *run != '%') ++run;
        }
        const std::int64_t len = run - p;
        if (!PutText(cur, reinterpret_cast<const char*>(p), len)) return -1;
        written += static_cast<int>(len);
        p = run;
        continue;
      }
      case kPercent:
        conv = ConversionState{};
        break;
      case kFlag:
        switch (ch) {
          case '+': conv.flags |= kSign; break;
          case ' ': conv.flags |= kSpace; break;
          case '-': conv.flags |= kLeft; break;
          case '0': conv.flags |= kZero; break;
          case '#': conv.flags |= kAlternate; break;
          default: break;
        }
        break;
      case kWidth:
        if (ch == '*') {
          // 64 bits: the magnitude of INT_MIN does not fit an int.
          std::int64_t width = va_arg(*ap, int);
          conv.widthFromArg = true;
          if (width < 0) {
            conv.flags |= kLeft;
            width = -width;
          }
          if (width > kArgLimit) return -1;
          conv.width = static_cast<int>(width);
        } else if (!conv.widthFromArg) {
          if (conv.width > kDigitLimit) return -1;
          conv.width = conv.width * 10 + (ch - '0');
        }
        break;
      case kDot:
        conv.precision = 0;
        break;
      case kPrecision:
        if (ch == '*') {
          const std::int64_t precision = va_arg(*ap, int);
          conv.precisionFromArg = true;
          if (precision < 0) {
            conv.precision = -1;
          } else if (precision > kArgLimit) {
            return -1;
          } else {
            conv.precision = static_cast<int>(precision);
          }
        } else if (!conv.precisionFromArg) {
          if (conv.precision > kDigitLimit) return -1;
          conv.precision = conv.precision * 10 + (ch - '0');
        }
        break;
      case kSizeMod:
        switch (ch) {
          case 'h':
            if (p[1] == 'h') {
              conv.flags |= kChar;
              ++p;
            } else {
              conv.flags |= kShort;
            }
            break;
          case 'l':
            if (p[1] == 'l') {
              conv.flags |= kLongLong;
              ++p;
            } else {
              conv.flags |= kLong;
            }
            break;
          case 'L':
          case 'q':
            conv.flags |= kLongDouble;
            break;
          case 'I':
            if (p[1] == '6' && p[2] == '4') {
              conv.flags |= kInt64;
              p += 2;
            } else if (p[1] == '3' && p[2] == '2') {
              conv.flags &= ~kInt64;
              p += 2;
            } else if (p[1] != '\0' && std::strchr("diouxX", p[1]) != nullptr) {
              conv.flags |= kInt64;
            } else {
              // Not a size after all: the "I" is plain text and so is what follows it.
              if (!PutChar(cur, 'I')) return -1;
              ++written;
              state = kNormal;
            }
            break;
          case 'j': conv.flags |= kIntMax; break;
          case 'z':
          case 'Z': conv.flags |= kSize; break;
          case 't': conv.flags |= kPtrDiff; break;
          case 'w': conv.flags |= kWide; break;
          default: break;  // 'N' has no effect
        }
        break;
      case kType: {
        int n;
        switch (ch) {
          case 'c':
          case 'C':
            n = ConvertChar(cur, conv, static_cast<char>(ch), ap);
            break;
          case 's':
          case 'S':
            n = ConvertString(cur, conv, static_cast<char>(ch), ap);
            break;
          case 'e':
          case 'E':
          case 'f':
          case 'F':
          case 'g':
          case 'G':
            n = ConvertFloat(cur, conv, static_cast<char>(ch), ap);
            break;
          default:
            n = ConvertInteger(cur, conv, static_cast<char>(ch), ap);
            break;
        }
        if (n < 0) return -1;
        written += n;
        break;
      }
      default:  // kInvalid
        return -1;
    }
    ++p;
  }
  if (written < 0) return -1;
  return (state == kNormal || state == kType) ? written : -1;
}

}  // namespace
}  // namespace travek::bounds

using namespace travek::bounds;

extern "C" int SecVsnprintfImpl(char* string, size_t count, const char* format, va_list argList) {
  // vsprintf_s checks these before it calls; a direct caller gets -1 instead of a wild write.
  if (string == nullptr || format == nullptr || count == 0 || count > kMaxSize) return -1;
  Cursor cur{static_cast<int>(count), string};
  va_list args;
  va_copy(args, argList);
  const int n = SecFormatEngine(cur, format, &args);
  va_end(args);
  if (n < 0) {
    if (cur.room < 0) {
      string[count - 1] = '\0';
      return -2;
    }
    string[0] = '\0';
    return -1;
  }
  if (--cur.room < 0) {
    string[count - 1] = '\0';
    return -2;
  }
  *cur.pos = '\0';
  return n;
}

extern "C" int vsprintf_s(char* strDest, size_t destMax, const char* format, va_list argList) {
  if (format == nullptr || strDest == nullptr || destMax == 0 || destMax > kMaxSize) {
    if (strDest != nullptr && destMax != 0 && destMax <= kMaxSize) strDest[0] = '\0';
    return -1;
  }
  va_list args;
  va_copy(args, argList);
  const int n = SecVsnprintfImpl(strDest, destMax, format, args);
  va_end(args);
  if (n < 0) {
    strDest[0] = '\0';
    return -1;
  }
  return n;
}
