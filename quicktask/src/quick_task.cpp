#include <exception>

#include "quicktask/sys_storage_io.h"

using nlohmann::json;

std::string QuickTask(std::string request) {
  const json parsed = json::parse(request, nullptr, false);
  // Anything but an "updateMount" request is not for this library: no reply at all.
  if (parsed.is_discarded() || !parsed.is_object() || parsed.empty() || !parsed.contains("type")) return "";
  const json& type = parsed.at("type");
  if (!type.is_string() || type.get<std::string>() != "updateMount") return "";
  try {
    json reply;
    if (parsed.contains("command") && parsed.at("command").is_string()) {
      reply = SysStorageIO::GetMountInfo(parsed.at("command").get<std::string>());
    } else {
      reply["code"] = "failed";
    }
    return reply.dump();
  } catch (const std::exception&) {
    // A mount line of an unexpected shape, or text that is not valid UTF-8.
    return json{{"code", "failed"}}.dump();
  }
}

std::string DoQuickTask(const std::string& request) {
  try {
    return QuickTask(request);
  } catch (const std::exception&) {
    // Only the copy of the request or of the reply can fail here (out of memory).
    return "";
  }
}
