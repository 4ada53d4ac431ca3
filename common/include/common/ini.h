// The one ini reader of the diagnosis programs (the error-message files, install.ini's
// sections): "[section]" headers, "key = value" or "key: value" entries with blanks trimmed,
// whole-line comments starting with "#" or ";", and indented continuation lines joined to the
// value with a line break. Lines may be of any length.
#pragma once

#include <map>
#include <optional>
#include <string>

namespace travek {

// Section name -> key -> value; a later duplicate replaces an earlier one.
using IniSections = std::map<std::string, std::map<std::string, std::string>>;

// None when the file cannot be read, is not UTF-8, or a line is none of the forms above (an
// entry before the first section header included).
std::optional<IniSections> ReadIni(const std::string& path);

}  // namespace travek
