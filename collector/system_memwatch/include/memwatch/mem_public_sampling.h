// The base of the memory diagnosis's samplers and of its driver: the line appender of the
// task files that several processes append to.
#pragma once

#include <string>
#include <string_view>

namespace travek::memwatch {

class MemPublicSampling {
 public:
  virtual ~MemPublicSampling() = default;

  // Appends `msg` and a line end to the file, creating its missing directories (0700) and
  // the file (0600), never through a link at its name. The line goes out in one write on an
  // O_APPEND descriptor, so lines that several processes append at once never interleave.
  // Throws std::system_error when the directory or the file cannot be made or written.
  static void _write_msg(const std::string& path, std::string_view msg);

  // Creates the directory and its missing parents, each 0700 in its checked parent.
  // Throws std::system_error when one cannot be made.
  static void make_dirs(const std::string& dir);
};

}  // namespace travek::memwatch
