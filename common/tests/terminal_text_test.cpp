// The one terminal escaping: what is escaped and what passes, for names (nothing kept) and
// for a report (its own sequences kept), and the same result however a text is cut.
#include <gtest/gtest.h>

#include <array>
#include <string>
#include <string_view>

#include "common/byte_words.h"
#include "common/terminal_text.h"

namespace {

using travek::TerminalEscaped;
using travek::TerminalEscaper;

// A program's own sequences: two colours, one a prefix of a longer one kept first, a tab and
// a line end.
constexpr std::array<std::string_view, 5> kOwn = {"\x1b[38m", "\x1b[0m", "\x1b[0", "\t", "\n"};

TEST(TerminalText, ControlCharactersAreShownAsEscapes) {
  struct Case {
    std::string text;
    std::string names;   // nothing kept
    std::string report;  // kOwn kept
  };
  const std::vector<Case> cases = {
      {"plain text, é and 中", "plain text, é and 中", "plain text, é and 中"},
      {"title\x1b]0;owned\x07", "title\\x1b]0;owned\\x07", "title\\x1b]0;owned\\x07"},
      {"\x1b[2J\x1b[38mcolour\x1b[0m", "\\x1b[2J\\x1b[38mcolour\\x1b[0m", "\\x1b[2J\x1b[38mcolour\x1b[0m"},
      {"a\tb\nc\rd", "a\\x09b\\x0ac\\x0dd", "a\tb\nc\\x0dd"},
      {std::string("nul\0del\x7f", 8), "nul\\x00del\\x7f", "nul\\x00del\\x7f"},
      // 8-bit controls; other two-byte characters and stray bytes pass.
      {"\xc2\x9b" "5m \xc2\x80 \xc2\xa0 \xc2", "\\u009b5m \\u0080 \xc2\xa0 \xc2", "\\u009b5m \\u0080 \xc2\xa0 \xc2"},
      // Bytes 80 to 9F outside a valid character are the same controls to an 8-bit terminal;
      // inside one ("€" is E2 82 AC) they pass with it, as other stray bytes do.
      {"\x9b" "2J \xe2\x82\xac \xe2\x82 \xc3\x9b \xed\x9f\xbf \xed\xa0\x80 \xff\x85",
       "\\x9b2J \xe2\x82\xac \xe2\\x82 \xc3\x9b \xed\x9f\xbf \xed\xa0\\x80 \xff\\x85",
       "\\x9b2J \xe2\x82\xac \xe2\\x82 \xc3\x9b \xed\x9f\xbf \xed\xa0\\x80 \xff\\x85"},
      {"\x1b[0x", "\\x1b[0x", "\x1b[0x"},  // the shorter kept sequence where the longer is not
      {"\x1b", "\\x1b", "\\x1b"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(TerminalEscaped(c.text), c.names);
    EXPECT_EQ(TerminalEscaped(c.text, kOwn), c.report);
  }
}

// Every cut of a text into two and into single bytes shows as the whole text does: a kept
// sequence or an 8-bit control split across pieces is neither escaped nor lost.
TEST(TerminalText, PiecesShowAsTheWholeText) {
  const std::string text =
      "\x1b[38mrep\x1b[0mort\t\xc2\x9bx\x1b[0\x1b]\x07\n\xc2\xa9\x1b[0m\x9b\xe2\x82\xac\xf0\x9f\x98\x80\xe2\x82\x1b";
  for (const bool keep : {false, true}) {
    const std::span<const std::string_view> kept = keep ? std::span<const std::string_view>(kOwn)
                                                        : std::span<const std::string_view>();
    const std::string whole = TerminalEscaped(text, kept);
    for (std::size_t cut = 0; cut <= text.size(); ++cut) {
      SCOPED_TRACE(cut);
      TerminalEscaper escaper(kept);
      std::string shown;
      escaper.add(std::string_view(text).substr(0, cut), shown);
      escaper.add(std::string_view(text).substr(cut), shown);
      escaper.finish(shown);
      EXPECT_EQ(shown, whole);
    }
    TerminalEscaper escaper(kept);
    std::string shown;
    for (const char c : text) escaper.add(std::string_view(&c, 1), shown);
    escaper.add("", shown);
    escaper.finish(shown);
    EXPECT_EQ(shown, whole);
    // Ready for the next text: nothing of the last one is held.
    escaper.add("\x1b", shown);
    escaper.finish(shown);
    EXPECT_EQ(shown, whole + "\\x1b");
  }
}

// The word tests find every byte of their kind at every place, among bytes of all kinds.
TEST(ByteWords, TestsFindEveryByteOfTheirKind) {
  for (int filler : {0x00, 0x41, 0x7f, 0x80, 0xc2, 0xff}) {
    for (int b = 0; b < 256; ++b) {
      for (std::size_t at = 0; at < travek::kWordBytes; ++at) {
        std::string bytes(travek::kWordBytes, static_cast<char>(filler));
        bytes[at] = static_cast<char>(b);
        const std::uint64_t word = travek::WordAt(bytes, 0);
        SCOPED_TRACE(::testing::Message() << "filler " << filler << ", byte " << b << " at " << at);
        const auto has = [&](auto kind) { return kind(filler) || kind(b); };
        EXPECT_TRUE(!has([](int c) { return c < 0x20; }) || travek::AnyByteBelow(word, 0x20));
        EXPECT_TRUE(!has([](int c) { return c == 0xc2; }) || travek::AnyByteIs(word, 0xc2));
        EXPECT_TRUE(!has([](int c) { return c >= 0x80; }) || travek::AnyHighByte(word));
        // A word of one kind of byte alone is told exactly.
        if (filler == 0x41) {
          EXPECT_EQ(travek::AnyByteBelow(word, 0x20), b < 0x20);
          EXPECT_EQ(travek::AnyByteIs(word, '"'), b == '"');
          EXPECT_EQ(travek::AnyHighByte(word), b >= 0x80);
        }
      }
    }
  }
}

}  // namespace
