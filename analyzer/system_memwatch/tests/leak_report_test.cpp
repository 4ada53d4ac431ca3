// The walk over the sampler's report, fed with what leakwatch's printer writes: stacks
// followed over intervals, back-filled rows, wrapped frames, the second collector's
// markers, pieces that do not fit, and chunking that cuts the text anywhere.
#include <gtest/gtest.h>

#include <algorithm>

#include "console.h"
#include "memwatch/leak_report.h"
#include "report_fixture.h"

namespace travek::memwatch {
namespace {

namespace fx = fixture;

class RecordingSink : public StackTimeRowSink {
 public:
  void add_time_rows(std::span<const StackTimeRow> batch) override { rows.insert(rows.end(), batch.begin(), batch.end()); }
  std::vector<StackTimeRow> rows;
};

class RecordingNotes : public ParseNotes {
 public:
  void walk_ended(std::string_view line) override { ended.emplace_back(line); }
  void piece_failed(const std::string& description) override { failures.push_back(description); }
  std::vector<std::string> ended;
  std::vector<std::string> failures;
};

struct Parsed {
  ParseOutcome outcome;
  std::vector<StackTimeRow> rows;
  RecordingNotes notes;
};

Parsed Parse(const std::string& text, std::size_t chunk = 65536) {
  Parsed parsed;
  RecordingSink sink;
  LeakReportParse parse(sink, parsed.notes);
  for (std::size_t at = 0; at < text.size(); at += chunk) parse.feed(std::string_view(text).substr(at, chunk));
  parsed.outcome = parse.finish();
  parsed.rows = std::move(sink.rows);
  return parsed;
}

StackTimeRow Zero(std::int64_t t, std::int64_t id) { return {t, id, 0, 0, "", -1}; }
StackTimeRow Real(std::int64_t t, const fx::Stack& s) { return {t, s.id, s.size, s.count, s.distribution, s.pid}; }

TEST(LeakReportParse, FollowsStacksOverIntervalsAndBackFills) {
  // Stack 7: intervals 0, 1 (larger), 2 (smaller), absent in 3, again in 4. Stack 9 first
  // appears in interval 2, second in its block, so only it is back-filled there.
  const fx::Stack a0 = fx::MakeStack(7, 100), a1 = fx::MakeStack(7, 300), a2 = fx::MakeStack(7, 200),
                  a4 = fx::MakeStack(7, 50);
  const fx::Stack b2 = fx::MakeStack(9, 80, 3, "grow"), b3 = fx::MakeStack(9, 90, 3, "renamed");
  const std::string text = fx::AttachLine(4242) + fx::Report(0, {a0}) + fx::Report(1, {a1}) +
                           fx::Report(2, {a2, b2}) + fx::Report(3, {b3}) + fx::Report(4, {a4});
  const Parsed p = Parse(text);
  ASSERT_TRUE(p.outcome.parsed);
  EXPECT_EQ(p.outcome.pieces, 6u);
  EXPECT_EQ(p.outcome.intervals_seen, 5u);
  EXPECT_TRUE(p.notes.failures.empty());

  // The name is the first resolved frame text, the frames those of the first sighting.
  const std::vector<StackDataRow> stacks = {
      {7, a0.frames[0], fx::StoredFrames(a0), 3, 4, 4},
      {9, b2.frames[0], fx::StoredFrames(b2), 2, 2, 4},
  };
  EXPECT_EQ(p.outcome.stack_rows, stacks);

  const std::vector<StackTimeRow> rows = {
      Real(0, a0),                                  // interval 0
      Real(1, a1),                                  // interval 1
      Zero(0, 9), Zero(1, 9), Real(2, a2), Real(2, b2),  // interval 2: stack 9 back-filled first
      Zero(3, 7), Real(3, b3),                      // interval 3: stack 7 absent
      Real(4, a4), Zero(4, 9),                      // interval 4
  };
  EXPECT_EQ(p.rows, rows);
}

TEST(LeakReportParse, FramesWrappedByThePrinterAreWholeAgain) {
  fx::Stack s = fx::MakeStack(3, 64, 3);
  s.frames[0] = std::string(200, 'a') + " [/bin/app] [/src/" + std::string(150, 'b') + ".c:1]";  // three lines
  // The wrap after 154 characters falls on a blank of the text; the blank is text, not
  // indentation, and stays.
  s.frames[1] = std::string(154, 'c') + " [/bin/app] [unknown]";
  const std::string text = fx::Report(0, {s});
  const std::string first = fx::FrameLine(0, s.frames[0]), second = fx::FrameLine(1, s.frames[1]);
  ASSERT_EQ(std::count(first.begin(), first.end(), '\n'), 2) << "the first frame must take three lines";
  ASSERT_NE(second.find("\n" + std::string(27, ' ') + "["), std::string::npos);
  const Parsed p = Parse(text);
  ASSERT_TRUE(p.outcome.parsed);
  ASSERT_EQ(p.outcome.stack_rows.size(), 1u);
  EXPECT_EQ(p.outcome.stack_rows[0].stack_info, fx::StoredFrames(s));
  EXPECT_EQ(std::count(p.outcome.stack_rows[0].stack_info.begin(), p.outcome.stack_rows[0].stack_info.end(), '@'), 2);
  EXPECT_EQ(p.outcome.stack_rows[0].stack_info.find("stack_info"), std::string::npos);
}

TEST(LeakReportParse, ReportsWithoutStacksParseToNoRows) {
  const std::string text = fx::AttachLine(1) + fx::Report(0, {}) + fx::Report(1, {}) + fx::Report(2, {});
  const Parsed p = Parse(text);
  EXPECT_TRUE(p.outcome.parsed);
  EXPECT_EQ(p.outcome.pieces, 4u);
  EXPECT_EQ(p.outcome.intervals_seen, 3u);
  EXPECT_TRUE(p.outcome.stack_rows.empty());
  EXPECT_TRUE(p.rows.empty());
  EXPECT_TRUE(p.notes.ended.empty());
}

std::string Replace(std::string text, const std::string& from, const std::string& to) {
  const std::size_t at = text.find(from);
  EXPECT_NE(at, std::string::npos) << from;
  return text.replace(at, from.size(), to);
}

TEST(LeakReportParse, PiecesThatEndOrFailTheParse) {
  const fx::Stack s0 = fx::MakeStack(5, 100), s1 = fx::MakeStack(5, 200);
  const std::string two = fx::Report(0, {s0}) + fx::Report(1, {s1});
  const std::string error_line =
      zelvo_utils::Output::Render(zelvo_utils::Output::Kind::kError, "Failed to attach: ERROR 13");
  const std::string cut = fx::Report(2, {s1});
  const std::string gap = fx::Report(0, {s0}) + fx::Report(1, {}) + fx::Report(2, {s1});
  const auto lost = [&](int k, const std::vector<fx::Stack>& stacks, bool blank_after) {
    return fx::WithLostLine(fx::Report(k, stacks), 3, 4, blank_after);
  };
  struct Case {
    const char* name;
    std::string text;
    bool parsed;
    std::size_t pieces, intervals, stacks, rows, ended, failures;
    // The text without the lines passed over: its parse must give the same.
    const std::string* same_as = nullptr;
  } cases[] = {
      // The count of allocations the sampler could not record, behind a report's title
      // rule, is no part of the stacks; nor is the empty line behind it when it ends in a
      // line end of its own.
      {"allocations not counted", lost(0, {s0}, false) + lost(1, {s1}, false), true, 3, 2, 1, 2, 0, 0, &two},
      {"allocations not counted, blank behind", lost(0, {s0}, true) + lost(1, {s1}, true), true, 3, 2, 1, 2, 0, 0,
       &two},
      {"allocations not counted after a report without stacks",
       fx::Report(0, {s0}) + lost(1, {}, true) + lost(2, {s1}, true), true, 4, 3, 1, 3, 0, 0, &gap},
      // The second collector's count line behind the header is dropped before the walk.
      {"error cnts", Replace(two, "allocations:\n", "allocations:\nerror cnts 0\n"), true, 3, 2, 1, 2, 0, 0},
      // ":" followed by "launch success" ends that interval's blocks.
      {"launch success", Replace(two, "allocations:\n", "allocations:\nlaunch success\n"), true, 3, 2, 1, 2, 1, 0},
      {"no header", fx::AttachLine(1), false, 1, 0, 0, 0, 0, 0},
      {"error before the first report", error_line + two, false, 3, 0, 0, 0, 0, 0},
      {"error without stacks", two + Replace(fx::Report(2, {}), "allocations.\n", "allocations.\n" + error_line),
       false, 4, 2, 0, 2, 0, 0},
      // The sampler stopped in the middle of its third report's block: the two complete
      // intervals are kept, the cut one adds nothing.
      {"cut-off last piece", two + cut.substr(0, cut.find("alloc_count")), true, 4, 3, 1, 2, 0, 1},
      {"cut in the frames", two + cut.substr(0, cut.find("leak_1") + 3), true, 4, 3, 1, 3, 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Parsed p = Parse(c.text);
    EXPECT_EQ(p.outcome.parsed, c.parsed);
    EXPECT_EQ(p.outcome.pieces, c.pieces);
    EXPECT_EQ(p.outcome.intervals_seen, c.intervals);
    EXPECT_EQ(p.outcome.stack_rows.size(), c.stacks);
    EXPECT_EQ(p.rows.size(), c.rows);
    EXPECT_EQ(p.notes.ended.size(), c.ended);
    EXPECT_EQ(p.notes.failures.size(), c.failures);
    if (c.parsed && c.stacks > 0 && p.outcome.stack_rows.size() == c.stacks) {
      EXPECT_EQ(p.outcome.stack_rows[0].max_time_id, static_cast<std::int64_t>(c.rows) - 1);
    }
    if (c.same_as != nullptr) {
      const Parsed plain = Parse(*c.same_as);
      EXPECT_EQ(p.outcome.stack_rows, plain.outcome.stack_rows);
      EXPECT_EQ(p.rows, plain.rows);
    }
  }
}

TEST(LeakReportParse, NumberLinesOfTheWrongShapeDoNotFit) {
  const fx::Stack s = fx::MakeStack(12, 4096);
  const std::string good = fx::Report(0, {s}) + fx::Report(1, {s});
  const std::string id_line = "stack_id                  12\n";
  const std::string size_line = "alloc_size                4096B\n";
  const std::string count_line = "alloc_count               " + std::to_string(s.count) + "\n";
  const std::string pid_line = "alloc_pid                 4242\n";
  struct Case {
    std::string from, to, failure;
  } cases[] = {
      {id_line, "stack_id                  12x\n", "line 6: the stack_id value is not a whole number"},
      {id_line, "stack_id                  99999999999999999999\n", "the stack_id value is not a whole number"},
      {id_line, "stack_id\n", "line 6: no \"stack_id\" field"},
      {size_line, "alloc_size                4096\n", "line 7: the alloc_size value lacks its unit \"B\""},
      {size_line, "alloc_size                B\n", "the alloc_size value is not a whole number"},
      {size_line, "alloc_size                0x10B\n", "the alloc_size value is not a whole number"},
      {count_line, "alloc_count               1.5\n", "line 8: the alloc_count value is not a whole number"},
      {pid_line, "alloc_pid                 \n", "line 10: the alloc_pid value is not a whole number"},
      {"\nstack_info:\n", "\nstack-info:\n", "line 12: no \"stack_info:\" line"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.to);
    // The second interval is broken: the first stays, the second adds nothing.
    const std::string text = fx::Report(0, {s}) + Replace(fx::Report(1, {s}), c.from, c.to);
    Parsed p;
    ASSERT_NO_THROW(p = Parse(text));
    EXPECT_TRUE(p.outcome.parsed);
    ASSERT_EQ(p.notes.failures.size(), 1u);
    EXPECT_NE(p.notes.failures[0].find("interval 1, " + std::string(c.failure.starts_with("line") ? "" : "line")),
              std::string::npos)
        << p.notes.failures[0];
    EXPECT_NE(p.notes.failures[0].find(c.failure), std::string::npos) << p.notes.failures[0];
    ASSERT_EQ(p.outcome.stack_rows.size(), 1u);
    EXPECT_EQ(p.outcome.stack_rows[0].show_count, 1);
    EXPECT_EQ(p.outcome.stack_rows[0].max_time_id, 0);
    EXPECT_EQ(p.rows.size(), 1u);
  }
  // Blanks around a number and an explicit sign are still numbers.
  const Parsed spaced = Parse(Replace(good, id_line, "stack_id                  +12 \n"));
  EXPECT_TRUE(spaced.notes.failures.empty());
  EXPECT_EQ(spaced.outcome.stack_rows.size(), 1u);
}

TEST(LeakReportParse, ChunkingDoesNotChangeTheResult) {
  std::string text = fx::AttachLine(77);
  for (int k = 0; k < 6; ++k) {
    std::vector<fx::Stack> stacks;
    for (int j = 0; j <= k % 3; ++j) stacks.push_back(fx::MakeStack(100 + (k + j) % 4, 1000 * (k + 1) + j, 4));
    text += fx::Report(k, stacks);
  }
  const Parsed whole = Parse(text, text.size());
  ASSERT_TRUE(whole.outcome.parsed);
  ASSERT_FALSE(whole.rows.empty());
  for (std::size_t chunk : {1u, 2u, 7u, 34u, 35u, 36u, 4096u}) {
    SCOPED_TRACE(chunk);
    const Parsed p = Parse(text, chunk);
    EXPECT_EQ(p.outcome.pieces, whole.outcome.pieces);
    EXPECT_EQ(p.outcome.stack_rows, whole.outcome.stack_rows);
    EXPECT_EQ(p.rows, whole.rows);
  }
}

}  // namespace
}  // namespace travek::memwatch
