#include "console.h"

#include <unistd.h>

#include <cerrno>

#include "common/posix.h"

namespace zelvo_utils {
namespace {

struct Style {
  const char* colour;
  const char* tag;  // with its trailing blank, or empty
  int fd;
};

Style StyleOf(Output::Kind kind) {
  switch (kind) {
    case Output::Kind::kMessage: return {"\x1b[38m", "", STDOUT_FILENO};
    case Output::Kind::kBold: return {"\x1b[1m", "", STDOUT_FILENO};
    case Output::Kind::kDebug: return {"\x1b[34m", "[DEBUG] ", STDOUT_FILENO};
    case Output::Kind::kWarning: return {"\x1b[33m", "[WARNING] ", STDERR_FILENO};
    case Output::Kind::kError: return {"\x1b[31m", "[ERROR] ", STDERR_FILENO};
  }
  return {"\x1b[38m", "", STDOUT_FILENO};
}

}  // namespace

std::string Output::Render(Kind kind, std::string_view text) {
  const Style style = StyleOf(kind);
  std::string line = style.colour;
  line += style.tag;
  line += text;
  line += "\n\x1b[0m";
  return line;
}

void Output::Write(Kind kind, std::string_view text) {
  const std::string line = Render(kind, text);
  const int fd = StyleOf(kind).fd;
  // One write per line, so lines of the report never interleave with another writer's.
  // A closed console must not end the sampler: a failed write loses the line only.
  travek::WriteAll(fd, line);
}

}  // namespace zelvo_utils
