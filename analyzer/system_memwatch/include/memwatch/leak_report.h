// The walk over the sampler's leak report (layout in leakwatch/report_layout.h): the text is
// cut into one piece per interval at the header phrase, every stack block of a piece is
// read, each stack id is followed over the intervals, and the rows of the two stack tables
// come out. The text is fed in chunks of any size, so the report is never held whole; at
// most one interval's piece is kept.
//
//   LeakReportParse parse(sink, notes);
//   while (more) parse.feed(chunk);     // well-formed UTF-8, cut anywhere between characters
//   ParseOutcome outcome = parse.finish();
//
// A piece that does not fit the layout contributes nothing: the intervals parsed before it
// are kept, the pieces after it are not examined. The line in which a report counts the
// allocations the sampler could not record belongs to no stack block and is passed over.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "leakwatch/report_layout.h"
#include "memwatch/stack_rows.h"

namespace travek::memwatch {

// The texts the parser looks for: the report's field labels left-justified to their
// column, the header phrase, the frame label, and the markers of the second collector's
// report (the sampler's own layout never prints those).
struct SplitValue {
  static inline const std::string STACK_NAME = leakwatch::layout::padded_label(leakwatch::layout::Format::STACK_NAME);
  static inline const std::string STACK_ID = leakwatch::layout::padded_label(leakwatch::layout::Format::STACK_ID);
  static inline const std::string ALLOC_SIZE = leakwatch::layout::padded_label(leakwatch::layout::Format::ALLOC_SIZE);
  static inline const std::string ALLOC_COUNT =
      leakwatch::layout::padded_label(leakwatch::layout::Format::ALLOC_COUNT);
  static inline const std::string ALLOC_DISTRIBUTION =
      leakwatch::layout::padded_label(leakwatch::layout::Format::ALLOC_DISTRIBUTION);
  static inline const std::string ALLOC_PID = leakwatch::layout::padded_label(leakwatch::layout::Format::ALLOC_PID);
  static constexpr std::string_view HEADER_PHRASE = leakwatch::layout::HEADER_PHRASE;
  static constexpr std::string_view STACK_INFO = leakwatch::layout::FRAMES_LINE;
  static constexpr std::string_view LAUNCH_SUCCESS = "launch success";
  static constexpr std::string_view ERROR_COUNTS = "error cnts";
  static constexpr std::string_view HASH_FULL = "Hash map is full.";
  // A piece without a stack block that holds this is a collector failure.
  static constexpr std::string_view ERROR_MARK = "ERROR";
  // A continuation of a wrapped frame line begins with at least this many blanks.
  static constexpr std::size_t CONTINUATION_BLANKS = 10;
};

// Where the walk reports what the console and the log must show.
class ParseNotes {
 public:
  virtual ~ParseNotes() = default;
  // A line where a stack block should start holds something else; the piece's walk ends
  // there and the piece counts as parsed.
  virtual void walk_ended(std::string_view line) = 0;
  // A piece does not fit the layout: the parse keeps the intervals before it and ends.
  virtual void piece_failed(const std::string& description) = 0;
};

struct ParseOutcome {
  bool parsed = false;             // false: no header phrase, or a collector failure piece
  std::size_t pieces = 1;          // what the text was cut into (1 without a header phrase)
  std::size_t intervals_seen = 0;  // pieces after the first that the walk reached
  std::vector<StackDataRow> stack_rows;  // in order of first sighting; empty unless parsed
};

class LeakReportParse {
 public:
  LeakReportParse(StackTimeRowSink& sink, ParseNotes& notes) : sink_(sink), notes_(notes) {}
  LeakReportParse(const LeakReportParse&) = delete;
  LeakReportParse& operator=(const LeakReportParse&) = delete;

  void feed(std::string_view text);
  // Ends the last piece and gives the outcome; call once.
  ParseOutcome finish();

 private:
  struct LastValues {
    std::int64_t alloc_size = 0;
    std::int64_t alloc_count = 0;
    std::string alloc_distribution;
    std::int64_t alloc_pid = -1;
  };
  struct StackState {
    std::int64_t stack_id = 0;
    std::string name;
    std::string frames;
    std::int64_t occurrences = 0;
    std::int64_t increases = 0;
    LastValues last;
    std::size_t seen_in_piece = 0;  // the piece number of the latest sighting
  };
  struct Block {
    std::int64_t stack_id = 0;
    std::string name;
    std::string frames;
    LastValues values;
  };

  void append_to_piece(std::string_view text);
  void end_piece();
  // Reads the stack blocks of piece k (interval k-1); none when it does not fit.
  std::optional<std::vector<Block>> read_blocks(const std::string& piece, std::size_t k);
  void apply(std::vector<Block>& blocks, std::size_t k);

  StackTimeRowSink& sink_;
  ParseNotes& notes_;

  std::string carry_;          // text that may begin a header phrase split across chunks
  std::size_t piece_ = 0;      // the number of the piece being collected
  std::string piece_text_;     // piece_ >= 1 only
  // The first piece is never walked, only searched; it is not kept.
  std::string first_name_tail_;
  std::string first_error_tail_;
  bool first_has_stack_name_ = false;
  bool first_has_error_ = false;

  bool failed_ = false;   // a collector failure piece: nothing is parsed
  bool stopped_ = false;  // a piece did not fit: later pieces are not examined
  std::size_t intervals_seen_ = 0;
  std::int64_t last_complete_time_id_ = -1;

  std::vector<StackState> stacks_;  // in order of first sighting
  std::unordered_map<std::int64_t, std::size_t> index_;
  std::vector<StackTimeRow> rows_;  // one piece's rows, handed to the sink
};

}  // namespace travek::memwatch
