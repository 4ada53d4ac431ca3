#include "console.h"

#include <unistd.h>

#include <cerrno>

#include "common/posix.h"
#include "leakwatch/report_layout.h"

namespace zelvo_utils {
namespace {

namespace layout = leakwatch::layout;

struct Style {
  std::string_view colour;
  const char* tag;  // with its trailing blank, or empty
  int fd;
};

Style StyleOf(Output::Kind kind) {
  switch (kind) {
    case Output::Kind::kMessage: return {layout::MESSAGE_COLOUR, "", STDOUT_FILENO};
    case Output::Kind::kBold: return {layout::BOLD, "", STDOUT_FILENO};
    case Output::Kind::kDebug: return {layout::DEBUG_COLOUR, "[DEBUG] ", STDOUT_FILENO};
    case Output::Kind::kWarning: return {layout::WARNING_COLOUR, "[WARNING] ", STDERR_FILENO};
    case Output::Kind::kError: return {layout::ERROR_COLOUR, "[ERROR] ", STDERR_FILENO};
  }
  return {layout::MESSAGE_COLOUR, "", STDOUT_FILENO};
}

}  // namespace

std::string Output::Render(Kind kind, std::string_view text) {
  const Style style = StyleOf(kind);
  std::string line(style.colour);
  line += style.tag;
  line += text;
  line += '\n';
  line += layout::RESET;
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
