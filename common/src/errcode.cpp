#include "common/errcode.h"

#include <cstdio>
#include <map>
#include <optional>

#include "collector_common/install_paths.h"
#include "common/utf8.h"

namespace travek::common {

const CodeTable& MemDioErrcode::all() {
  static const CodeTable table = {
#define TRAVEK_X(name, code) {#name, code},
      TRAVEK_MEM_DIO_ERRCODES(TRAVEK_X)
#undef TRAVEK_X
  };
  return table;
}

const CodeTable& CommonErrcode::all() {
  static const CodeTable table = {
#define TRAVEK_X(name, code) {#name, code},
      TRAVEK_COMMON_ERRCODES(TRAVEK_X)
#undef TRAVEK_X
  };
  return table;
}

std::string ErrorCode::get_language_type(const std::string& accept_language) {
  if (accept_language.starts_with("en")) return "en";
  if (accept_language.starts_with("zh")) return "zh";
  return "unknown";
}

std::string ErrorCode::handle_error_info(const std::string& text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\\' && i + 1 < text.size() && text[i + 1] == 'n') {
      out += '\n';
      ++i;
    } else {
      out += text[i];
    }
  }
  return out;
}

std::string ErrorCode::default_message_dir() {
  std::string tool = cli::get_tool_dir_path();  // ".../components/tool/"
  std::string components = tool.substr(0, tool.rfind('/', tool.size() - 2) + 1);
  return components + "config/";
}

namespace {

using Sections = std::map<std::string, std::map<std::string, std::string>>;

std::string trim(const std::string& text) {
  const size_t b = text.find_first_not_of(" \t\r\f\v");
  if (b == std::string::npos) return "";
  return text.substr(b, text.find_last_not_of(" \t\r\f\v") - b + 1);
}

// Reads a message file: "[section]" headers, "key = value" or "key: value" entries, whole-line
// comments starting with "#" or ";", and indented continuation lines joined to the value with a
// line break. Lines may be of any length (message texts, Chinese ones above all, easily pass the
// couple of hundred bytes at which common C ini readers split a line). None when the file cannot
// be read, is not UTF-8 (the files are UTF-8; bytes that do not decode are no message), or a
// line is neither of these.
std::optional<Sections> read_message_file(const std::string& file) {
  std::FILE* in = std::fopen(file.c_str(), "re");  // close-on-exec, as every descriptor
  if (in == nullptr) return std::nullopt;
  std::string text;
  char buf[4096];
  size_t n = 0;
  while ((n = std::fread(buf, 1, sizeof buf, in)) > 0) text.append(buf, n);
  const bool failed = std::ferror(in) != 0;
  std::fclose(in);
  if (failed || !travek::IsUtf8(text)) return std::nullopt;
  if (text.starts_with("\xEF\xBB\xBF")) text.erase(0, 3);

  Sections sections;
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
    if (line[0] == '#' || line[0] == ';') continue;
    if (value != nullptr && (raw[0] == ' ' || raw[0] == '\t')) {
      *value += "\n" + line;
      continue;
    }
    if (line[0] == '[') {
      const size_t close = line.find(']');
      if (close == std::string::npos) return std::nullopt;
      section = &sections[line.substr(1, close - 1)];
      value = nullptr;
      continue;
    }
    const size_t delimiter = line.find_first_of("=:");
    if (section == nullptr || delimiter == std::string::npos) return std::nullopt;
    value = &(*section)[trim(line.substr(0, delimiter))];
    *value = trim(line.substr(delimiter + 1));
  }
  return sections;
}

}  // namespace

std::string ErrorCode::get_error_info(const std::string& code, const std::string& accept_language, int flag,
                                      const std::string& message_dir) {
  if (code.size() != 10) return "";
  const std::string language = get_language_type(accept_language);
  const std::string file = cli::path_join(message_dir, "error_message_" + language + ".ini");
  std::optional<Sections> read = read_message_file(file);
  if (!read) return "";
  Sections& sections = *read;
  for (const char* name : {"Detailed", "Component", "Function"}) {
    if (!sections.count(name)) return "";
  }
  auto lookup = [&](const char* section, const std::string& key) {
    const auto& s = sections[section];
    auto it = s.find(key);
    return it == s.end() ? std::string() : it->second;
  };
  const std::string component_key = code.substr(0, 4);
  const std::string function_key = code.substr(4, 2);
  const std::string detailed = lookup("Detailed", code.substr(6, 4));
  if (function_key == Function::SUCCESS || flag == ERROR_INFO_LIST || component_key == Component::COMMON_DEFAULT) {
    return handle_error_info(detailed);
  }
  const std::string component = lookup("Component", component_key);
  const std::string function = lookup("Function", function_key);
  if (language == "zh") return handle_error_info(component + function + "失败，" + detailed);
  if (language == "en") return handle_error_info("Failed to " + function + " " + component + ". " + detailed);
  return "";
}

}  // namespace travek::common
