/*
 * Turns ten-character error codes into readable text and serves the name-to-code tables.
 * get_error_info picks a message file by language, reads it with ReadIni, cuts the code into keys
 * for three sections and joins the texts it finds. The joined text leaves through
 * handle_error_info, and a code or file that cannot be used gives an empty string.
 */
#include "common/errcode.h"

#include <map>
#include <optional>

#include "collector_common/install_paths.h"
#include "common/ini.h"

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
  // Only the start of the header counts, and case matters: "en-GB,zh" gives en, while "fr,en"
  // gives unknown.
  if (accept_language.starts_with("en")) return "en";
  if (accept_language.starts_with("zh")) return "zh";
  return "unknown";
}

std::string ErrorCode::handle_error_info(const std::string& text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    // The message files hold a line break as the two characters backslash and n; a backslash
    // before anything else, or at the very end, is copied as it is.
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
  // The search starts before the closing slash: "/a/components/tool/" has 19 characters, so it
  // runs back from index 17, finds the slash at 13 and keeps "/a/components/".
  std::string components = tool.substr(0, tool.rfind('/', tool.size() - 2) + 1);
  return components + "config/";
}

std::string ErrorCode::get_error_info(const std::string& code, const std::string& accept_language, int flag,
                                      const std::string& message_dir) {
  // The ten characters split 4 + 2 + 4: "0123450678" gives component "0123", function "45" and
  // detail "0678".
  if (code.size() != 10) return "";
  const std::string language = get_language_type(accept_language);
  const std::string file = cli::path_join(message_dir, "error_message_" + language + ".ini");
  // Message texts, Chinese ones above all, easily pass the couple of hundred bytes at which
  // common C ini readers split a line; bytes that do not decode are no message.
  std::optional<IniSections> read = ReadIni(file);
  if (!read) return "";
  IniSections& sections = *read;
  for (const char* name : {"Detailed", "Component", "Function"}) {
    if (!sections.count(name)) return "";
  }
  auto lookup = [&](const char* section, const std::string& key) {
    const auto& s = sections[section];
    auto it = s.find(key);
    // A missing key counts as empty text, so the message is still built around the gap.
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
