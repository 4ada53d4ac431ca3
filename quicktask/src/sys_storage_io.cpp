#include "quicktask/sys_storage_io.h"

#include <sstream>
#include <stdexcept>
#include <vector>

#include "travek_common/zir_izozeruva_plugin.h"

using nlohmann::json;

std::map<std::string, std::string> SysStorageIO::mountCmdMap = {
    {"dpc", "mount | grep \"type dpc\""},
    {"nfs", "mount | grep \"type nfs\" | grep -v \"nfsd\""},
};

json SysStorageIO::GetMountInfo(const std::string& command) {
  json reply;
  const auto found = mountCmdMap.find(command);
  if (found == mountCmdMap.end()) {
    reply["data"] = "";
    return reply;
  }
  std::string output;
  if (TravekCommon::ZirIzozeruvaPlugin::PopenExecuteCmd(found->second, output) != 0) {
    reply["info"] = "PopenExecuteCmd mount grep failed!";
    reply["status"] = 1;
    return reply;
  }
  reply["data"] = DealResult(output, command);
  return reply;
}

std::string SysStorageIO::DealResult(const std::string& output, const std::string& command) {
  static const std::string kSeparator = " on ";
  json mounts = json::object();
  std::istringstream lines(output);
  std::string line;
  while (std::getline(lines, line)) {
    const auto on = line.rfind(kSeparator);
    if (on == std::string::npos) continue;
    std::string mountPoint;
    std::istringstream(line.substr(on + kSeparator.size())) >> mountPoint;
    line.erase(0, line.find_first_not_of(" \n\r\t"));
    mounts[mountPoint] = command == "nfs" ? DealNfsResult("nfs", line, kSeparator, mountPoint)
                                          : AnonymousPath(mountPoint);
  }
  return mounts.empty() ? "{}" : mounts.dump();
}

std::string SysStorageIO::DealNfsResult(const std::string& command, const std::string& line,
                                        const std::string& separator, const std::string& mountPoint) {
  std::string suffix;
  if (command == "nfs") {
    const auto options = line.find(" (");
    if (options != std::string::npos && line.find("hard", options) != std::string::npos) suffix = "-hard";
  }
  const auto source_end = line.find(separator);
  const auto colon = line.find(':');
  if (colon == std::string::npos || source_end == std::string::npos || colon >= source_end) {
    throw std::invalid_argument("nfs mount source without a server: " + line.substr(0, source_end));
  }
  return AnonymousPath(mountPoint) + " (" + line.substr(0, colon) + ")" + suffix;
}

std::string SysStorageIO::AnonymousPath(const std::string& path) {
  if (path.empty()) return "";
  std::vector<std::string> components;
  std::istringstream parts(path);
  std::string part;
  while (std::getline(parts, part, '/')) {
    if (!part.empty()) components.push_back(part);
  }
  std::string masked = "/**";
  const size_t n = components.size();
  if (n >= 2) masked += "/" + AnonymousItem(components[n - 2], "**");
  if (n >= 1) masked += "/" + components[n - 1];
  return masked;
}

std::string SysStorageIO::AnonymousItem(const std::string& item, const std::string& mask) {
  if (item.size() <= 1) return mask + item;
  return item.front() + mask + item.back();
}
