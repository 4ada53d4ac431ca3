// Fuzzes what the collector object does with the host's parameter text before a collector
// runs: the password scan and masking, the parse and adaption, the wipe and the writer.
//
// Checked: every password span lies between two quotes of the text; for a text that is
// JSON, the spans are exactly the string values of "password" in the top-level "info"
// object (an event reading of the document, in text order, duplicates included); the
// password taken is the last span and every span is masked with '*' and nothing else
// changes; an adapted value is written as UTF-8 and reads back equal, and the wipe leaves
// every string of it zero bytes; the writer gives UTF-8 for any text.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/utf8.h"
#include "testing/testing.h"
#include "travek_common/base_coll_parent.h"
#include "travek_common/json_nesting.h"
#include "travek_common/json_wipe.h"
#include "travek_common/logger_wrapper.h"
#include "travek_common/password_scan.h"

namespace {

using nlohmann::json;

void Require(bool condition) {
  if (!condition) std::abort();
}

// The collector object with its parameter text in view.
class ParamsProbe : public BaseCollParent {
 public:
  using BaseCollParent::BaseCollParent;
  const std::string& Params() const { return mParams; }
  void SetParams(const std::string& text) { mParams = text; }
};

// One collector object for the whole run: its logger set-up writes a configuration and a
// log file into the install tree, which $HOME's install.ini places in a folder of our own.
ParamsProbe& Probe() {
  static const travek::testing::TempDir home("collector-params-fuzz", travek::testing::ScratchBase());
  static const bool placed = [] {
    std::filesystem::create_directories(home / "Travek/conf");
    travek::testing::WriteFile(home / "Travek/conf/install.ini", "INSTALL_PATH=" + home.path().string() + "\n");
    return setenv("HOME", home.path().c_str(), 1) == 0;
  }();
  Require(placed);
  static ParamsProbe probe("");
  // Errors only: the adaption's progress lines would make every run a file write.
  static const bool quiet = TravekCommon::LoggerWrapper::GetInstance()->SetLogLevel(TravekCommon::LogLevel::Error);
  Require(quiet);
  return probe;
}

// The string values of "password" members of a top-level "info" object, by the JSON
// library's event reader.
class InfoPasswords : public json::json_sax_t {
 public:
  std::vector<std::string> found;

  bool null() override { return Value(false, nullptr); }
  bool boolean(bool) override { return Value(false, nullptr); }
  bool number_integer(number_integer_t) override { return Value(false, nullptr); }
  bool number_unsigned(number_unsigned_t) override { return Value(false, nullptr); }
  bool number_float(number_float_t, const string_t&) override { return Value(false, nullptr); }
  bool string(string_t& text) override { return Value(true, &text); }
  bool binary(binary_t&) override { return Value(false, nullptr); }
  bool start_object(std::size_t) override { return Open(true); }
  bool end_object() override { return Close(); }
  bool start_array(std::size_t) override { return Open(false); }
  bool end_array() override { return Close(); }
  bool key(string_t& name) override {
    key_ = name;
    return true;
  }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override { return false; }

 private:
  struct Level {
    bool object;
    bool info;  // the value of the top-level "info" member
  };
  bool Value(bool isString, string_t* text) {
    if (isString && levels_.size() == 2 && levels_[1].info && key_ == "password") found.push_back(*text);
    return true;
  }
  bool Open(bool object) {
    const bool info = object && levels_.size() == 1 && levels_[0].object && key_ == "info";
    levels_.push_back({object, info});
    return true;
  }
  bool Close() {
    levels_.pop_back();
    return true;
  }
  std::vector<Level> levels_;
  std::string key_;
};

std::string Unescaped(std::string_view raw) {
  const json value = json::parse("\"" + std::string(raw) + "\"", nullptr, false);
  Require(value.is_string());
  return value.get<std::string>();
}

void CheckSpans(const std::string& text) {
  const auto spans = TravekCommon::FindInfoPasswordSpans(text);
  size_t end = 0;
  for (const auto& span : spans) {
    Require(span.offset >= end + 1 && span.offset + span.length < text.size());
    Require(text[span.offset - 1] == '"' && text[span.offset + span.length] == '"');
    end = span.offset + span.length + 1;
  }

  InfoPasswords reference;
  if (json::sax_parse(text, &reference)) {
    Require(spans.size() == reference.found.size());
    for (size_t i = 0; i < spans.size(); ++i) {
      Require(Unescaped(std::string_view(text).substr(spans[i].offset, spans[i].length)) == reference.found[i]);
    }
  }

  ParamsProbe& probe = Probe();
  probe.SetParams(text);
  char password[kPasswordBufferSize] = {};
  probe.GetPasswordFromParams(password);
  const bool taken = !spans.empty() && spans.back().length > 0 && spans.back().length <= kPasswordMaxLength;
  const std::string expected = taken ? text.substr(spans.back().offset, spans.back().length) : "";
  // Bytes as copied: a raw zero byte in the text (no JSON then) is copied too.
  Require(std::memcmp(password, expected.data(), expected.size()) == 0);
  for (size_t i = expected.size(); i < sizeof password; ++i) Require(password[i] == '\0');
  std::string masked = text;
  if (taken) {
    for (const auto& span : spans) {
      if (span.length <= kPasswordMaxLength) masked.replace(span.offset, span.length, span.length, '*');
    }
  }
  Require(probe.Params() == masked);
}

bool AllStringsZero(const json& value) {
  if (value.is_string()) {
    const auto& text = value.get_ref<const std::string&>();
    return text.find_first_not_of('\0') == std::string::npos;
  }
  if (!value.is_structured()) return true;
  for (const auto& child : value) {
    if (!AllStringsZero(child)) return false;
  }
  return true;
}

void CheckAdaption(const std::string& text) {
  json parsed = json::parse(text, nullptr, false);
  if (parsed.is_discarded() || !TravekCommon::NestingWithin(parsed, TravekCommon::kMaxJsonNesting)) return;
  json adapted;
  try {
    adapted = Probe().ParamsAdaption(parsed);
  } catch (const std::exception&) {
    return;  // the request answers 418
  }
  Require(adapted.is_object() && adapted["result_dir"] == parsed["resultDir"]);
  const std::string written = TravekCommon::DumpJson(adapted);
  Require(travek::IsUtf8(written) && json::parse(written, nullptr, false) == adapted);
  const size_t members = adapted.size();
  Require(TravekCommon::MemsetJsonData(adapted) && adapted.size() == members && AllStringsZero(adapted));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  CheckSpans(text);
  CheckAdaption(text);

  const std::string written = TravekCommon::DumpJson(json(text));
  Require(travek::IsUtf8(written));
  const json back = json::parse(written, nullptr, false);
  Require(back.is_string() && (!travek::IsUtf8(text) || back == text));
  return 0;
}
