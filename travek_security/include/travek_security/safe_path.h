// Path functions that work on the real path of their argument: every symbolic link on the
// way resolved, also where the rest of the path does not exist yet (a ".." after a missing
// directory, a dangling link). `isabs` tests the path as given; the chmod functions change
// the named file itself and refuse a link there.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace travek::security {

class SafePath {
 public:
  // Absolute, "." and ".." applied after the links before them are resolved, no link left
  // on the way as far as the path exists; a link loop is left as written.
  static std::string realpath(const std::string& path);
  static std::string join(const std::vector<std::string>& parts);
  static bool isfile(const std::string& path);
  static bool exists(const std::string& path);
  static bool isdir(const std::string& path);
  // (directory, last name) of the real path.
  static std::pair<std::string, std::string> split(const std::string& path);
  static std::string basename(const std::string& path);
  static std::string dirname(const std::string& path);
  // Size in bytes; none when it cannot be read.
  static std::optional<std::uint64_t> getsize(const std::string& path);
  static bool isabs(const std::string& path);
  // 0700 on a directory, 0600 on a file; false (errno set) for a link or a failure.
  static bool dir_chmod(const std::string& path);
  static bool file_chmod(const std::string& path);
};

}  // namespace travek::security
