// Wiping and writing JSON values that may hold secrets or foreign text.
#pragma once

#include <nlohmann/json.hpp>

#include <string>

namespace TravekCommon {

// Overwrites with zero bytes every string held in the value (members and items, at any
// depth) and every binary value, in place; object keys are left alone. The value keeps
// its shape and is destroyed normally afterwards. Returns false when a wipe failed.
bool MemsetJsonData(nlohmann::json& value);

// Overwrites a text's characters with zero bytes; false when the wipe failed.
bool WipeString(std::string& text);

// Compact text with members in key order; bytes that are not UTF-8 become U+FFFD, so
// a collector's stray output never stops a result from reaching the host.
std::string DumpJson(const nlohmann::json& value);

}  // namespace TravekCommon
