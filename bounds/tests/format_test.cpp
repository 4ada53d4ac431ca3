// vsprintf_s, SecVsnprintfImpl and sprintf_s: the documented cases, a differential run
// against the C library's vsnprintf over generated formats, and truncation at every capacity.
#include <gtest/gtest.h>

#include <cfloat>
#include <clocale>
#include <climits>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "bounds/bounds_checked.h"

// The differential run builds its formats at run time, which is its point; literal formats
// stay checked as ever.
#pragma GCC diagnostic ignored "-Wformat-nonliteral"

namespace {

constexpr std::size_t kGuard = 16;
constexpr char kGuardChar = '#';

struct Out {
  int ret;
  std::string text;  // up to the terminator the function stored
  bool operator==(const Out&) const = default;
};

std::ostream& operator<<(std::ostream& os, const Out& o) {
  return os << "{" << o.ret << ", \"" << o.text << "\"}";
}

enum class Entry { kImpl, kChecked };

// Formats into a buffer of `cap` bytes followed by guard bytes and checks that nothing
// beyond the capacity was written and that the terminator sits where the result says.
Out Call(Entry entry, std::size_t cap, const char* format, va_list args) {
  std::vector<char> bytes(cap + kGuard, kGuardChar);
  const int ret = entry == Entry::kImpl ? SecVsnprintfImpl(bytes.data(), cap, format, args)
                                        : vsprintf_s(bytes.data(), cap, format, args);
  for (std::size_t i = cap; i < bytes.size(); ++i) {
    EXPECT_EQ(bytes[i], kGuardChar) << "written beyond the capacity " << cap << " at " << i;
  }
  if (ret >= 0) {
    EXPECT_LT(static_cast<std::size_t>(ret), cap);
    EXPECT_EQ(bytes[ret], '\0');
    return {ret, std::string(bytes.data(), ret)};
  }
  if (ret == -2) {
    EXPECT_EQ(bytes[cap - 1], '\0');
    return {ret, std::string(bytes.data(), cap - 1)};
  }
  EXPECT_EQ(bytes[0], '\0');
  return {ret, ""};
}

Out Impl(std::size_t cap, const char* format, ...) {
  va_list args;
  va_start(args, format);
  Out out = Call(Entry::kImpl, cap, format, args);
  va_end(args);
  return out;
}

Out Checked(std::size_t cap, const char* format, ...) {
  va_list args;
  va_start(args, format);
  Out out = Call(Entry::kChecked, cap, format, args);
  va_end(args);
  return out;
}

#define EXPECT_FORMAT(expected, ...) EXPECT_EQ(Impl(256, __VA_ARGS__), (Out{int(sizeof(expected)) - 1, expected}))
#define EXPECT_FORMAT_ERROR(...) EXPECT_EQ(Impl(256, __VA_ARGS__), (Out{-1, ""}))

TEST(Format, Integers) {
  EXPECT_FORMAT("-2147483648", "%d", INT_MIN);
  EXPECT_FORMAT("-9223372036854775808", "%lld", LLONG_MIN);
  EXPECT_FORMAT("18446744073709551615", "%llu", ULLONG_MAX);
  EXPECT_FORMAT("   42", "%5d", 42);
  EXPECT_FORMAT("42   ", "%-5d", 42);
  EXPECT_FORMAT("00042", "%05d", 42);
  EXPECT_FORMAT("42   ", "%-05d", 42);
  EXPECT_FORMAT("", "%.0d", 0);
  EXPECT_FORMAT("0", "%d", 0);
  EXPECT_FORMAT("0", "%#o", 0);
  EXPECT_FORMAT("0", "%#x", 0);
  EXPECT_FORMAT("0xff", "%#x", 255);
  EXPECT_FORMAT("0XFF", "%#X", 255);
  EXPECT_FORMAT("+5", "%+ d", 5);
  EXPECT_FORMAT(" 5", "% d", 5);
  EXPECT_FORMAT("5", "%+u", 5U);
  EXPECT_FORMAT("7   ", "%*d", -4, 7);
  EXPECT_FORMAT("-56 200", "%hhd %hhu", 200, 200);
  EXPECT_FORMAT("4464 -1", "%hu %hd", 70000, 65535);
  // Precision is capped at 512 digits.
  EXPECT_EQ(Impl(1024, "%.600d", 1).ret, 512);
}

TEST(Format, Sizes) {
  EXPECT_FORMAT("1099511627776", "%I64d", 1LL << 40);
  EXPECT_FORMAT("1099511627776", "%Id", 1LL << 40);
  EXPECT_FORMAT("ff", "%Ix", 255LL);
  EXPECT_FORMAT("7", "%I32d", 7);
  EXPECT_FORMAT("Iy", "%Iy");
  EXPECT_FORMAT("aI5", "a%-3I5");  // the "%" and what followed up to "I" give nothing
  EXPECT_FORMAT("1099511627776", "%Ld", 1LL << 40);
  EXPECT_FORMAT("1099511627776", "%qd", 1LL << 40);
  EXPECT_FORMAT("-1", "%zd", static_cast<ssize_t>(-1));
  EXPECT_FORMAT("18446744073709551615", "%Zu", SIZE_MAX);
  EXPECT_FORMAT("42", "%Nd", 42);
  EXPECT_FORMAT("x", "%wc", L'x');
  EXPECT_FORMAT("ab", "%ws", L"ab");
}

TEST(Format, PointersTextsAndCharacters) {
  EXPECT_FORMAT("(nil)", "%p", static_cast<void*>(nullptr));
  EXPECT_FORMAT("     (nil)", "%010p", static_cast<void*>(nullptr));
  EXPECT_FORMAT("0x1234", "%p", reinterpret_cast<void*>(0x1234));
  EXPECT_FORMAT("0x1234", "%.8p", reinterpret_cast<void*>(0x1234));
  EXPECT_FORMAT("0x00001234", "%010p", reinterpret_cast<void*>(0x1234));
  EXPECT_FORMAT("0x1234", "%+p", reinterpret_cast<void*>(0x1234));
  EXPECT_FORMAT("(null)", "%s", static_cast<char*>(nullptr));
  EXPECT_FORMAT("(n", "%.2s", static_cast<char*>(nullptr));
  EXPECT_FORMAT("(null)", "%ls", static_cast<wchar_t*>(nullptr));
  EXPECT_FORMAT("ab", "%.2s", "abc");
  EXPECT_FORMAT("   ab", "%05s", "ab");  // zero does not apply to texts
  EXPECT_FORMAT("    x", "%05c", 'x');
  EXPECT_FORMAT("xy", "%.2ls", L"xyz");
  EXPECT_FORMAT("", "%.0ls", L"xyz");
  EXPECT_FORMAT("W Y", "%S %C", L"W", static_cast<wint_t>(L'Y'));
  EXPECT_FORMAT("w y", "%hS %hC", "w", 'y');
  // A wide character with no form in the C locale is an error.
  EXPECT_FORMAT_ERROR("%lc", static_cast<wint_t>(0x263A));
  EXPECT_FORMAT_ERROR("%ls", L"\x263A");
  {
    const Out out = Impl(8, "a%cb", 0);
    EXPECT_EQ(out.ret, 3);
    EXPECT_EQ(out.text, std::string("a\0b", 3));
  }
}

// Wide texts convert in the process locale; width and precision count wide characters.
TEST(Format, WideTextsInUtf8Locale) {
  const char* old = std::setlocale(LC_CTYPE, nullptr);
  const std::string saved = old != nullptr ? old : "C";
  if (std::setlocale(LC_CTYPE, "C.UTF-8") == nullptr) GTEST_SKIP() << "no C.UTF-8 locale";
  EXPECT_FORMAT("\xC3\xA9t\xC3\xA9", "%ls", L"\u00E9t\u00E9");
  EXPECT_FORMAT("\xC3\xA9t", "%.2ls", L"\u00E9t\u00E9");
  EXPECT_FORMAT("  \xE2\x98\xBA|", "%3lc|", static_cast<wint_t>(0x263A));
  EXPECT_EQ(Impl(3, "%lc", static_cast<wint_t>(0x263A)), (Out{-2, "\xE2\x98"}));
  std::setlocale(LC_CTYPE, saved.c_str());
}

TEST(Format, PercentAndErrors) {
  EXPECT_FORMAT("%", "%%");
  EXPECT_FORMAT("100%", "100%%");
  EXPECT_FORMAT_ERROR("%5%");
  EXPECT_FORMAT_ERROR("%n", static_cast<int*>(nullptr));
  EXPECT_FORMAT_ERROR("%a", 1.0);
  EXPECT_FORMAT_ERROR("%A", 1.0);
  EXPECT_FORMAT_ERROR("abc%");
  EXPECT_FORMAT_ERROR("abc%5");
  EXPECT_FORMAT_ERROR("%.5-d", 1);  // flag after the precision
  EXPECT_FORMAT_ERROR("%.5.3d", 1); // second dot
  EXPECT_FORMAT_ERROR("%l5d", 1);   // digit after a size
  EXPECT_FORMAT_ERROR("%y", 1);
  EXPECT_FORMAT_ERROR("%2147483640d", 1);
  EXPECT_FORMAT_ERROR("%.2147483640d", 1);
  EXPECT_FORMAT_ERROR("%*d", 214748361, 1);
  EXPECT_FORMAT_ERROR("%*d", INT_MIN, 1);
  EXPECT_FORMAT_ERROR("%.*d", 214748361, 1);
  EXPECT_FORMAT_ERROR("\xE9%\xE9");  // high characters index the class table as unsigned
  EXPECT_FORMAT("\xE9", "\xE9");
  // The transition table takes a flag after the width back to the flag state.
  EXPECT_FORMAT("1    |", "%5-d|", 1);
  // A digit after a "*" width or precision is ignored.
  EXPECT_FORMAT("   7", "%*9d", 4, 7);
  EXPECT_FORMAT("007", "%.*9d", 3, 7);
  // Characters written before a format error stay behind the cleared first byte.
  char buf[16];
  std::memset(buf, '#', sizeof buf);
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat"
  EXPECT_EQ(sprintf_s(buf, sizeof buf, "abc%y"), -1);  // a bad format on purpose
#pragma GCC diagnostic pop
  EXPECT_EQ(std::string(buf, 4), std::string("\0bc#", 4));
}

TEST(Format, Floats) {
  EXPECT_FORMAT("1.500000", "%f", 1.5);
  EXPECT_FORMAT("1.50", "%.2f", 1.5);
  EXPECT_FORMAT("  1.50|", "%*.*f|", 6, 2, 1.5);
  EXPECT_FORMAT("1.50  |", "%*.*f|", -6, 2, 1.5);
  EXPECT_FORMAT("2.500000 7", "%llf %d", 2.5, 7);  // "ll" does not make it a long double
  EXPECT_FORMAT("3.250000 7", "%Lf %d", 3.25L, 7);
  EXPECT_FORMAT("3.250000", "%qf", 3.25L);
  // A precision above the limit gives nothing for that conversion; the rest goes on, with the
  // following conversions reading their own arguments.
  EXPECT_FORMAT("a|b 9", "a%.214748012f|b %d", 1.0, 9);
  EXPECT_FORMAT("a|b 9", "a%.214743389Lf|b %d", 1.0L, 9);
  // Wide widths and precisions need a heap buffer.
  const Out wide = Impl(1200, "%1000.3f", 2.0);
  EXPECT_EQ(wide.ret, 1000);
  EXPECT_EQ(wide.text.substr(995), "2.000");
  EXPECT_EQ(Impl(1200, "%.900f", 1.0).ret, 902);
}

TEST(Format, CapacityAndArguments) {
  EXPECT_EQ(Impl(4, "abcdef"), (Out{-2, "abc"}));
  EXPECT_EQ(Checked(4, "abcdef"), (Out{-1, ""}));
  EXPECT_EQ(Impl(4, "abc"), (Out{3, "abc"}));
  EXPECT_EQ(Impl(4, "abcd"), (Out{-2, "abc"}));
  EXPECT_EQ(Checked(4, "abc"), (Out{3, "abc"}));
  EXPECT_EQ(Impl(5, "%10d", 1), (Out{-2, "    "}));
  EXPECT_EQ(Impl(5, "%-10d", 1), (Out{-2, "1   "}));

  char buf[8];
  std::memset(buf, '#', sizeof buf);
  EXPECT_EQ(sprintf_s(buf, 0, "x"), -1);
  EXPECT_EQ(buf[0], '#');
  EXPECT_EQ(sprintf_s(buf, 2147483648U, "x"), -1);
  EXPECT_EQ(buf[0], '#');
  EXPECT_EQ(sprintf_s(nullptr, 8, "x"), -1);
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat"
  EXPECT_EQ(sprintf_s(buf, sizeof buf, nullptr), -1);  // a null format on purpose
#pragma GCC diagnostic pop
  EXPECT_EQ(buf[0], '\0');
  buf[0] = '#';
  EXPECT_EQ(Checked(sizeof buf, nullptr).ret, -1);
  va_list none{};
  EXPECT_EQ(SecVsnprintfImpl(nullptr, 8, "x", none), -1);
  EXPECT_EQ(SecVsnprintfImpl(buf, 0, "x", none), -1);
  EXPECT_EQ(SecVsnprintfImpl(buf, 2147483648U, "x", none), -1);
  EXPECT_EQ(buf[0], '#');
  EXPECT_EQ(sprintf_s(buf, sizeof buf, "%s-%d", "ab", 12), 5);
  EXPECT_STREQ(buf, "ab-12");

  // Two 5000-byte parts into 4096 bytes do not fit: -1 and an empty text.
  const std::string part(5000, 'p');
  std::vector<char> big(4096, '#');
  EXPECT_EQ(sprintf_s(big.data(), big.size(), "%s/%s", part.c_str(), part.c_str()), -1);
  EXPECT_EQ(big[0], '\0');
}

// ---------------------------------------------------------------------------------------------
// Differential run: every generated format is formatted by the C library and by both entry
// points into a roomy buffer and must give the same bytes and count; one in every few is also
// formatted at every capacity from 1 to its length + 1.
//
// Only formats whose meaning the C standard fixes are generated, and none where this
// formatter deliberately differs (those are covered above): no "#" on d, i, u, c, s; no "0"
// on c, s, p-with-null; no precision, "+" or " " on p; integer precisions up to 512; "(null)"
// texts; no "ll", "h" or "hh" on floating conversions.

struct Counts {
  std::size_t formats = 0;
  std::size_t truncations = 0;
};

class Differential : public ::testing::Test {
 protected:
  template <typename... A>
  void Check(const std::string& format, A... args) {
    char ref[1024];
    const int n = std::snprintf(ref, sizeof ref, format.c_str(), args...);
    ASSERT_GE(n, 0) << format;
    ASSERT_LT(n, static_cast<int>(sizeof ref)) << format;
    const Out expected{n, std::string(ref, n)};
    ASSERT_EQ(Impl(sizeof ref, format.c_str(), args...), expected) << "format " << format;
    ASSERT_EQ(Checked(sizeof ref, format.c_str(), args...), expected) << "format " << format;
    ++counts_.formats;
    if (counts_.formats % 11 != 0) return;
    ++counts_.truncations;
    for (int cap = 1; cap <= n + 1; ++cap) {
      const Out kept = cap > n ? expected : Out{-2, expected.text.substr(0, cap - 1)};
      ASSERT_EQ(Impl(cap, format.c_str(), args...), kept) << "format " << format << " cap " << cap;
      const Out checked = cap > n ? expected : Out{-1, ""};
      ASSERT_EQ(Checked(cap, format.c_str(), args...), checked)
          << "format " << format << " cap " << cap;
    }
  }

