// The nesting bound on JSON that reaches a plug-in from outside: parameter texts from the
// host and lines from the collector.
#pragma once

#include <nlohmann/json.hpp>

#include <cstddef>
#include <utility>
#include <vector>

namespace TravekCommon {

// Deepest nesting of arrays and objects that the plug-in accepts in a parameter text or a
// collector line. Copying and writing a JSON value recurse once per level, so a deeper
// value could exhaust the host thread's stack; no real parameter or line comes near it.
inline constexpr std::size_t kMaxJsonNesting = 256;

// True when no array or object in the value lies deeper than `limit` levels (the value
// itself, when structured, is level 1). Iterative, so it is safe on any depth.
inline bool NestingWithin(const nlohmann::json& value, std::size_t limit) {
  std::vector<std::pair<const nlohmann::json*, std::size_t>> pending{{&value, 1}};
  while (!pending.empty()) {
    auto [current, level] = pending.back();
    pending.pop_back();
    if (!current->is_structured()) continue;
    if (level > limit) return false;
    for (const auto& child : *current) pending.emplace_back(&child, level + 1);
  }
  return true;
}

}  // namespace TravekCommon
