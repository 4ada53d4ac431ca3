// The report text of a result, report.json (one JSON string holding the sampler's whole
// output, of any size: some 60 MB for a long run), decoded as it is read, in memory of a few
// blocks whatever its size.
//
//   ReportTextReader reader(fd, "out/memorydiagnostic/data/report.json");
//   std::string piece;
//   while (reader.next(piece)) { show(piece); piece.clear(); }   // throws when it is no JSON string
//
// The text is what a strict JSON parser takes as one string value: an optional UTF-8 byte
// order mark, blanks, tabs, line ends or carriage returns around one string (and after it
// anything behind a NUL byte, where such a parser ends the text), well-formed UTF-8 in it,
// no unescaped control character, and escapes \" \\ \/ \b \f \n \r \t and \uXXXX (a surrogate
// only as the first or second half of a pair).
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>

#include "leakwatch/report_layout.h"

namespace travek::memwatch {

// What of the report text reaches the terminal as it is (common/terminal_text.h): the
// sampler's console writer's colours, tabs and line ends. Every other control character
// (the start of a sequence that sets the window title or clears the screen, a carriage
// return, an 8-bit control) is shown as an escape.
inline constexpr std::array<std::string_view, 8> REPORT_TEXT_SEQUENCES = {
    leakwatch::layout::MESSAGE_COLOUR, leakwatch::layout::BOLD,          leakwatch::layout::DEBUG_COLOUR,
    leakwatch::layout::WARNING_COLOUR, leakwatch::layout::ERROR_COLOUR, leakwatch::layout::RESET,
    "\t",                             "\n"};

// The first byte at which a text stops being one JSON string, and why.
class JsonStringError : public std::runtime_error {
 public:
  JsonStringError(const std::string& reason, std::uint64_t offset);
  std::uint64_t offset() const { return offset_; }

 private:
  std::uint64_t offset_;
};

// The decoding itself, fed the text in pieces cut anywhere.
class JsonStringDecoder {
 public:
  // Appends what the next bytes of the text decode to; an escape or a UTF-8 sequence that
  // they end inside of waits for the next bytes. Throws JsonStringError.
  void add(std::string_view bytes, std::string& out);
  // The text has ended: throws JsonStringError unless it was one whole JSON string.
  void finish(std::string& out);

 private:
  // kEnded: after a NUL byte behind the string, where the text ends for a JSON parser.
  enum class Phase { kBefore, kInString, kAfter, kEnded };
  // Decodes from the start of `text` up to a sequence cut off at its end (unless `at_end`);
  // returns the number of bytes taken.
  std::size_t decode(std::string_view text, bool at_end, std::string& out);
  [[noreturn]] void fail(const std::string& reason, std::size_t at) const;

  Phase phase_ = Phase::kBefore;
  std::uint64_t offset_ = 0;  // bytes of the text taken so far
  std::string carry_;         // the cut-off sequence that waits
  std::string joined_;        // the carry and the next bytes, kept for its capacity
};

// The decoded text of a file, read from its start in blocks.
class ReportTextReader {
 public:
  // `shown`: the file's name for the messages.
  ReportTextReader(int fd, std::string shown);
  // Appends the next decoded piece to `out` (it may be empty); false once the file has been
  // read to its end and found to be one JSON string. Throws std::runtime_error, naming the
  // file, when it cannot be read or is no JSON string.
  bool next(std::string& out);

 private:
  int fd_;
  std::string shown_;
  JsonStringDecoder decoder_;
  std::string block_;
  bool done_ = false;
};

}  // namespace travek::memwatch