  // Width and precision choices; "*" ones take these argument values.
  struct Part {
    std::string text;
    std::vector<int> starArgs;  // empty: no argument
  };
  static std::vector<Part> Widths() {
    return {{"", {}}, {"1", {}}, {"5", {}}, {"23", {}}, {"*", {-7, 0, 9}}};
  }
  static std::vector<Part> Precisions(const std::vector<std::string>& digits) {
    std::vector<Part> out{{"", {}}, {".", {}}, {".*", {-1, 0, 4}}};
    for (const auto& d : digits) out.push_back({"." + d, {}});
    return out;
  }
  static std::vector<std::string> FlagSets(const std::string& allowed) {
    std::vector<std::string> out;
    for (unsigned mask = 0; mask < (1U << allowed.size()); ++mask) {
      std::string s;
      for (std::size_t i = 0; i < allowed.size(); ++i) {
        if (mask & (1U << i)) s += allowed[i];
      }
      out.push_back(s);
    }
    return out;
  }

  // Calls Check with the star arguments the format needs, then the value.
  template <typename T>
  void WithStars(const std::string& format, const Part& width, const Part& precision, T value) {
    const std::vector<int> none{0};
    for (int w : width.starArgs.empty() ? none : width.starArgs) {
      for (int p : precision.starArgs.empty() ? none : precision.starArgs) {
        if (!width.starArgs.empty() && !precision.starArgs.empty()) {
          Check(format, w, p, value);
        } else if (!width.starArgs.empty()) {
          Check(format, w, value);
        } else if (!precision.starArgs.empty()) {
          Check(format, p, value);
        } else {
          Check(format, value);
        }
        if (HasFatalFailure()) return;
      }
    }
  }

