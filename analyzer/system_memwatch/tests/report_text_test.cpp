// The report text's decoder: the texts it takes are exactly the JSON strings a strict JSON
// parser takes (nlohmann's, which memalloc-report used before), with the same value; a text
// cut into pieces anywhere decodes as the whole; and the file reader refuses, naming the
// file and the byte.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/posix.h"
#include "memwatch/report_text.h"
#include "testing/testing.h"

namespace {

namespace tt = travek::testing;
using travek::memwatch::JsonStringDecoder;
using travek::memwatch::JsonStringError;
using travek::memwatch::ReportTextReader;

// The defaulted equality compares value and reason together, so one check covers the decoded text
// or the refusal with its byte offset.
struct Outcome {
  std::optional<std::string> value;  // none: refused
  std::string reason;
  bool operator==(const Outcome&) const = default;
};

// The text in pieces of `piece` bytes (0: whole).
Outcome Decode(std::string_view text, std::size_t piece = 0) {
  JsonStringDecoder decoder;
  std::string out;
  try {
    // An empty text never enters the loop, so the step of zero it would give with piece 0 cannot
    // spin.
    for (std::size_t at = 0; at < text.size(); at += piece == 0 ? text.size() : piece) {
      decoder.add(text.substr(at, piece == 0 ? text.size() : piece), out);
    }
    // Only this call tells the decoder that no bytes follow, which a text cut inside its string
    // needs in order to be refused.
    decoder.finish(out);
    return {out, ""};
  } catch (const JsonStringError& error) {
    // Whatever was decoded before the refusal is dropped, so refused texts compare by their reason
    // alone.
    return {std::nullopt, error.what()};
  }
}

// Gives no value both for text that does not parse and for valid JSON of another type, such as 42,
// because the decoder refuses both.
std::optional<std::string> Nlohmann(const std::string& text) {
  try {
    const nlohmann::json value = nlohmann::json::parse(text);
    if (value.is_string()) return value.get<std::string>();
  } catch (const nlohmann::json::exception&) {
  }
  return std::nullopt;
}

TEST(ReportText, TakesWhatAStrictParserTakesAsAString) {
  struct Case {
    std::string text;
    Outcome want;
  };
  const std::vector<Case> cases = {
      {R"("plain")", {"plain", ""}},
      {" \t\r\n\"x\" \n", {"x", ""}},
      {"\xEF\xBB\xBF\"after a byte order mark\"", {"after a byte order mark", ""}},
      {R"("\" \\ \/ \b \f \n \r \t")", {"\" \\ / \b \f \n \r \t", ""}},
      {R"("\u001b[38m\u00e9\u4e2d\ud83d\ude00\u0000")", {std::string("\x1b[38m\xc3\xa9\xe4\xb8\xad\xf0\x9f\x98\x80\0", 15), ""}},
      {"\"raw \xc3\xa9 \xe4\xb8\xad \xf0\x9f\x98\x80\"", {"raw \xc3\xa9 \xe4\xb8\xad \xf0\x9f\x98\x80", ""}},
      {"", {std::nullopt, "the text holds no JSON string at byte 0"}},
      {"  ", {std::nullopt, "the text holds no JSON string at byte 2"}},
      {"{\"a\": 1}", {std::nullopt, "the text holds something else than a JSON string at byte 0"}},
      {"[\"a\"]", {std::nullopt, "the text holds something else than a JSON string at byte 0"}},
      {"42", {std::nullopt, "the text holds something else than a JSON string at byte 0"}},
      {std::string("\"after\" \0 it ends\x01", 14), {"after", ""}},
      {std::string(" \0\"a\"", 5), {std::nullopt, "the text holds something else than a JSON string at byte 1"}},
      {"\"a\" \"b\"", {std::nullopt, "the JSON string is followed by more at byte 4"}},
      {"\"a\"x", {std::nullopt, "the JSON string is followed by more at byte 3"}},
      {"\"cut", {std::nullopt, "the text ends inside its JSON string at byte 4"}},
      {"\"tab\tinside\"", {std::nullopt, "a control character is not escaped at byte 4"}},
      {"\"\\x41\"", {std::nullopt, "an escape is none of JSON's at byte 1"}},
      {"\"\\u12g4\"", {std::nullopt, "a \\u escape has no four hex digits at byte 1"}},
      {"\"\\u12\"", {std::nullopt, "a \\u escape has no four hex digits at byte 1"}},
      {"\"\\", {std::nullopt, "the text ends inside an escape at byte 1"}},
      {"\"\\ude00\"", {std::nullopt, "the second half of a surrogate pair stands alone at byte 1"}},
      {"\"\\ud83d\"", {std::nullopt, "the first half of a surrogate pair stands alone at byte 1"}},
      {"\"\\ud83d\\u0041\"", {std::nullopt, "the first half of a surrogate pair stands alone at byte 1"}},
      {"\"\xc3\"", {std::nullopt, "the text is not well-formed UTF-8 at byte 1"}},
      {"\"\xc0\xaf\"", {std::nullopt, "the text is not well-formed UTF-8 at byte 1"}},
      {"\"\xed\xa0\x80\"", {std::nullopt, "the text is not well-formed UTF-8 at byte 1"}},
      {"\"\xf4\x90\x80\x80\"", {std::nullopt, "the text is not well-formed UTF-8 at byte 1"}},
      {"\"\xe4\xb8", {std::nullopt, "the text is not well-formed UTF-8 at byte 1"}},
      {"\xEF\xBB\"x\"", {std::nullopt, "a byte order mark is damaged at byte 0"}},
      {" \xEF\xBB\xBF\"x\"", {std::nullopt, "the text holds something else than a JSON string at byte 1"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(Decode(c.text), c.want);
    // Only the value is compared here, since the wording of the reasons belongs to the decoder.
    EXPECT_EQ(Decode(c.text).value, Nlohmann(c.text));
    // Every piece size from one byte up splits escapes, surrogate pairs and multi-byte characters
    // somewhere inside, and the offsets in the reasons must still count from the start of the
    // text, not of the piece.
    for (std::size_t piece = 1; piece <= c.text.size(); ++piece) {
      SCOPED_TRACE(piece);
      EXPECT_EQ(Decode(c.text, piece), c.want);
    }
  }
}

// The reader names the file in its refusal, and reads a text larger than its blocks whole.
TEST(ReportText, ReaderReadsTheFileInBlocks) {
  tt::TempDir dir("report-text");
  // The repeated unit is 30 bytes long, so blocks whose size is a power of two would cut it at
  // shifting places, escapes and the surrogate pair included.
  std::string text;
  while (text.size() < 3u << 20) text += "line \\u001b[38m\\n\\ud83d\\ude00 ";
  tt::WriteFile(dir / "report.json", "\"" + text + "\"");
  // The bad escape comes last, so the reader gets through about 3 MiB of good text before it has
  // to refuse.
  tt::WriteFile(dir / "bad.json", "\"" + text + "\\q\"");
  const std::string want = *Nlohmann("\"" + text + "\"");
  for (const char* name : {"report.json", "bad.json"}) {
    SCOPED_TRACE(name);
    const travek::UniqueFd fd(open((dir / name).c_str(), O_RDONLY | O_CLOEXEC));
    ASSERT_TRUE(fd);
    // The reader gets only a descriptor, so the name in its refusal is the one passed here, which
    // deliberately differs from the path opened.
    ReportTextReader reader(fd.get(), "x/report.json");
    std::string read;
    std::size_t pieces = 0;
    try {
      for (std::string piece; reader.next(piece); piece.clear()) {
        read += piece;
        ++pieces;
      }
      EXPECT_EQ(read, want);
      // The comparison above would also pass if the text came in one go; the count shows that it
      // was handed out in parts.
      EXPECT_GT(pieces, 4u);
      // Asking again after the end must give false once more.
      EXPECT_FALSE(reader.next(read));
    } catch (const std::runtime_error& error) {
      // The good file must not get here, so a refusal of report.json fails on this line.
      EXPECT_EQ(std::string(name), "bad.json");
      // The offset is that of the backslash: one byte for the opening quote, then the whole text
      // before it.
      EXPECT_EQ(std::string(error.what()), "'x/report.json' is not one JSON string: an escape is none of JSON's at byte " +
                                               std::to_string(1 + text.size()));
    }
  }
}

}  // namespace
