/*
 * Reads a whole descriptor by first moving its file offset back to 0, and prints single lines
 * flushed at once.
 */
#include "log_util.h"

#include <unistd.h>

#include <cstdio>

#include "common/posix.h"

namespace TravekLog::detail {

bool ReadWholeFd(int fd, std::string& out) {
  out.clear();
  return ::lseek(fd, 0, SEEK_SET) == 0 && travek::ReadAll(fd, out);
}

void PrintLine(std::string_view text) {
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);
}

}  // namespace TravekLog::detail