  template <typename T>
  void Integers(const std::string& length, char conversion, bool isSigned) {
    static const long long kValues[] = {0,       1,       -1,        42,        255,
                                        65535,   INT_MAX, INT_MIN,   LLONG_MAX, LLONG_MIN,
                                        0x123456789abcdefLL};
    const std::string flags = std::string("-+ 0") + (isSigned || conversion == 'u' ? "" : "#");
    for (const auto& f : FlagSets(flags)) {
      for (const auto& w : Widths()) {
        for (const auto& p : Precisions({"0", "3", "25"})) {
          const std::string format = "<%" + f + w.text + p.text + length + conversion + ">";
          for (long long v : kValues) {
            WithStars(format, w, p, static_cast<T>(v));
            if (HasFatalFailure()) return;
          }
        }
      }
    }
  }

  template <typename T>
  void Floats(const std::string& length, char conversion) {
    static const T kValues[] = {0.0,  -0.0,   1.5,      -2.25, 1e-5, 123456.789,
                                1e300, -1e-300, static_cast<T>(INFINITY), -static_cast<T>(INFINITY),
                                static_cast<T>(NAN), static_cast<T>(0.1)};
    for (const auto& f : FlagSets("-+ 0#")) {
      for (const auto& w : Widths()) {
        for (const auto& p : Precisions({"0", "3", "17"})) {
          const std::string format = "%" + f + w.text + p.text + length + conversion + "|";
          for (T v : kValues) {
            if (std::fabs(static_cast<double>(v)) > 1e200 && conversion != 'e' && conversion != 'E' &&
                conversion != 'g' && conversion != 'G' && !std::isinf(static_cast<double>(v))) {
              continue;  // %f of 1e300 is longer than the reference buffer
            }
            WithStars(format, w, p, v);
            if (HasFatalFailure()) return;
          }
        }
      }
    }
  }

