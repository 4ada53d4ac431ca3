// The symbol records and their wrappers, without the libraries.
#include <cstddef>
#include <cstring>
#include <string>

#include "evtrix_wrapper/ksym.h"
#include "layout.h"
#include "nomica/symbol.h"
#include "testing/testing.h"

namespace {

namespace ew = travek::evtrix_wrapper;
namespace ksym = travek::ksym;

// The wrapper's records must match the library's own C declarations field by field.
SAME_FIELD(Symbol, addr);
SAME_FIELD(Symbol, module);
SAME_FIELD(Symbol, symbolName);
SAME_FIELD(Symbol, mangleName);
SAME_FIELD(Symbol, fileName);
SAME_FIELD(Symbol, lineNum);
SAME_FIELD(Symbol, offset);
SAME_FIELD(Symbol, codeMapEndAddr);
SAME_FIELD(Symbol, codeMapAddr);
SAME_FIELD(Symbol, firstLine);
SAME_FIELD(Symbol, mntPoint);
SAME_FIELD(Stack, symbol);
SAME_FIELD(Stack, next);
SAME_FIELD(Stack, prev);
SAME_FIELD(AsmCode, addr);
SAME_FIELD(AsmCode, code);
SAME_FIELD(AsmCode, fileName);
SAME_FIELD(AsmCode, lineNum);
SAME_FIELD(StackAsm, fileName);
SAME_FIELD(StackAsm, funcStartAddr);
SAME_FIELD(StackAsm, functFileOffset);
SAME_FIELD(StackAsm, next);
SAME_FIELD(StackAsm, asmCode);
// Matching fields alone would not reveal an extra member at the end of a library record; comparing
// sizes covers that.
SAME_SIZE(Symbol);
SAME_SIZE(Stack);
SAME_SIZE(AsmCode);
SAME_SIZE(StackAsm);

TEST(EvtrixConfigTest, Version) {
  EXPECT_EQ(ew::VERSION, "1.0");
  EXPECT_EQ(ew::VERSION_SUFFIX, "");
  EXPECT_EQ(ew::VERSION_MAJOR, 1);
  EXPECT_EQ(ew::VERSION_MINOR, 0);
  EXPECT_EQ(ew::VERSION_BUGFIX, 0);
  EXPECT_EQ(ew::UTF_8, "utf-8");
}

// Each field gets its own value where the sample allows, so a getter wired to the wrong member
// shows up; addr and codeMapAddr share 0x1000 and cannot be told apart here.
TEST(SymbolWrapperTest, BuiltFromValuesRoundTripsEveryField) {
  const ew::Symbol symbol({.addr = 0x1000,
                           .module = "/usr/lib/libx.so",
                           .symbolName = "ns::f(int)",
                           .mangleName = "_ZN2ns1fEi",
                           .fileName = "/src/stra\xc3\x9f" "e.cpp",
                           .lineNum = (1ULL << 32) + 7,  // stored at 32 bits
                           .offset = 0x1a,
                           .codeMapEndAddr = 0x1100,
                           .codeMapAddr = 0x1000,
                           .firstLine = 3,
                           .mntPoint = "/"});
  EXPECT_EQ(symbol.addr(), 0x1000u);
  EXPECT_EQ(symbol.module(), "/usr/lib/libx.so");
  EXPECT_EQ(symbol.symbolName(), "ns::f(int)");
  EXPECT_EQ(symbol.mangleName(), "_ZN2ns1fEi");
  // The literal is split because a hex escape takes every hex digit after it: joined up, \x9f and
  // the e would be read as one escape too large for a char.
  EXPECT_EQ(symbol.fileName(), "/src/stra\xc3\x9f" "e.cpp");
  // 2^32 + 7 keeps just its low 32 bits, which leaves 7.
  EXPECT_EQ(symbol.lineNum(), 7u);
  EXPECT_EQ(symbol.offset(), 0x1au);
  EXPECT_EQ(symbol.codeMapEndAddr(), 0x1100u);
  EXPECT_EQ(symbol.codeMapAddr(), 0x1000u);
  EXPECT_EQ(symbol.firstLine(), 3u);
  EXPECT_EQ(symbol.mntPoint(), "/");
  EXPECT_STREQ(symbol.c_sym()->module, "/usr/lib/libx.so");

  const ew::Symbol empty;
  // A record built without values yields an empty text here, not nullopt as a null pointer in a
  // library record does.
  EXPECT_EQ(empty.module(), "");
  EXPECT_EQ(empty.lineNum(), 0u);
  EXPECT_EQ(ksym::Symbol(1, "m", "s").mangleName(), "");
}

TEST(SymbolWrapperTest, LibraryRecordTextsAreRememberedNullsAreNot) {
  char first[] = "first";
  char second[] = "second";
  ew::native::Symbol record{};
  record.module = first;
  const ew::Symbol symbol = ew::Symbol::from_c_sym(&record);
  // The same address means that the wrapper works on the caller's record in place, so the record
  // has to outlive it.
  EXPECT_EQ(symbol.c_sym(), &record);
  // Both reads must come before the pointers change: this one finds null and keeps nothing, the
  // next one fixes "first" as the answer for module.
  EXPECT_EQ(symbol.mntPoint(), std::nullopt);
  EXPECT_EQ(symbol.module(), "first");
  record.module = second;
  record.mntPoint = second;
  EXPECT_EQ(symbol.module(), "first");
  EXPECT_EQ(symbol.mntPoint(), "second");
  // A write changes the record only.
  ew::Symbol copy = symbol;
  // The copy refers to the same record, so its write reaches record.module, while symbol goes on
  // answering with the text it read earlier.
  copy.module("written");
  EXPECT_STREQ(record.module, "written");
  EXPECT_EQ(symbol.module(), "first");
}

TEST(SymbolWrapperTest, TextThatIsNotUtf8FailsToDecode) {
  // In order: a byte UTF-8 never uses, a lead byte without its continuation, an overlong form of
  // '/', the surrogate U+D800, and U+110000, one past the last code point.
  const char* malformed[] = {"\xff", "a\xc3", "\xc0\xaf", "\xed\xa0\x80", "\xf4\x90\x80\x80"};
  for (const char* text : malformed) {
    ew::native::Symbol record{};
    record.symbolName = const_cast<char*>(text);
    EXPECT_THROW(ew::Symbol::from_c_sym(&record).symbolName(), ew::DecodeError) << text;
  }
  ew::native::Symbol record{};
  // The accepted counterpart: a well-formed four-byte sequence followed by ASCII.
  record.symbolName = const_cast<char*>("\xf0\x9f\x98\x80 ok");
  EXPECT_EQ(ew::Symbol::from_c_sym(&record).symbolName(), "\xf0\x9f\x98\x80 ok");
}

TEST(StackWrapperTest, BuiltFromWrappersPointsAtTheirRecords) {
  const ew::Symbol symbol = ksym::Symbol(0x10, "[kernel]", "kfree");
  const ew::Stack next = ksym::Stack();
  const ew::Stack prev = ksym::Stack();
  const ew::Stack node = ksym::Stack(symbol, next, prev);
  EXPECT_EQ(node.c_stack()->symbol, symbol.c_sym());
  EXPECT_EQ(node.c_stack()->next, next.c_stack());
  EXPECT_EQ(node.c_stack()->prev, prev.c_stack());
  EXPECT_EQ(node.symbol()->c_sym(), symbol.c_sym());
  EXPECT_EQ(node.next()->c_stack(), next.c_stack());
  EXPECT_EQ(node.prev()->c_stack(), prev.c_stack());
  EXPECT_EQ(node.symbol()->symbolName(), "kfree");
  // Null links in the record come back as nullopt, which is what ends a walk.
  EXPECT_EQ(next.symbol(), std::nullopt);
  EXPECT_EQ(next.next(), std::nullopt);

  ew::Stack edited = node;
  edited.next(std::nullopt);
  // The raw record is checked, so a neighbour remembered from the reads above cannot hide whether
  // the shared link was cleared.
  EXPECT_EQ(node.c_stack()->next, nullptr);
}

TEST(StackWrapperTest, WalkingALibraryListRemembersEachNeighbour) {
  char name[] = "f";
  ew::native::Symbol symbol{};
  symbol.symbolName = name;
  ew::native::Stack nodes[3] = {};
  for (int i = 0; i < 3; ++i) {
    nodes[i].symbol = &symbol;
    // The last node needs a null link, or the walk below would run past the array.
    nodes[i].next = i < 2 ? &nodes[i + 1] : nullptr;
    nodes[i].prev = i > 0 ? &nodes[i - 1] : nullptr;
  }
  const ew::Stack head = ew::Stack::from_c_stack(&nodes[0]);
  int visited = 0;
  // The loop calls next() on copies of head, never on head itself; that head still knows its
  // neighbour afterwards shows that copies share what they remember.
  for (std::optional<ew::Stack> node = head; node; node = node->next()) {
    EXPECT_EQ(node->c_stack(), &nodes[visited]);
    EXPECT_EQ(node->symbol()->symbolName(), "f");
    ++visited;
  }
  EXPECT_EQ(visited, 3);
  // The second walk reuses the remembered wrappers: it no longer reads the nodes' links.
  nodes[0].next = nullptr;
  // Read afresh, head's link would now give nullopt and there would be nothing to dereference.
  EXPECT_EQ(head.next()->next()->c_stack(), &nodes[2]);
  EXPECT_EQ(head.next()->prev()->c_stack(), &nodes[0]);
}

TEST(AsmWrapperTest, BuiltFromValuesRoundTripAndLinksReadFresh) {
  const ew::AsmCode code({.addr = 0x40, .code = "ret", .fileName = "a.c", .lineNum = 12});
  EXPECT_EQ(code.addr(), 0x40u);
  EXPECT_EQ(code.code(), "ret");
  EXPECT_EQ(code.fileName(), "a.c");
  EXPECT_EQ(code.lineNum(), 12u);

  const ew::StackAsm tail;
  // The links point at the records of tail and code, hence both are built first.
  const ew::StackAsm head({.fileName = "main", .funcStartAddr = 0x400, .functFileOffset = 0x40,
                           .next = tail, .asmCode = code});
  EXPECT_EQ(head.fileName(), "main");
  EXPECT_EQ(head.funcStartAddr(), 0x400u);
  EXPECT_EQ(head.functFileOffset(), 0x40u);
  EXPECT_EQ(head.c_stack_asm()->next, tail.c_stack_asm());
  EXPECT_EQ(head.next()->c_stack_asm(), tail.c_stack_asm());
  EXPECT_EQ(head.asmCode()->code(), "ret");
  EXPECT_EQ(tail.next(), std::nullopt);
  EXPECT_EQ(tail.asmCode(), std::nullopt);
  // Texts of AsmCode are decoded on every read.
  ew::AsmCode changed = code;
  // The write goes through a copy, yet head sees "nop" although it already returned "ret" above; a
  // Symbol text would have stayed at its first value.
  changed.code("nop");
  EXPECT_EQ(head.asmCode()->code(), "nop");
}

}  // namespace
