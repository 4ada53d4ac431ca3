// Small file helpers shared by the library's sources. Whole writes and canonical paths come
// from the programs' POSIX and path-safety layer (travek::WriteAll, travek::CanonicalPath).
#pragma once

#include <string>
#include <string_view>

#include "common/path_safety.h"
#include "common/posix.h"

namespace TravekLog::detail {

// The whole content of an open file, read from offset 0.
bool ReadWholeFd(int fd, std::string& out);
// One line on standard output, flushed.
void PrintLine(std::string_view text);

}  // namespace TravekLog::detail