  Counts counts_;
};

TEST_F(Differential, Integers) {
  for (char c : std::string("di")) {
    Integers<int>("hh", c, true);
    Integers<int>("h", c, true);
    Integers<int>("", c, true);
    Integers<long>("l", c, true);
    Integers<long long>("ll", c, true);
    Integers<intmax_t>("j", c, true);
    Integers<ssize_t>("z", c, true);
    Integers<ptrdiff_t>("t", c, true);
    if (HasFatalFailure()) return;
  }
  for (char c : std::string("ouxX")) {
    Integers<unsigned>("hh", c, false);
    Integers<unsigned>("h", c, false);
    Integers<unsigned>("", c, false);
    Integers<unsigned long>("l", c, false);
    Integers<unsigned long long>("ll", c, false);
    Integers<uintmax_t>("j", c, false);
    Integers<size_t>("z", c, false);
    if (HasFatalFailure()) return;
  }
  RecordProperty("formats", static_cast<int>(counts_.formats));
  EXPECT_GT(counts_.formats, 100000U);
}

TEST_F(Differential, Floats) {
  for (char c : std::string("eEfFgG")) {
    Floats<double>("", c);
    Floats<double>("l", c);
    Floats<long double>("L", c);
    if (HasFatalFailure()) return;
  }
  RecordProperty("formats", static_cast<int>(counts_.formats));
  EXPECT_GT(counts_.formats, 50000U);
}

TEST_F(Differential, TextsCharactersAndPointers) {
  static const char* const kTexts[] = {"", "a", "hello", "a longer text of 24 chars"};
  static const wchar_t* const kWide[] = {L"", L"a", L"hello", L"a longer text of 24 chars"};
  for (const auto& f : FlagSets("-")) {
    for (const auto& w : Widths()) {
      for (const auto& p : Precisions({"0", "3", "30"})) {
        for (std::size_t i = 0; i < 4; ++i) {
          WithStars("[%" + f + w.text + p.text + "s]", w, p, kTexts[i]);
          WithStars("[%" + f + w.text + p.text + "ls]", w, p, kWide[i]);
        }
      }
      const Part noPrecision{"", {}};
      for (int ch : {'A', 'z', ' ', '%'}) {
        WithStars("[%" + f + w.text + "c]", w, noPrecision, ch);
        WithStars("[%" + f + w.text + "lc]", w, noPrecision, static_cast<wint_t>(ch));
      }
      WithStars("[%" + f + w.text + "p]", w, noPrecision, static_cast<void*>(nullptr));
    }
  }
  for (const auto& f : FlagSets("-0")) {
    for (const auto& w : Widths()) {
      const Part noPrecision{"", {}};
      for (std::uintptr_t v : {std::uintptr_t{1}, std::uintptr_t{0x1234}, std::uintptr_t{0xdeadbeefcafe}}) {
        WithStars("[%" + f + w.text + "p]", w, noPrecision, reinterpret_cast<void*>(v));
      }
    }
  }
  // Plain text and several conversions in one format, each also at every capacity.
  Check(std::string("plain text with 100%% of it"), 0);
  Check(std::string("%s/%s"), "/var/log/travek", "collector.log");
  Check(std::string("[%04d-%02d-%02d %02d:%02d:%02d.%03d][%-5s][ProcessID:%d][%s:%s:%d] %s"),
        2026, 12, 16, 6, 30, 5, 123, "INFO", 4242, "sub_process.cpp", "Run", 128,
        "child started with a password line");
  Check(std::string("%d %u %x %ld %lu %lx %hhd %zu %lld"), -5, 7U, 255U, -70000L, 70000UL,
        0xabcdefUL, 300, sizeof(int), -1LL);
  Check(std::string("%c%c%c=%5.2f%%"), 'a', 'b', 'c', 99.555);
}

}  // namespace
