// Text from outside (an archive's names, a stored report, another program's error line) as a
// terminal is given it: every control character is shown as an escape, so that the text
// cannot set the window title, clear the screen or move the cursor of the terminal it is
// printed on.
//
//   show(TerminalEscaped(member_name));                  // "x/\x1b]0;t\x07" shows as typed
//   TerminalEscaper report(kSamplerSequences);           // the sampler's colours, tabs and
//   for (piece : pieces) report.add(piece, out);         // line ends pass as they are
//   report.finish(out);
//
// C0 controls and DEL become "\x1b"; the 8-bit controls U+0080 to U+009F (C2 80 to C2 9F in
// UTF-8) become "\u009b", and so does a byte 80 to 9F that is no part of a valid UTF-8
// character ("\x9b"), which a terminal of 8-bit characters takes for the same control.
// Every other byte passes as it is. A caller names the exact
// sequences of its own that pass (each beginning with a control character); the first of
// them, in the caller's order, that the text holds at a place is taken.
#pragma once

#include <cstddef>
#include <initializer_list>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace travek {

class TerminalEscaper {
 public:
  // The sequences given must outlive the escaper (string literals, constants).
  explicit TerminalEscaper(std::span<const std::string_view> kept = {});
  TerminalEscaper(std::initializer_list<std::string_view> kept);

  // Appends the shown form of the next piece of a text to `out`. A kept sequence or an 8-bit
  // control that the piece ends inside of is held back until the next piece, so a text cut
  // anywhere shows as the whole text does.
  void add(std::string_view piece, std::string& out);
  // Appends the shown form of what is held back; the escaper is then ready for a new text.
  void finish(std::string& out);

 private:
  // Shows text from its start up to a cut-off sequence at its end (unless `at_end`);
  // returns the number of bytes shown.
  std::size_t escape(std::string_view text, bool at_end, std::string& out) const;

  std::vector<std::string_view> kept_;
  std::string held_;
};

// The whole text at once: TerminalEscaper(kept) over one piece.
std::string TerminalEscaped(std::string_view text, std::span<const std::string_view> kept = {});

}  // namespace travek
