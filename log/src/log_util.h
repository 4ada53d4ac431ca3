// Small file helpers shared by the library's sources.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace TravekLog::detail {

// The whole content of an open file, read from offset 0.
bool ReadWholeFd(int fd, std::string& out);
// The canonical form of a path (absolute, links resolved), or none when it does not exist.
std::optional<std::string> CanonicalPath(const std::string& path);
bool WriteAll(int fd, std::string_view data);
// One line on standard output, flushed.
void PrintLine(std::string_view text);

}  // namespace TravekLog::detail
