// Fuzzes the report text's decoder and the terminal escaping of what it decodes, as
// memalloc-report prints report.json. The first byte chooses how the rest, the text, is cut
// into pieces. Properties: the decoder takes a text exactly when nlohmann's parser takes it
// as one string, with the same value; the text in pieces decodes and is refused as the whole
// text is; the decoded pieces escaped as they come show as the whole decoded text escaped at
// once; and what is shown holds no control character but the sampler's own sequences.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "common/terminal_text.h"
#include "memwatch/report_text.h"
#include "testing/fuzz.h"

namespace {

using travek::memwatch::JsonStringDecoder;
using travek::memwatch::JsonStringError;
using travek::testing::FuzzFail;

using travek::memwatch::REPORT_TEXT_SEQUENCES;

struct Outcome {
  std::optional<std::string> value;
  std::string reason;
  std::string shown;  // the value escaped a piece at a time
};

Outcome Decode(std::string_view text, std::size_t piece) {
  JsonStringDecoder decoder;
  travek::TerminalEscaper escaper(REPORT_TEXT_SEQUENCES);
  Outcome outcome;
  std::string decoded;
  std::string out;
  try {
    for (std::size_t at = 0; at < text.size(); at += piece) {
      out.clear();
      decoder.add(text.substr(at, piece), out);
      decoded += out;
      escaper.add(out, outcome.shown);
    }
    out.clear();
    decoder.finish(out);
    decoded += out;
    escaper.add(out, outcome.shown);
    escaper.finish(outcome.shown);
    outcome.value = decoded;
  } catch (const JsonStringError& error) {
    outcome.reason = error.what();
  }
  return outcome;
}

void CheckShown(std::string_view shown) {
  for (std::size_t at = 0; at < shown.size();) {
    bool kept = false;
    for (const std::string_view sequence : REPORT_TEXT_SEQUENCES) {
      if (shown.substr(at).starts_with(sequence)) {
        at += sequence.size();
        kept = true;
        break;
      }
    }
    if (kept) continue;
    const auto c = static_cast<unsigned char>(shown[at]);
    if (c < 0x20 || c == 0x7f) FuzzFail("a control character reaches the terminal");
    if (c == 0xc2 && at + 1 < shown.size()) {
      const auto next = static_cast<unsigned char>(shown[at + 1]);
      if (next >= 0x80 && next <= 0x9f) FuzzFail("an 8-bit control reaches the terminal");
    }
    ++at;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::size_t piece = 1 + data[0] % 16;
  const std::string text(reinterpret_cast<const char*>(data) + 1, size - 1);

  const Outcome whole = Decode(text, text.empty() ? 1 : text.size());
  const Outcome cut = Decode(text, piece);
  if (whole.value != cut.value || whole.reason != cut.reason) FuzzFail("pieces decode otherwise than the whole");

  std::optional<std::string> parsed;
  try {
    const nlohmann::json value = nlohmann::json::parse(text);
    if (value.is_string()) parsed = value.get<std::string>();
  } catch (const nlohmann::json::exception&) {
  }
  if (parsed != whole.value) FuzzFail("the decoder and the JSON parser disagree");

  if (whole.value) {
    if (cut.shown != travek::TerminalEscaped(*whole.value, REPORT_TEXT_SEQUENCES)) {
      FuzzFail("pieces escaped show otherwise than the whole");
    }
    CheckShown(cut.shown);
  }
  return 0;
}
