// Text conversion between the wrapper and the libraries: UTF-8 in both directions.
#pragma once

#include <optional>
#include <string>

namespace travek::evtrix_wrapper::detail {

// The library's zero-terminated text as a checked UTF-8 string; nullopt for null.
// Throws DecodeError when the bytes are not well-formed UTF-8.
std::optional<std::string> DecodeText(const char* text);

}  // namespace travek::evtrix_wrapper::detail
