/*
 * Turns the output of a fixed mount pipeline into the reply object for an "nfs" or "dpc" command.
 * GetMountInfo picks and runs the pipeline, then DealResult makes one JSON entry per mount point.
 * AnonymousPath masks the path in the value, and for NFS DealNfsResult adds the server and the
 * hard-mount mark. An NFS line without a server throws through GetMountInfo to its caller.
 */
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
  // The command is just a key here and never becomes part of the shell text; an unknown one gets
  // empty data.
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
    // The search starts at the option list, so "hard" within a path does not count.
    if (options != std::string::npos && line.find("hard", options) != std::string::npos) suffix = "-hard";
  }
  const auto source_end = line.find(separator);
  const auto colon = line.find(':');
  // The colon must come before the first separator; one in the mount point or the options names no
  // server.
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

namespace {

bool IsContinuationByte(char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }

// Bytes of the first character of text: a UTF-8 lead byte with its continuation bytes, or a
// single byte that leads no sequence.
size_t FirstCharacterSize(const std::string& text) {
  const auto lead = static_cast<unsigned char>(text[0]);
  const size_t size = lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : lead >= 0xC0 ? 2 : 1;
  if (size > text.size()) return 1;
  for (size_t i = 1; i < size; ++i) {
    if (!IsContinuationByte(text[i])) return 1;
  }
  return size;
}

// Bytes of the last character of text, by the same rule.
size_t LastCharacterSize(const std::string& text) {
  // Needs a non-empty text, as size() - 1 would wrap. It steps back over at most three
  // continuation bytes; if the tail is not exactly one character, the last byte counts alone.
  size_t start = text.size() - 1;
  while (start > 0 && text.size() - start < 4 && IsContinuationByte(text[start])) --start;
  return FirstCharacterSize(text.substr(start)) == text.size() - start ? text.size() - start : 1;
}

}  // namespace

// Characters, not bytes: cutting a multi-byte character would leave text that is not UTF-8.
std::string SysStorageIO::AnonymousItem(const std::string& item, const std::string& mask) {
  if (item.empty()) return mask;
  const size_t first = FirstCharacterSize(item);
  // A single character is both first and last, so "a" becomes "**a" rather than "a**a".
  if (first >= item.size()) return mask + item;
  const size_t last = LastCharacterSize(item);
  return item.substr(0, first) + mask + item.substr(item.size() - last);
}
