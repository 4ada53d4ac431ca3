// Fuzzes the leak report parser two ways.
//
// Raw input (any first byte but 0) is the sampler's output as it lands in its spool file.
// The walk never throws out; it gives the same outcome, rows and notes however the text is
// cut into chunks; when it parses, every stack has exactly one row per interval completed,
// and its name and the values of its rows stand on lines of the text behind their labels;
// rows reach the sink in bounded batches. handle_result on the same bytes writes a
// report.json that is one JSON string holding the input's well-formed UTF-8 and agrees
// with the walk.
//
// Input starting with byte 0 describes stacks over intervals; leakwatch's own report
// printer writes them (some reports with the line counting allocations not recorded), and
// the parse must give back exactly those stacks and rows.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/posix.h"
#include "common/utf8.h"
#include "memwatch/leak_report.h"
#include "memwatch/report_parser.h"
#include "report_fixture.h"
#include "support/logger.h"
#include "testing/fuzz.h"
#include "testing/testing.h"

namespace {

using namespace travek::memwatch;
namespace fx = fixture;

using travek::testing::FuzzFail;

class RecordingSink final : public StackTimeRowSink {
 public:
  void add_time_rows(std::span<const StackTimeRow> batch) override {
    // The parser hands rows on in batches of at most 4096, so a long run never piles up.
    if (batch.empty() || batch.size() > 4096) FuzzFail("row batch size");
    rows.insert(rows.end(), batch.begin(), batch.end());
  }
  std::vector<StackTimeRow> rows;
};

class RecordingNotes final : public ParseNotes {
 public:
  void walk_ended(std::string_view line) override { notes.push_back("ended " + std::string(line)); }
  void piece_failed(const std::string& description) override { notes.push_back("failed " + description); }
  std::vector<std::string> notes;
};

struct Parsed {
  ParseOutcome outcome;
  std::vector<StackTimeRow> rows;
  std::vector<std::string> notes;
};

// Feeds the text cut before each of the given offsets (character starts, ascending).
Parsed Parse(std::string_view text, const std::vector<std::size_t>& cuts) {
  RecordingSink sink;
  RecordingNotes notes;
  LeakReportParse parse(sink, notes);
  std::size_t from = 0;
  for (std::size_t cut : cuts) {
    parse.feed(text.substr(from, cut - from));
    from = cut;
  }
  parse.feed(text.substr(from));
  return {parse.finish(), std::move(sink.rows), std::move(notes.notes)};
}

bool SameParse(const Parsed& a, const Parsed& b) {
  return a.outcome.parsed == b.outcome.parsed && a.outcome.pieces == b.outcome.pieces &&
         a.outcome.intervals_seen == b.outcome.intervals_seen && a.outcome.stack_rows == b.outcome.stack_rows &&
         a.rows == b.rows && a.notes == b.notes;
}

// The input with every byte that belongs to no well-formed UTF-8 character left out.
std::string WellFormed(std::string_view bytes) {
  std::string out;
  for (std::size_t i = 0; i < bytes.size();) {
    const std::size_t length = static_cast<unsigned char>(bytes[i]) < 0x80 ? 1 : travek::Utf8SequenceLength(bytes, i);
    if (length == 0) {
      ++i;
      continue;
    }
    out.append(bytes.substr(i, length));
    i += length;
  }
  return out;
}

// Cut points spread over the text by its bytes, each at the start of a character.
std::vector<std::size_t> CutsOf(std::string_view text) {
  std::vector<std::size_t> cuts;
  std::uint64_t state = 0x9e3779b97f4a7c15ULL ^ text.size();
  for (std::size_t at = 0;;) {
    state = state * 6364136223846793005ULL + 1442695040888963407ULL;
    at += 1 + (state >> 33) % 97;
    while (at < text.size() && (static_cast<unsigned char>(text[at]) & 0xC0) == 0x80) ++at;
    if (at >= text.size()) break;
    cuts.push_back(at);
  }
  return cuts;
}

// Whether the value stands behind the label up to the end of a line, of a piece (a header
// phrase) or of the text.
bool HasLabelled(std::string_view text, const std::string& label, std::string_view value) {
  const std::string field = label + std::string(value);
  for (std::size_t at = text.find(field); at != std::string_view::npos; at = text.find(field, at + 1)) {
    const std::string_view after = text.substr(at + field.size());
    if (after.empty() || after.starts_with('\n') || after.starts_with(SplitValue::HEADER_PHRASE)) return true;
  }
  return false;
}

void CheckRows(const Parsed& p, std::string_view text) {
  if (!p.outcome.parsed) {
    if (!p.outcome.stack_rows.empty()) FuzzFail("stack rows without a parse");
    return;
  }
  std::map<std::int64_t, std::size_t> rows_per_stack;
  for (const StackTimeRow& row : p.rows) {
    ++rows_per_stack[row.stack_id];
    if (row.alloc_pid != -1 && !HasLabelled(text, SplitValue::ALLOC_DISTRIBUTION, row.alloc_distribution)) {
      FuzzFail("a row's distribution stands on no alloc_distribution line");
    }
  }
  std::set<std::int64_t> ids;
  for (const StackDataRow& stack : p.outcome.stack_rows) {
    if (!ids.insert(stack.stack_id).second) FuzzFail("a stack id twice in mem_stack_data");
    if (stack.show_count < 1 || stack.increase_count < 1 || stack.increase_count > stack.show_count) {
      FuzzFail("show or increase count out of range");
    }
    if (stack.max_time_id < 0 || static_cast<std::size_t>(stack.max_time_id) >= p.outcome.intervals_seen) {
      FuzzFail("max_time_id beyond the intervals seen");
    }
    if (rows_per_stack[stack.stack_id] != static_cast<std::size_t>(stack.max_time_id + 1)) {
      FuzzFail("a stack lacks one row per completed interval");
    }
    if (!HasLabelled(text, SplitValue::STACK_NAME, stack.stack_name)) FuzzFail("a stack name stands on no stack_name line");
  }
  if (rows_per_stack.size() != ids.size()) FuzzFail("rows of a stack id missing from mem_stack_data");
}

void FuzzRaw(std::string_view bytes) {
  const std::string text = WellFormed(bytes);
  const Parsed whole = Parse(text, {});
  if (!SameParse(whole, Parse(text, CutsOf(text)))) FuzzFail("the parse depends on how the text is chunked");
  CheckRows(whole, text);

  static const travek::testing::TempDir dir("leak-report-fuzz", travek::testing::ScratchBase());
  const std::filesystem::path output = dir / "output.txt";
  const std::filesystem::path data = dir / "data";
  std::filesystem::remove_all(data);
  std::filesystem::create_directory(data);
  {
    const travek::UniqueFd fd(::open(output.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
    if (!fd || !travek::WriteAll(fd.get(), bytes)) FuzzFail("cannot write the output file");
  }
  const auto log = std::make_shared<travek::support::NullLog>("leak_report_fuzz");
  LeakReportParser parser(log, log);
  const ParseResult result = parser.handle_result(output.string(), data.string());
  if (result.parsed != whole.outcome.parsed || result.pieces != whole.outcome.pieces ||
      result.intervals_seen != whole.outcome.intervals_seen) {
    FuzzFail("handle_result disagrees with the walk");
  }
  // A fresh data directory takes everything: nothing the output holds makes a write fail.
  if (!result.write_error.empty()) FuzzFail("handle_result could not write its records");
  const std::string json = travek::testing::ReadFile(data / "report.json");
  const auto value = nlohmann::json::parse(json, nullptr, false);
  if (!value.is_string() || value.get<std::string>() != text) FuzzFail("report.json is not the output's text");
}

// Reads the fuzz bytes as small numbers and texts.
class Decoder {
 public:
  explicit Decoder(std::string_view bytes) : bytes_(bytes) {}
  std::uint8_t byte() {
    if (at_ >= bytes_.size()) return 0;
    return static_cast<std::uint8_t>(bytes_[at_++]);
  }
  std::int64_t number() {
    const std::uint8_t kind = byte();
    std::int64_t value = byte();
    if (kind & 1) value = value * 256 + byte();
    if (kind & 2) value = value * 65536 + byte() * 256 + byte();
    if (kind & 4) value = -value;
    if ((kind & 0xF8) == 0xF8) value = (kind & 4) ? INT64_MIN : INT64_MAX;
    return value;
  }
  // Frame and distribution texts: printable, with blanks, a few multi-byte characters, long
  // enough to wrap; never a line end or a control character (the printer escapes those).
  std::string text(std::size_t longest) {
    static constexpr std::string_view kAlphabet = "ab_+0x1[] /.:-Zq";
    const std::size_t length = std::min<std::size_t>(byte() * 2, longest);
    std::string out;
    for (std::size_t i = 0; i < length; ++i) {
      const std::uint8_t b = byte();
      if (b >= 0xF0) {
        out += "\xc3\xa9";  // é
      } else if (b >= 0xE8) {
        out += "\xe4\xb8\xad";  // 中
      } else {
        out += kAlphabet[b % kAlphabet.size()];
      }
    }
    return out;
  }
  bool done() const { return at_ >= bytes_.size(); }

 private:
  std::string_view bytes_;
  std::size_t at_ = 0;
};

void FuzzPrinted(std::string_view bytes) {
  Decoder in(bytes);
  std::vector<std::vector<fx::Stack>> intervals(1 + in.byte() % 6);
  for (auto& stacks : intervals) {
    std::set<std::int64_t> ids;
    for (int n = in.byte() % 4; n > 0; --n) {
      fx::Stack stack;
      stack.id = in.byte() % 5 == 0 ? in.number() : in.byte() % 6;
      stack.size = in.number();
      stack.count = in.number();
      stack.distribution = in.text(40);
      stack.pid = in.number();
      for (int f = 1 + in.byte() % 3; f > 0; --f) stack.frames.push_back(in.text(400));
      if (ids.insert(stack.id).second) stacks.push_back(std::move(stack));
    }
  }
  std::string text = in.byte() & 1 ? fx::AttachLine(4242) : "";
  // Bits 0 to 5: the reports that count allocations not recorded; bit 6: in the shape with
  // an empty line behind. They change no stack.
  const std::uint8_t lost = in.byte();
  for (std::size_t k = 0; k < intervals.size(); ++k) {
    std::string report = fx::Report(static_cast<int>(k), intervals[k]);
    if ((lost >> k) & 1) report = fx::WithLostLine(report, k, 2 * k + 1, (lost & 0x40) != 0);
    text += report;
  }

  // What the parse must give: stacks in order of first sighting, one row per stack and
  // interval from the first, zero rows before and where it is absent.
  std::vector<StackDataRow> stacks;
  std::map<std::int64_t, std::size_t> index;
  std::map<std::int64_t, std::int64_t> last_size;
  std::vector<StackTimeRow> rows;
  for (std::size_t k = 0; k < intervals.size(); ++k) {
    const auto t = static_cast<std::int64_t>(k);
    std::map<std::int64_t, const fx::Stack*> here;
    for (const fx::Stack& s : intervals[k]) {
      here[s.id] = &s;
      const auto [at, is_new] = index.try_emplace(s.id, stacks.size());
      if (is_new) {
        for (std::int64_t earlier = 0; earlier < t; ++earlier) rows.push_back({earlier, s.id, 0, 0, "", -1});
        // The alphabet holds no "[unknown]" frame, so the name is the innermost frame.
        stacks.push_back({s.id, s.frames[0], fx::StoredFrames(s), 1, 1, 0});
      } else {
        StackDataRow& row = stacks[at->second];
        ++row.show_count;
        if (last_size[s.id] < s.size) ++row.increase_count;
      }
    }
    for (const StackDataRow& stack : stacks) {
      const auto seen = here.find(stack.stack_id);
      if (seen == here.end()) {
        last_size[stack.stack_id] = 0;
        rows.push_back({t, stack.stack_id, 0, 0, "", -1});
      } else {
        const fx::Stack& s = *seen->second;
        last_size[s.id] = s.size;
        rows.push_back({t, s.id, s.size, s.count, s.distribution, s.pid});
      }
    }
  }
  for (StackDataRow& stack : stacks) stack.max_time_id = static_cast<std::int64_t>(intervals.size()) - 1;

  const Parsed p = Parse(text, CutsOf(text));
  if (!p.outcome.parsed || p.outcome.pieces != intervals.size() + 1 || !p.notes.empty()) {
    for (const std::string& note : p.notes) std::fprintf(stderr, "note: %s\n", note.c_str());
    FuzzFail("the printer's report does not parse");
  }
  if (p.outcome.stack_rows != stacks) FuzzFail("mem_stack_data differs from the printed stacks");
  if (p.rows != rows) FuzzFail("mem_stack_time_data differs from the printed stacks");
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  // The parser prints its notes on the console; the fuzzer's own output goes to stderr.
  const int null = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  if (null >= 0) {
    ::dup2(null, STDOUT_FILENO);
    ::close(null);
  }
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  if (!bytes.empty() && bytes[0] == '\0') {
    FuzzPrinted(bytes.substr(1));
  } else {
    FuzzRaw(bytes);
  }
  return 0;
}
