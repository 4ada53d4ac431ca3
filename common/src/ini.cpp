/*
 * Reads a whole INI file into nested maps, or returns nothing at all when it cannot be read, is
 * not UTF-8 or holds a malformed line. Lines are taken in turn, with pointers to the current
 * section and the entry that may still be continued.
 */
#include "common/ini.h"

#include <cstdio>

#include "common/utf8.h"

namespace travek {
namespace {

std::string trim(const std::string& text) {
  const size_t b = text.find_first_not_of(" \t\r\f\v");
  if (b == std::string::npos) return "";
  return text.substr(b, text.find_last_not_of(" \t\r\f\v") - b + 1);
}

}  // namespace

std::optional<IniSections> ReadIni(const std::string& path) {
  std::FILE* in = std::fopen(path.c_str(), "re");  // close-on-exec, as every descriptor
  if (in == nullptr) return std::nullopt;
  std::string text;
  char buf[4096];
  size_t n = 0;
  while ((n = std::fread(buf, 1, sizeof buf, in)) > 0) text.append(buf, n);
  const bool failed = std::ferror(in) != 0;
  std::fclose(in);
  if (failed || !IsUtf8(text)) return std::nullopt;
  if (text.starts_with("\xEF\xBB\xBF")) text.erase(0, 3);

  IniSections sections;
  std::map<std::string, std::string>* section = nullptr;
  std::string* value = nullptr;  // the entry that an indented line continues
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    const std::string raw = text.substr(start, end - start);
    start = end + 1;
    const std::string line = trim(raw);
    if (line.empty()) {
      value = nullptr;
      continue;
    }
    // A comment leaves the open entry alone, so indented lines after it still continue the value;
    // a blank line ends it.
    if (line[0] == '#' || line[0] == ';') continue;
    if (value != nullptr && (raw[0] == ' ' || raw[0] == '\t')) {
      *value += "\n" + line;
      continue;
    }
    if (line[0] == '[') {
      const size_t close = line.find(']');
      if (close == std::string::npos) return std::nullopt;
      // A section that appears twice is merged, and a repeated key takes the later value.
      section = &sections[line.substr(1, close - 1)];
      value = nullptr;
      continue;
    }
    // The first delimiter of either kind splits the line: "a:b=c" gives key "a" and value "b=c".
    // An entry before the first section header fails the whole read.
    const size_t delimiter = line.find_first_of("=:");
    if (section == nullptr || delimiter == std::string::npos) return std::nullopt;
    value = &(*section)[trim(line.substr(0, delimiter))];
    *value = trim(line.substr(delimiter + 1));
  }
  return sections;
}

}  // namespace travek
