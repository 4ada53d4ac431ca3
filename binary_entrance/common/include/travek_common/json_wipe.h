// Wiping and writing JSON values that may hold secrets or foreign text.
#pragma once

#include <nlohmann/json.hpp>

#include <cstddef>
#include <string>

namespace TravekCommon {

// Overwrites with zero bytes every string held in the value (members and items, at any
// depth) and every binary value, in place; object keys are left alone. The value keeps
// its shape and is destroyed normally afterwards. Returns false when a wipe failed.
bool MemsetJsonData(nlohmann::json& value);

// Overwrites a text's characters with zero bytes; false when the wipe failed.
bool WipeString(std::string& text);

// Deepest nesting of arrays and objects that the plug-in accepts in a parameter text or a
// collector line. Copying and writing a JSON value recurse once per level, so a deeper
// value could exhaust the host thread's stack; no real parameter or line comes near it.
inline constexpr std::size_t kMaxJsonNesting = 256;

// True when no array or object in the value lies deeper than `limit` levels (the value
// itself, when structured, is level 1). Iterative, so it is safe on any depth.
bool NestingWithin(const nlohmann::json& value, std::size_t limit);

// Compact text with members in key order; bytes that are not UTF-8 become U+FFFD, so
// a collector's stray output never stops a result from reaching the host.
std::string DumpJson(const nlohmann::json& value);

}  // namespace TravekCommon
