// Memory copy, fill and move: error numbers, the state of the whole destination (with guard
// bytes on both sides), and equivalence of the optimised variants with the plain ones and
// with the C library.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "bounds/bounds_checked.h"

namespace {

// Table rows and nested sweeps run the copy, fill and move functions on an Arena, build the
// predicted result in a second Arena with the C library, and compare the two whole blocks with
// memcmp, so a stray write shows up as well as a wrong result. The copy and fill variants are
// reached through kCopies and kFills, so a row added there joins both the edge-case test and the
// sweep for that operation. In the sweeps the plain function runs first: its result is checked
// against the library where the call should succeed, then serves as the reference for the
// variants, failures included.
constexpr std::size_t kGuard = 32;
constexpr unsigned char kGuardByte = 0xA5;
constexpr unsigned char kOldByte = 0x5A;

// A destination area with guard bytes on both sides; everything outside the guards is old.
struct Arena {
  // With the block aligned to 64 and a 32-byte guard in front, area() starts on a 32-byte
  // boundary, so an offset of 0 to 7 added to it is the true misalignment within 8 bytes.
  alignas(64) unsigned char bytes[kGuard + 256 + kGuard];
  Arena() {
    std::memset(bytes, kGuardByte, sizeof bytes);
    std::memset(bytes + kGuard, kOldByte, 256);
  }
  unsigned char* area() { return bytes + kGuard; }
};

// The step of 7 is odd, so the values (1, 8, 15, ...) repeat only after 256 bytes and a copy taken
// from a wrong offset differs. The first 64 values contain neither 0 nor kOldByte, which keeps
// copied, zeroed and untouched bytes apart.
std::vector<unsigned char> Pattern(std::size_t n) {
  std::vector<unsigned char> v(n);
  for (std::size_t i = 0; i < n; ++i) v[i] = static_cast<unsigned char>(i * 7 + 1);
  return v;
}

using CopyFn = errno_t (*)(void*, size_t, const void*, size_t);
using FillFn = errno_t (*)(void*, size_t, int, size_t);

struct NamedCopy {
  const char* name;
  CopyFn fn;
};
const NamedCopy kCopies[] = {
    {"memcpy_s", memcpy_s}, {"memcpy_sOptAsm", memcpy_sOptAsm}, {"memcpy_sOptTc", memcpy_sOptTc}};

struct NamedFill {
  const char* name;
  FillFn fn;
};
const NamedFill kFills[] = {
    {"memset_s", memset_s}, {"memset_sOptAsm", memset_sOptAsm}, {"memset_sOptTc", memset_sOptTc}};

// Describes dest after the call: kZeroed covers destMax bytes and kCopied covers count bytes, with
// the rest keeping its old content.
enum class Effect { kUntouched, kZeroed, kCopied };

// Where src lies: a separate buffer, null, sharing one byte with dest, or dest itself.
enum class Src { kSeparate, kNull, kShareAbove, kShareBelow, kSame };

struct CopyCase {
  const char* what;
  bool nullDest;
  std::size_t destMax;
  Src src;
  std::size_t count;
  errno_t expected;
  Effect effect;
};

// Rows with two faults at once pin the order of the checks: a null dest (22) wins over a null src,
// and a null src (150) wins over a count that is too large (162). A kZeroed row needs a destMax of
// at most 192, because RunCopyCase really clears that many bytes from area()+64.
const CopyCase kCopyCases[] = {
    {"destMax 0, count 0", false, 0, Src::kSeparate, 0, 34, Effect::kUntouched},
    {"count 0", false, 10, Src::kSeparate, 0, 0, Effect::kUntouched},
    {"count equal to destMax", false, 10, Src::kSeparate, 10, 0, Effect::kCopied},
    {"count below destMax", false, 10, Src::kSeparate, 3, 0, Effect::kCopied},
    {"largest destMax", false, 2147483647, Src::kSeparate, 5, 0, Effect::kCopied},
    {"null dest and null src", true, 10, Src::kNull, 5, 22, Effect::kUntouched},
    {"null dest", true, 10, Src::kSeparate, 5, 22, Effect::kUntouched},
    {"null src", false, 10, Src::kNull, 5, 150, Effect::kZeroed},
    {"null src, count too large", false, 10, Src::kNull, 11, 150, Effect::kZeroed},
    {"count one above destMax", false, 10, Src::kSeparate, 11, 162, Effect::kZeroed},
    {"src above dest shares a byte", false, 16, Src::kShareAbove, 8, 182, Effect::kZeroed},
    {"src below dest shares a byte", false, 16, Src::kShareBelow, 8, 182, Effect::kZeroed},
    {"dest equal to src", false, 16, Src::kSame, 8, 0, Effect::kUntouched},
    {"dest equal to src, count too large", false, 16, Src::kSame, 17, 162, Effect::kZeroed},
};

// Runs one case on a fresh arena: dest at area()+64, so a source below dest stays inside it.
void RunCopyCase(const NamedCopy& f, const CopyCase& c) {
  SCOPED_TRACE(std::string(f.name) + ": " + c.what);
  Arena arena;
  unsigned char* dest = arena.area() + 64;
  const auto pattern = Pattern(64);
  const unsigned char* src = pattern.data();
  switch (c.src) {
    case Src::kSeparate: break;
    case Src::kNull: src = nullptr; break;
    // With count 8, src is dest+7, so the last byte of dest's range is the first byte of src.
    case Src::kShareAbove: src = dest + c.count - 1; break;
    // With count 8, src is dest-7, so src's last byte is dest[0].
    case Src::kShareBelow: src = dest - (c.count - 1); break;
    case Src::kSame: src = dest; break;
  }
  // The snapshot must be taken before the call; it then receives the expected effect and becomes
  // the reference.
  Arena before = arena;
  EXPECT_EQ(f.fn(c.nullDest ? nullptr : dest, c.destMax, src, c.count), c.expected);
  // The whole capacity is cleared, not just count: a null src with destMax 10 and count 5 zeroes
  // 10 bytes.
  if (c.effect == Effect::kZeroed) std::memset(before.area() + 64, 0, c.destMax);
  if (c.effect == Effect::kCopied) std::memcpy(before.area() + 64, pattern.data(), c.count);
  EXPECT_EQ(0, std::memcmp(before.bytes, arena.bytes, sizeof arena.bytes));
}

TEST(MemCopy, EdgeCasesOfEveryVariant) {
  for (const auto& f : kCopies) {
    for (const auto& c : kCopyCases) RunCopyCase(f, c);
  }
}

// Uses a destMax one above the largest accepted value, 2147483647. The real array has 4 bytes, so
// count stays at 1 and the calls must not clear destMax bytes.
TEST(MemCopy, SizeLimitOnlyOnTheTcSuccessPath) {
  const std::size_t aboveLimit = 2147483648U;
  unsigned char dest[4] = {9, 9, 9, 9};
  const unsigned char src[4] = {1, 2, 3, 4};
  EXPECT_EQ(memcpy_s(dest, aboveLimit, src, 1), 34);
  EXPECT_EQ(memcpy_sOptAsm(dest, aboveLimit, src, 1), 34);
  EXPECT_EQ(dest[0], 9);
  EXPECT_EQ(memcpy_sOptTc(dest, aboveLimit, src, 1), 0);
  EXPECT_EQ(dest[0], 1);
  EXPECT_EQ(dest[1], 9);
  // The Tc failure path applies the limit again.
  EXPECT_EQ(memcpy_sOptTc(dest, aboveLimit, nullptr, 1), 34);
  // The result is 34 rather than 150, and dest keeps the 1 from the earlier copy because nothing
  // is zeroed.
  EXPECT_EQ(dest[0], 1);
  EXPECT_EQ(memcpy_sOptTc(nullptr, aboveLimit, src, 1), 34);
}

// Same result and same bytes as the plain function, and as memcpy on success, over every
// count 0-70, every alignment of dest and src and destMax just below, at and above count.
TEST(MemCopy, OptimisedVariantsEqualPlainAndLibrary) {
  const auto pattern = Pattern(128);
  alignas(64) unsigned char srcBlock[128 + 8];
  std::memcpy(srcBlock, pattern.data(), 128);
  for (std::size_t count = 0; count <= 70; ++count) {
    for (std::size_t destAlign = 0; destAlign < 8; ++destAlign) {
      for (std::size_t srcAlign = 0; srcAlign < 8; ++srcAlign) {
        // The test for count 0 keeps count - 1 from wrapping to a huge size. Even when a failure
        // clears destMax bytes, the furthest write is 7 + 80 = 87 bytes into the 256-byte area.
        for (std::size_t destMax : {count == 0 ? 0 : count - 1, count, count + 1, std::size_t{80}}) {
          SCOPED_TRACE(testing::Message() << "count " << count << " dest+" << destAlign
                                          << " src+" << srcAlign << " destMax " << destMax);
          Arena plain;
          const errno_t expected =
              memcpy_s(plain.area() + destAlign, destMax, srcBlock + srcAlign, count);
          // destMax 0 is left out because a copy with count 0 still returns 34 there.
          if (destMax >= count && destMax > 0) {
            EXPECT_EQ(expected, 0);
            Arena lib;
            std::memcpy(lib.area() + destAlign, srcBlock + srcAlign, count);
            EXPECT_EQ(0, std::memcmp(lib.bytes, plain.bytes, sizeof lib.bytes));
          }
          for (const auto& f : kCopies) {
            Arena arena;
            EXPECT_EQ(f.fn(arena.area() + destAlign, destMax, srcBlock + srcAlign, count), expected)
                << f.name;
            EXPECT_EQ(0, std::memcmp(plain.bytes, arena.bytes, sizeof arena.bytes)) << f.name;
          }
        }
      }
    }
  }
}

struct FillCase {
  const char* what;
  bool nullDest;
  std::size_t destMax;
  int c;
  std::size_t count;
  errno_t expected;
  std::size_t filled;  // bytes of dest that end up holding the low 8 bits of c
};

// Unlike the copies, a fill with destMax 0 and count 0 succeeds, unless dest is null, which gives
// 34. A count that is too large reports 162 yet still fills: destMax 4 with count 5 stores 4
// bytes.
const FillCase kFillCases[] = {
    {"destMax 0, count 0", false, 0, 'x', 0, 0, 0},
    {"destMax 0, count 1", false, 0, 'x', 1, 34, 0},
    {"count above destMax fills destMax", false, 4, 'x', 5, 162, 4},
    {"count equal to destMax", false, 4, 'x', 4, 0, 4},
    {"count 0", false, 4, 'x', 0, 0, 0},
    {"only the low 8 bits are stored", false, 16, 321, 8, 0, 8},
    {"null dest", true, 4, 'x', 2, 22, 0},
    {"null dest, destMax 0", true, 0, 'x', 0, 34, 0},
    {"destMax above the limit", false, 2147483648U, 'x', 2, 34, 0},
    {"largest destMax", false, 2147483647, 'x', 3, 0, 3},
};

TEST(MemFill, EdgeCasesOfEveryVariant) {
  for (const auto& f : kFills) {
    for (const auto& c : kFillCases) {
      SCOPED_TRACE(std::string(f.name) + ": " + c.what);
      // memset_sOptTc does not apply the size limit when dest is present and count fits, so the
      // row with destMax 2147483648 and count 2 must return 0 and store 2 bytes instead of
      // returning 34.
      const bool tcAboveLimit =
          f.fn == memset_sOptTc && c.destMax > 0x7FFFFFFF && !c.nullDest && c.count <= c.destMax;
      Arena arena;
      Arena before = arena;
      EXPECT_EQ(f.fn(c.nullDest ? nullptr : arena.area(), c.destMax, c.c, c.count),
                tcAboveLimit ? 0 : c.expected);
      // Library memset also stores only the low 8 bits: 321 is 256 + 65, so both sides hold 65.
      std::memset(before.area(), c.c, tcAboveLimit ? c.count : c.filled);
      EXPECT_EQ(0, std::memcmp(before.bytes, arena.bytes, sizeof arena.bytes));
    }
  }
}

TEST(MemFill, OptimisedVariantsEqualPlainAndLibrary) {
  // 321, -1 and 256 lie outside a byte and must be stored as 65, 255 and 0.
  for (int c : {0, 255, int{'x'}, 321, -1, 256}) {
    for (std::size_t count = 0; count <= 70; ++count) {
      for (std::size_t align = 0; align < 8; ++align) {
        for (std::size_t destMax : {count == 0 ? 0 : count - 1, count, count + 1, std::size_t{80}}) {
          SCOPED_TRACE(testing::Message() << "c " << c << " count " << count << " dest+" << align
                                          << " destMax " << destMax);
          Arena plain;
          const errno_t expected = memset_s(plain.area() + align, destMax, c, count);
          // No destMax > 0 condition is needed as in the copy sweep, since a fill with both sizes
          // 0 returns 0.
          if (destMax >= count) {
            EXPECT_EQ(expected, 0);
            Arena lib;
            std::memset(lib.area() + align, c, count);
            EXPECT_EQ(0, std::memcmp(lib.bytes, plain.bytes, sizeof lib.bytes));
          }
          for (const auto& f : kFills) {
            Arena arena;
            EXPECT_EQ(f.fn(arena.area() + align, destMax, c, count), expected) << f.name;
            EXPECT_EQ(0, std::memcmp(plain.bytes, arena.bytes, sizeof arena.bytes)) << f.name;
          }
        }
      }
    }
  }
}

// The rows are local because memmove_s is tested alone, without variants. As with the copies, a
// null src or a count that is too large clears all destMax bytes.
TEST(MemMove, EdgeCases) {
  struct Case {
    const char* what;
    bool nullDest;
    std::size_t destMax;
    bool nullSrc;
    std::size_t count;
    errno_t expected;
    Effect effect;
  };
  const Case cases[] = {
      {"destMax 0", false, 0, false, 0, 34, Effect::kUntouched},
      {"destMax above the limit", false, 2147483648U, false, 1, 34, Effect::kUntouched},
      {"null dest", true, 8, false, 4, 22, Effect::kUntouched},
      {"null dest and src", true, 8, true, 4, 22, Effect::kUntouched},
      {"null src", false, 8, true, 4, 150, Effect::kZeroed},
      {"count above destMax", false, 8, false, 9, 162, Effect::kZeroed},
      {"count 0", false, 8, false, 0, 0, Effect::kUntouched},
      {"count equal to destMax", false, 8, false, 8, 0, Effect::kCopied},
  };
  const auto pattern = Pattern(16);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Arena arena;
    Arena before = arena;
    EXPECT_EQ(memmove_s(c.nullDest ? nullptr : arena.area(), c.destMax,
                        c.nullSrc ? nullptr : pattern.data(), c.count),
              c.expected);
    if (c.effect == Effect::kZeroed) std::memset(before.area(), 0, c.destMax);
    if (c.effect == Effect::kCopied) std::memcpy(before.area(), pattern.data(), c.count);
    EXPECT_EQ(0, std::memcmp(before.bytes, arena.bytes, sizeof arena.bytes));
  }
}

// Overlapping ranges in both directions move like memmove does.
TEST(MemMove, OverlapEqualsLibrary) {
  const auto pattern = Pattern(200);
  for (std::size_t count = 0; count <= 70; ++count) {
    // A shift of 9 with count 70 leaves 61 shared bytes, while with count 9 or less the ranges no
    // longer meet; shift 0 moves a range onto itself.
    for (int shift = -9; shift <= 9; ++shift) {
      SCOPED_TRACE(testing::Message() << "count " << count << " shift " << shift);
      Arena ours;
      Arena lib;
      std::memcpy(ours.area(), pattern.data(), 200);
      std::memcpy(lib.area(), pattern.data(), 200);
      // Starting at 80 leaves room both ways: the ranges span offsets 71 to 158, inside the 200
      // patterned bytes.
      unsigned char* src = ours.area() + 80;
      // The capacity is count + 1 so that count 0 passes destMax 1; a destMax of 0 would return
      // 34.
      EXPECT_EQ(memmove_s(src + shift, count + 1, src, count), 0);
      std::memmove(lib.area() + 80 + shift, lib.area() + 80, count);
      EXPECT_EQ(0, std::memcmp(lib.bytes, ours.bytes, sizeof lib.bytes));
    }
  }
}

}  // namespace
