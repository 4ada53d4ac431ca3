/*
 * Shortens a sampler's error output to what is worth showing. Malformed bytes are replaced first,
 * then traceback blocks are cut down to their exception line, and last the blanks are squeezed and
 * each word loses everything up to its last slash. The tracebacks must go before the blanks do,
 * since a frame line is recognised by its leading white space.
 */
#include "memwatch/error_filter.h"

#include <cctype>
#include <vector>

#include "common/utf8.h"

namespace travek::memwatch {
namespace {

constexpr std::string_view kTraceback = "Traceback (most recent call last):";
// A block with more frames than this is kept whole: the line after the last counted pair is then
// another frame, not the exception line.
constexpr int kMostPairs = 20;

bool space(char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; }

// The parts are views, so the text must outlive them. "a\n" gives "a" and an empty last line.
std::vector<std::string_view> lines_of(std::string_view text) {
  std::vector<std::string_view> lines;
  for (;;) {
    const std::size_t end = text.find('\n');
    lines.push_back(text.substr(0, end));
    if (end == std::string_view::npos) return lines;
    text.remove_prefix(end + 1);
  }
}

// Two white-space characters, "File", and further on ", line <digits>,".
bool frame_line(std::string_view line) {
  if (line.size() < 6 || !space(line[0]) || !space(line[1]) || line.substr(2, 4) != "File") return false;
  for (std::size_t at = line.find(", line ", 6); at != std::string_view::npos; at = line.find(", line ", at + 1)) {
    std::size_t digits = at + 7;
    while (digits < line.size() && std::isdigit(static_cast<unsigned char>(line[digits]))) ++digits;
    if (digits > at + 7 && digits < line.size() && line[digits] == ',') return true;
  }
  return false;
}

// The line behind a block holds a text ending in "Error:" ("ValueError: bad", also with a
// module path such as "json.decoder.JSONDecodeError: bad").
bool exception_line(std::string_view line) { return line.find("Error:") != std::string_view::npos; }

// task_status.json holds only UTF-8: a byte of the sampler's text that belongs to no
// well-formed character becomes U+FFFD.
std::string well_formed(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t at = 0; at < text.size();) {
    const std::size_t length = Utf8SequenceLength(text, at);
    if (length == 0) {
      out += "\xEF\xBF\xBD";
      // Only one byte is skipped, so a good character right after a bad byte survives.
      ++at;
      continue;
    }
    out.append(text.substr(at, length));
    at += length;
  }
  return out;
}

std::string drop_tracebacks(std::string_view text) {
  const std::vector<std::string_view> lines = lines_of(text);
  std::string out;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (lines[i] == kTraceback) {
      std::size_t j = i + 1;
      int pairs = 0;
      // A pair is a frame line and the source line below it, hence the step of two.
      while (pairs < kMostPairs && j + 1 < lines.size() && frame_line(lines[j])) {
        j += 2;
        ++pairs;
      }
      // With the header at 0 and frames at 1 and 3, j is 5 and i becomes 4; the loop's own step
      // then lands on the exception line.
      if (pairs > 0 && j < lines.size() && exception_line(lines[j])) {
        i = j - 1;  // the exception line stays
        continue;
      }
    }
    out.append(lines[i]);
    if (i + 1 < lines.size()) out += '\n';
  }
  return out;
}

}  // namespace

std::string error_info_filter(std::string_view text) {
  // Kept in a named string because the views below point into it.
  const std::string kept = drop_tracebacks(well_formed(text));
  std::string_view trimmed = kept;
  while (!trimmed.empty() && space(trimmed.front())) trimmed.remove_prefix(1);
  while (!trimmed.empty() && space(trimmed.back())) trimmed.remove_suffix(1);
  std::string out;
  bool first_line = true;
  for (std::string_view line : lines_of(trimmed)) {
    if (!first_line) out += '\n';
    first_line = false;
    bool first_word = true;
    for (std::size_t at = 0; at < line.size();) {
      while (at < line.size() && space(line[at])) ++at;
      if (at >= line.size()) break;
      std::size_t end = at;
      while (end < line.size() && !space(line[end])) ++end;
      std::string_view word = line.substr(at, end - at);
      // Applies to any word with a slash: "/opt/x/run.py:" becomes "run.py:", and "I/O" becomes
      // "O".
      if (const std::size_t slash = word.rfind('/'); slash != std::string_view::npos) word.remove_prefix(slash + 1);
      if (!first_word) out += ' ';
      out.append(word);
      first_word = false;
      at = end;
    }
  }
  return out;
}

}  // namespace travek::memwatch
