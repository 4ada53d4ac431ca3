// Fuzzes the log configuration: loading a file of any content and editing one key of it.
//
// Input: "<key>\0<value>\0<file content>"; without two zero bytes the whole input is the
// file and the edit sets logLevel to DEBUG.
// Checked against a document reading of the file: the load succeeds exactly when the seven
// keys have their types and logPath exists, and then takes exactly their values (level by
// its name, backupCount cut to a byte, header bits by their directives); a failed load
// changes nothing. The edit succeeds exactly when the file is a JSON object or null nested
// at most 64 levels and the key and value are UTF-8, and then the file holds that document
// with the key set, written with an indentation of 4 and a line feed; otherwise the file
// is unchanged (the JSON type error of a value the file cannot take passes through).
#include <limits.h>
#include <stdlib.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <set>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/utf8.h"
#include "log/log_cfg.h"
#include "log/log_handler.h"
#include "log/log_recorder.h"
#include "testing/testing.h"

namespace {

using nlohmann::json;
using TravekLog::LogCfgInfo;

void Require(bool condition) {
  if (!condition) std::abort();
}

const std::string& CfgPath() {
  static const travek::testing::TempDir dir("log-cfg-fuzz", travek::testing::ScratchBase());
  static const std::string path = (dir / "cfg.json").string();
  return path;
}

// The header bits by a reading of their own: "%" starts each directive, blanks around the
// text are dropped, and a text that does not start with "%" has none.
uint8_t ExpectedBits(const std::string& format) {
  const size_t first = format.find_first_not_of(' ');
  if (first == std::string::npos || format[first] != '%') return 0;
  const std::string text = format.substr(first, format.find_last_not_of(' ') - first + 1);
  static const std::vector<std::pair<std::string, uint8_t>> kBits = {
      {"time", 1}, {"level", 2}, {"pid", 4}, {"tid", 8}, {"tname", 16}, {"file", 32}, {"function", 64}, {"line", 128}};
  uint8_t bits = 0;
  size_t start = 1;
  while (start <= text.size()) {
    size_t end = text.find('%', start);
    if (end == std::string::npos) end = text.size();
    for (const auto& [name, bit] : kBits) {
      if (text.compare(start, end - start, name) == 0) bits = static_cast<uint8_t>(bits | bit);
    }
    start = end + 1;
  }
  return bits;
}

int32_t ExpectedLevel(const std::string& name) {
  if (name == "CRITICAL") return -1;
  if (name == "ERROR") return 0;
  if (name == "WARNING") return 1;
  if (name == "DEBUG") return 3;
  return 2;
}

void CheckLoad(const std::string& text) {
  travek::testing::WriteFile(CfgPath(), text, 0600);
  TravekLog::LogHandler handler(CfgPath());
  const int rc = TravekLog::ParseCfg(handler);

  const json doc = json::parse(text, nullptr, false);
  bool valid = !doc.is_discarded() && doc.is_object();
  const auto has = [&](const char* key, auto test) {
    const auto found = doc.find(key);
    return found != doc.end() && test(*found);
  };
  const auto isString = [](const json& v) { return v.is_string(); };
  const auto isUnsigned = [](const json& v) { return v.is_number_unsigned(); };
  valid = valid && has("logPath", isString) && has("logFile", isString) && has("logLevel", isString) &&
          has("logSize", isUnsigned) && has("backupCount", isUnsigned) &&
          has("autoReload", [](const json& v) { return v.is_boolean(); }) && has("logHeaderFormat", isString);
  char resolved[PATH_MAX];
  valid = valid && realpath(doc["logPath"].get_ref<const std::string&>().c_str(), resolved) != nullptr;
  Require(rc == (valid ? 0 : -1));

  const LogCfgInfo info = handler.GetCfgInfo();
  if (!valid) {
    const LogCfgInfo untouched;
    Require(info.GetLogPath().empty() && info.GetLogFilePath().empty() && handler.GetFmtBits() == 0 &&
            info.GetLogLevel() == untouched.GetLogLevel() && info.GetLogSize() == untouched.GetLogSize());
    return;
  }
  const std::string dir = resolved;
  const std::string file = doc["logFile"].get<std::string>();
  Require(info.GetLogPath() == dir && info.GetLogFile() == file);
  Require(info.GetLogFilePath() == (dir.back() == '/' ? dir + file : dir + "/" + file));
  Require(info.GetLogLevel() == ExpectedLevel(doc["logLevel"].get<std::string>()));
  Require(info.GetLogSize() == doc["logSize"].get<uint64_t>());
  Require(info.GetBackupCount() == (doc["backupCount"].get<uint64_t>() & 0xFF));
  Require(info.GetAutoReload() == doc["autoReload"].get<bool>());
  Require(info.GetLogHeaderFormat() == doc["logHeaderFormat"].get<std::string>());
  Require(handler.GetFmtBits() == ExpectedBits(info.GetLogHeaderFormat()));
}

size_t Depth(const json& value) {
  size_t deepest = 0;
  std::vector<std::pair<const json*, size_t>> pending{{&value, 1}};
  while (!pending.empty()) {
    auto [current, level] = pending.back();
    pending.pop_back();
    if (!current->is_structured()) continue;
    deepest = std::max(deepest, level);
    for (const auto& child : *current) pending.emplace_back(&child, level + 1);
  }
  return deepest;
}

void CheckEdit(const std::string& text, const std::string& key, const std::string& value) {
  travek::testing::WriteFile(CfgPath(), text, 0600);
  int rc = 0;
  bool threw = false;
  try {
    rc = TravekLog::LogHandlerRecorder::GetRecorder()->SetCfgLogInfo(CfgPath(), key, value);
  } catch (const json::type_error&) {
    threw = true;
  }
  const std::string after = travek::testing::ReadFile(CfgPath());

  json doc = json::parse(text, nullptr, false);
  if (doc.is_discarded() || Depth(doc) > 64) {
    Require(!threw && rc == -1 && after == text);
    return;
  }
  if ((!doc.is_object() && !doc.is_null()) || !travek::IsUtf8(key) || !travek::IsUtf8(value)) {
    Require(threw && after == text);
    return;
  }
  Require(!threw && rc == 0);
  doc[key] = value;
  Require(after == doc.dump(4) + "\n" && travek::IsUtf8(after));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string input(reinterpret_cast<const char*>(data), size);
  std::string key = "logLevel";
  std::string value = "DEBUG";
  std::string text = input;
  const size_t first = input.find('\0');
  const size_t second = first == std::string::npos ? first : input.find('\0', first + 1);
  if (second != std::string::npos) {
    key = input.substr(0, first);
    value = input.substr(first + 1, second - first - 1);
    text = input.substr(second + 1);
  }
  CheckLoad(text);
  CheckEdit(text, key, value);
  return 0;
}
