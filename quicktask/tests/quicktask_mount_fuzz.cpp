// Fuzzes libquicktask's reading of `mount` output and its masking of mount points, and its
// request entry.
//
// Input: one byte (bit 0: "nfs" or "dpc"), then the mount output, also taken as a request.
// Checked against a reading of its own: every line with " on " gives the first word after
// its last " on " as the mount point (a later line replaces an earlier one); a dpc value is
// the masked mount point, an nfs value the masked mount point, " (", the source up to its
// first ':' (which must come before the first " on ", or the reading fails) and ")" with
// "-hard" for a hard mount. Masking keeps "/**", then the next-to-last component with all
// characters but its first and last replaced by "**" (a one-character one gets "**" in
// front), then the last component, so a UTF-8 mount point stays UTF-8. The reply text is
// written only from UTF-8; a request never makes the entry throw, and its reply is empty
// or a JSON object.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <map>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/utf8.h"
#include "quicktask/sys_storage_io.h"

namespace {

using nlohmann::json;

void Require(bool condition) {
  if (!condition) std::abort();
}

// The characters of a UTF-8 text.
std::vector<std::string> Characters(const std::string& text) {
  std::vector<std::string> out;
  for (size_t i = 0; i < text.size();) {
    const size_t length = travek::Utf8SequenceLength(text, i);
    Require(length > 0);
    out.push_back(text.substr(i, length));
    i += length;
  }
  return out;
}

std::string Masked(const std::string& path) {
  if (path.empty()) return "";
  std::vector<std::string> parts;
  size_t start = 0;
  while (start <= path.size()) {
    size_t end = path.find('/', start);
    if (end == std::string::npos) end = path.size();
    if (end > start) parts.push_back(path.substr(start, end - start));
    start = end + 1;
  }
  std::string out = "/**";
  if (parts.size() >= 2) {
    const auto chars = Characters(parts[parts.size() - 2]);
    out += "/" + (chars.size() == 1 ? "**" + chars[0] : chars.front() + "**" + chars.back());
  }
  if (!parts.empty()) out += "/" + parts.back();
  return out;
}

bool IsBlank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; }

enum class Outcome { kMounts, kNoServer, kNotUtf8 };

Outcome Expected(const std::string& output, bool nfs, std::map<std::string, std::string>& mounts) {
  std::vector<std::string> lines;
  size_t start = 0;
  while (start < output.size()) {
    size_t end = output.find('\n', start);
    if (end == std::string::npos) end = output.size();
    lines.push_back(output.substr(start, end - start));
    start = end + 1;
  }
  std::map<std::string, std::string> raw;
  for (std::string line : lines) {
    const size_t on = line.rfind(" on ");
    if (on == std::string::npos) continue;
    size_t word = on + 4;
    while (word < line.size() && IsBlank(line[word])) ++word;
    size_t wordEnd = word;
    while (wordEnd < line.size() && !IsBlank(line[wordEnd])) ++wordEnd;
    const std::string point = line.substr(word, wordEnd - word);
    const size_t kept = line.find_first_not_of(" \n\r\t");
    line.erase(0, kept);
    if (!nfs) {
      raw[point] = "";
      continue;
    }
    const size_t colon = line.find(':');
    const size_t sourceEnd = line.find(" on ");
    if (colon == std::string::npos || sourceEnd == std::string::npos || colon >= sourceEnd) return Outcome::kNoServer;
    const size_t options = line.find(" (");
    const bool hard = options != std::string::npos && line.find("hard", options) != std::string::npos;
    raw[point] = " (" + line.substr(0, colon) + ")" + (hard ? "-hard" : "");
  }
  for (const auto& [point, tail] : raw) {
    if (!travek::IsUtf8(point) || !travek::IsUtf8(tail)) return Outcome::kNotUtf8;
    mounts[point] = Masked(point) + tail;
  }
  return Outcome::kMounts;
}

void CheckMounts(const std::string& output, bool nfs) {
  std::map<std::string, std::string> mounts;
  const Outcome expected = Expected(output, nfs, mounts);
  std::string text;
  try {
    text = SysStorageIO::DealResult(output, nfs ? "nfs" : "dpc");
  } catch (const std::invalid_argument&) {
    Require(expected == Outcome::kNoServer);
    return;
  } catch (const json::type_error&) {
    Require(expected == Outcome::kNotUtf8);
    return;
  }
  Require(expected == Outcome::kMounts && travek::IsUtf8(text));
  const json reply = json::parse(text, nullptr, false);
  Require(reply.is_object() && reply.size() == mounts.size());
  for (const auto& [point, value] : mounts) Require(reply.contains(point) && reply[point] == value);
  for (const auto& [point, value] : mounts) Require(SysStorageIO::AnonymousPath(point) == Masked(point));
}

void CheckRequest(const std::string& request) {
  const json parsed = json::parse(request, nullptr, false);
  // A known command runs `mount`: the request reading is the same, only slower.
  if (parsed.is_object() && parsed.contains("command") && parsed["command"].is_string() &&
      SysStorageIO::mountCmdMap.count(parsed["command"].get<std::string>()) != 0) {
    return;
  }
  const std::string reply = DoQuickTask(request);
  Require(reply.empty() || json::parse(reply, nullptr, false).is_object());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const std::string output(reinterpret_cast<const char*>(data) + 1, size - 1);
  CheckMounts(output, (data[0] & 1) != 0);
  CheckRequest(output);
  return 0;
}
