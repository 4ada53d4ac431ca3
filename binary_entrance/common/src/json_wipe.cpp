/*
 * Zeroes the string and binary values of a JSON tree in place and turns JSON into text. Object
 * keys and numbers are not overwritten.
 */
#include "travek_common/json_wipe.h"

#include <vector>

#include "bounds/bounds_checked.h"

namespace TravekCommon {

bool WipeString(std::string& text) {
  if (text.empty()) return true;
  return memset_s(text.data(), text.size(), 0, text.size()) == 0;
}

bool MemsetJsonData(nlohmann::json& value) {
  bool ok = true;
  // Iterative, so a deeply nested value cannot exhaust the stack.
  std::vector<nlohmann::json*> pending{&value};
  while (!pending.empty()) {
    nlohmann::json* current = pending.back();
    pending.pop_back();
    if (current->is_string()) {
      // WipeString stands first so that an earlier failure does not skip this wipe.
      ok = WipeString(current->get_ref<std::string&>()) && ok;
    } else if (current->is_binary()) {
      auto& bytes = current->get_binary();
      if (!bytes.empty() && memset_s(bytes.data(), bytes.size(), 0, bytes.size()) != 0) ok = false;
    } else if (current->is_structured()) {
      for (auto& child : *current) pending.push_back(&child);
    }
  }
  return ok;
}

std::string DumpJson(const nlohmann::json& value) {
  // Gives one line without indentation; invalid UTF-8 becomes a replacement character instead of
  // an exception.
  return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace TravekCommon
