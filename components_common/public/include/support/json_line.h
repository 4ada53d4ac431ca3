// The one-line JSON text of every task file: members separated by ", ", keys followed by
// ": ", every character outside printable ASCII written as a \uXXXX escape (characters
// beyond the Basic Multilingual Plane as surrogate pairs), keys in the document's order, no
// final line break.
#pragma once

#include <nlohmann/json.hpp>

#include <string>

namespace travek::support {

// Throws nlohmann::json::type_error when a text of the document is not valid UTF-8.
std::string dump_json_line(const nlohmann::ordered_json& value);

}  // namespace travek::support
