/*
 * Turns the sampler's text, arriving in chunks of any size, into time rows per interval and a
 * summary row per stack. feed cuts the text at the header phrase; end_piece checks a finished
 * piece, has read_blocks turn it into stack blocks and passes them to apply, which updates the
 * stacks' running state and sends rows to the sink. Text before the first phrase is piece 0, and
 * piece k describes interval k - 1. Call feed in text order, then finish once, as it moves the
 * stack texts out. failed_ voids the whole parse, while stopped_ keeps the intervals already
 * applied.
 */
#include "memwatch/leak_report.h"

#include <algorithm>
#include <charconv>

#include "support/path_util.h"

namespace travek::memwatch {
namespace {

namespace layout = leakwatch::layout;

// Rows handed to the sink at a time: a stack first seen late in a long run back-fills one
// row per earlier interval, which must not pile up here.
constexpr std::size_t kRowFlush = 4096;

// Lines split at line ends; a final line end does not start another line.
std::vector<std::string_view> SplitLines(std::string_view text) {
  // The views point into text, which must outlive them. The text "a\n\nb\n" gives a, an empty line
  // and b.
  std::vector<std::string_view> lines;
  std::size_t start = 0;
  while (start < text.size()) {
    const std::size_t end = text.find('\n', start);
    if (end == std::string_view::npos) {
      lines.push_back(text.substr(start));
      break;
    }
    lines.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return lines;
}

bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\v' || c == '\f'; }

std::string_view Trim(std::string_view text) {
  while (!text.empty() && IsSpace(text.front())) text.remove_prefix(1);
  while (!text.empty() && IsSpace(text.back())) text.remove_suffix(1);
  return text;
}

// A decimal whole number with an optional sign and surrounding white space, within 64 bits.
std::optional<std::int64_t> WholeNumber(std::string_view text) {
  text = Trim(text);
  // from_chars accepts a minus but no plus, so the plus goes here and a second sign is refused:
  // +42 gives 42, +-42 gives nothing.
  if (text.starts_with('+')) {
    text.remove_prefix(1);
    if (text.starts_with('-')) return std::nullopt;
  }
  std::int64_t value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  // The error covers empty text and values beyond 64 bits; the end pointer catches leftovers, such
  // as the 3 in "12 3".
  if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

std::size_t LeadingBlanks(std::string_view line) {
  const std::size_t first = line.find_first_not_of(' ');
  return first == std::string_view::npos ? line.size() : first;
}

// Searches a text that arrives in segments for one word, without keeping the segments.
void Watch(std::string& tail, bool& found, std::string_view word, std::string_view segment) {
  if (found) return;
  tail.append(segment);
  if (tail.find(word) != std::string::npos) {
    found = true;
    tail.clear();
    return;
  }
  // A word split over two segments has at most word.size() - 1 bytes in the first, so keeping that
  // many is enough: four for a five-letter word.
  if (tail.size() >= word.size()) tail.erase(0, tail.size() - (word.size() - 1));
}

// Whether a line is the sampler's count of allocations it could not record (its colour
// sequences aside): a line of its own behind a report's title rule, which belongs to no
// stack block.
bool IsLostAllocationsLine(std::string_view line) {
  while (line.starts_with("\x1b[")) {
    const std::size_t end = line.find('m');
    if (end == std::string_view::npos) return false;
    line.remove_prefix(end + 1);
  }
  const auto take = [&](std::string_view text) {
    if (!line.starts_with(text)) return false;
    line.remove_prefix(text.size());
    return true;
  };
  const auto digits = [&] {
    // find_first_not_of gives npos when only digits are left; min turns that into the full length.
    const std::size_t n = std::min(line.find_first_not_of("0123456789"), line.size());
    line.remove_prefix(n);
    return n > 0;
  };
  return take(layout::LOST_PREFIX) && digits() && take(layout::LOST_STACK_PART) && digits() &&
         take(layout::LOST_FULL_PART) && digits() && take(")") && line.empty();
}

// Not derived from std::exception, so the handler in read_blocks catches format errors alone and
// lets others, such as std::bad_alloc, pass.
class PieceFailure {
 public:
  explicit PieceFailure(std::string description) : description_(std::move(description)) {}
  const std::string& description() const { return description_; }

 private:
  std::string description_;
};

}  // namespace

void LeakReportParse::feed(std::string_view text) {
  const std::string_view phrase = SplitValue::HEADER_PHRASE;
  carry_.append(text);
  std::size_t from = 0;
  for (std::size_t hit; (hit = carry_.find(phrase, from)) != std::string::npos; from = hit + phrase.size()) {
    append_to_piece(std::string_view(carry_).substr(from, hit - from));
    end_piece();
    // Raised after end_piece, which still needs the number of the piece it closes.
    ++piece_;
  }
  // The last phrase-length-minus-one bytes may be the start of a phrase the next chunk ends.
  const std::size_t keep = std::min(carry_.size() - from, phrase.size() - 1);
  append_to_piece(std::string_view(carry_).substr(from, carry_.size() - from - keep));
  carry_.erase(0, carry_.size() - keep);
}

ParseOutcome LeakReportParse::finish() {
  append_to_piece(carry_);
  carry_.clear();
  end_piece();
  ParseOutcome outcome;
  outcome.pieces = piece_ + 1;
  outcome.intervals_seen = intervals_seen_;
  // A malformed block sets stopped_, not failed_, so the outcome still counts as parsed and holds
  // the intervals before it. Output without a header phrase is not parsed.
  outcome.parsed = piece_ > 0 && !failed_;
  if (!outcome.parsed) return outcome;
  outcome.stack_rows.reserve(stacks_.size());
  for (auto& stack : stacks_) {
    outcome.stack_rows.push_back({stack.stack_id, std::move(stack.name), std::move(stack.frames), stack.increases,
                                  stack.occurrences, last_complete_time_id_});
  }
  return outcome;
}

void LeakReportParse::append_to_piece(std::string_view text) {
  if (text.empty() || failed_ || stopped_) return;
  // Text before the first header is only searched for two words, not stored, so its length does
  // not add to piece_text_.
  if (piece_ == 0) {
    Watch(first_name_tail_, first_has_stack_name_, layout::Format::STACK_NAME, text);
    Watch(first_error_tail_, first_has_error_, SplitValue::ERROR_MARK, text);
    return;
  }
  piece_text_.append(text);
}

void LeakReportParse::end_piece() {
  if (failed_ || stopped_) {
    piece_text_.clear();
    return;
  }
  if (piece_ == 0) {
    if (!first_has_stack_name_ && first_has_error_) failed_ = true;
    first_name_tail_.clear();
    first_error_tail_.clear();
    return;
  }
  // An error mark without a stack name voids the whole run, including intervals already applied. A
  // piece with neither is still read, so that known stacks get their row for it.
  if (piece_text_.find(layout::Format::STACK_NAME) == std::string::npos &&
      piece_text_.find(SplitValue::ERROR_MARK) != std::string::npos) {
    failed_ = true;
    piece_text_.clear();
    return;
  }
  // Set before the blocks are read, so an interval that proves malformed still counts as seen.
  intervals_seen_ = piece_;
  std::optional<std::vector<Block>> blocks = read_blocks(piece_text_, piece_);
  piece_text_.clear();
  // Nothing after a malformed interval is applied, which keeps the time ids free of gaps. Later
  // headers still raise piece_.
  if (!blocks) {
    stopped_ = true;
    return;
  }
  apply(*blocks, piece_);
}

// Gives nullopt as soon as one block is malformed, dropping the good ones before it too. A line
// that cannot open a block merely ends the walk, and the blocks read so far are kept.
std::optional<std::vector<LeakReportParse::Block>> LeakReportParse::read_blocks(const std::string& piece,
                                                                                std::size_t k) {
  std::vector<std::string_view> lines = SplitLines(piece);
  // With the empty line a line end of its own leaves behind it, so that the walk sees the
  // report as it is without it.
  for (auto at = lines.begin(); (at = std::find_if(at, lines.end(), IsLostAllocationsLine)) != lines.end();) {
    at = lines.erase(at, at + 1 < lines.end() && at[1].empty() ? at + 2 : at + 1);
  }
  // The walk below finds fields by their distance from the block's start, so an error count in
  // second place has to go first.
  if (lines.size() > 1 && lines[1].find(SplitValue::ERROR_COUNTS) != std::string_view::npos) {
    lines.erase(lines.begin() + 1);
  }
  const std::size_t n = lines.size();
  // Line numbers in the messages start at 1 with the rest of the header line and count the lines
  // left after the removals above.
  const std::string where = "interval " + std::to_string(k - 1) + ", line ";
  std::vector<Block> blocks;
  try {
    const auto value_after = [&](std::size_t at, const std::string& label) {
      const std::size_t pos = lines[at].find(label);
      if (pos == std::string_view::npos) {
        throw PieceFailure(where + std::to_string(at + 1) + ": no \"" + std::string(Trim(label)) + "\" field");
      }
      return lines[at].substr(pos + label.size());
    };
    const auto number = [&](std::size_t at, std::string_view text, const std::string& label) {
      const std::optional<std::int64_t> value = WholeNumber(text);
      if (!value) {
        throw PieceFailure(where + std::to_string(at + 1) + ": the " + std::string(Trim(label)) +
                           " value is not a whole number");
      }
      return *value;
    };
    for (std::size_t p = 0; p + 6 < n;) {
      const std::string_view start = lines[p];
      const bool opens = start.empty() ||
                         (start == ":" && lines[p + 1].find(SplitValue::LAUNCH_SUCCESS) == std::string_view::npos) ||
                         start.starts_with(layout::BOLD);
      if (!opens) {
        notes_.walk_ended(start);
        break;
      }
      const std::size_t rule = p == 0 ? p + 3 : p + 2;
      // This one check keeps the reads up to rule + 6 in range. At p = 0 a block needs ten lines:
      // 7 to 9 throw here, while 6 or fewer never enter the loop.
      if (rule + 6 >= n) {
        throw PieceFailure(where + std::to_string(p + 1) + ": the stack block ends before its " +
                           std::string(layout::Format::ALLOC_PID) + " line");
      }
      Block block;
      block.name = std::string(value_after(rule + 1, SplitValue::STACK_NAME));
      block.stack_id = number(rule + 2, value_after(rule + 2, SplitValue::STACK_ID), SplitValue::STACK_ID);
      std::string_view size = value_after(rule + 3, SplitValue::ALLOC_SIZE);
      if (!size.ends_with(layout::SIZE_UNIT)) {
        throw PieceFailure(where + std::to_string(rule + 4) + ": the " + std::string(layout::Format::ALLOC_SIZE) +
                           " value lacks its unit \"" + std::string(layout::SIZE_UNIT) + "\"");
      }
      size.remove_suffix(layout::SIZE_UNIT.size());
      block.values.alloc_size = number(rule + 3, size, SplitValue::ALLOC_SIZE);
      block.values.alloc_count =
          number(rule + 4, value_after(rule + 4, SplitValue::ALLOC_COUNT), SplitValue::ALLOC_COUNT);
      block.values.alloc_distribution = std::string(value_after(rule + 5, SplitValue::ALLOC_DISTRIBUTION));
      block.values.alloc_pid = number(rule + 6, value_after(rule + 6, SplitValue::ALLOC_PID), SplitValue::ALLOC_PID);

      std::size_t f = rule + 7;
      if (f < n && lines[f].empty()) ++f;
      if (f >= n || lines[f] != SplitValue::STACK_INFO) {
        throw PieceFailure(where + std::to_string(f + 1) + ": no \"" + std::string(SplitValue::STACK_INFO) +
                           "\" line after the " + std::string(layout::Format::ALLOC_PID) + " line");
      }
      bool open_frame = false;
      for (++f; f < n && !lines[f].empty() && !lines[f].starts_with(layout::BOLD); ++f) {
        const std::string_view line = lines[f];
        const std::size_t blanks = LeadingBlanks(line);
        // A deeply indented line continues the frame above it and is joined without a separator.
        // The first line after STACK_INFO opens a frame however far it is indented.
        if (open_frame && blanks >= SplitValue::CONTINUATION_BLANKS) {
          // Only the indentation the sampler put in goes: a wrap that fell on a blank of the
          // frame text keeps that blank.
          block.frames.append(line.substr(std::min<std::size_t>(blanks, leakwatch::PREFIX_SPACES)));
          continue;
        }
        if (open_frame) block.frames.append(support::path_util::MEM_SEPARATES_SYMBOL);
        block.frames.append(line);
        open_frame = true;
      }
      blocks.push_back(std::move(block));
      // Here f is at an empty line, a bold line or the end. The first two can open the next block,
      // so that line must not be skipped.
      p = f;
    }
  } catch (const PieceFailure& failure) {
    notes_.piece_failed(failure.description());
    return std::nullopt;
  }
  return blocks;
}

// Expects k to rise by one per call. Afterwards each known stack has exactly one row for each time
// id from 0 to k - 1.
void LeakReportParse::apply(std::vector<Block>& blocks, std::size_t k) {
  const auto t = static_cast<std::int64_t>(k - 1);
  const auto flush = [&](std::size_t at_least) {
    if (rows_.size() >= at_least && !rows_.empty()) {
      sink_.add_time_rows(rows_);
      rows_.clear();
    }
  };
  for (auto& block : blocks) {
    // index_ holds positions in stacks_, not pointers, so it stays valid while stacks_ grows. The
    // size taken here is the slot that push_back fills below.
    const auto [at, is_new] = index_.try_emplace(block.stack_id, stacks_.size());
    if (is_new) {
      // A stack first seen in piece 4 has t = 3 and gets zero rows with pid -1 for time ids 0, 1
      // and 2; the loop over stacks_ adds the one for 3.
      for (std::int64_t earlier = 0; earlier < t; ++earlier) {
        rows_.push_back({earlier, block.stack_id, 0, 0, {}, -1});
        flush(kRowFlush);
      }
      stacks_.push_back({block.stack_id, std::move(block.name), std::move(block.frames), 1, 1,
                         std::move(block.values), k});
      continue;
    }
    StackState& stack = stacks_[at->second];
    // Counts blocks, so an id listed twice in one interval counts twice. Sizes 10, 30, 20, 25 in
    // successive intervals give 4 occurrences and 3 increases, as the first sighting counts as
    // one.
    ++stack.occurrences;
    if (stack.last.alloc_size < block.values.alloc_size) ++stack.increases;
    stack.last = std::move(block.values);
    stack.seen_in_piece = k;
  }
  for (auto& stack : stacks_) {
    // A stack missing from this interval is reset, and its next appearance is compared with the
    // reset size, not with the one it had before.
    if (stack.seen_in_piece != k) stack.last = LastValues{};
    rows_.push_back({t, stack.stack_id, stack.last.alloc_size, stack.last.alloc_count, stack.last.alloc_distribution,
                     stack.last.alloc_pid});
    flush(kRowFlush);
  }
  // Sends what is left, so no rows wait in rows_ between intervals.
  flush(1);
  last_complete_time_id_ = t;
}

}  // namespace travek::memwatch
