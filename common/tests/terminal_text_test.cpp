// The one terminal escaping: what is escaped and what passes, for names (nothing kept) and
// for a report (its own sequences kept), and the same result however a text is cut.
#include <gtest/gtest.h>

#include <array>
#include <string>
#include <string_view>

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
  const std::string text = "\x1b[38mrep\x1b[0mort\t\xc2\x9bx\x1b[0\x1b]\x07\n\xc2\xa9\x1b[0m\x1b";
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

}  // namespace
