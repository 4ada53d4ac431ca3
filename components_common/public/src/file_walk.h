// The walk over a directory tree that the size and log-level functions share.
#pragma once

#include <filesystem>
#include <system_error>

namespace travek::support::detail {

// Calls `visit` with every entry below `dir` that is no directory (links to directories
// count as directories and are not entered); unreadable parts are passed over.
template <typename Visit>
void for_each_file_below(const std::filesystem::path& dir, Visit&& visit) {
  namespace fs = std::filesystem;
  std::error_code ec;
  for (fs::recursive_directory_iterator it(dir, fs::directory_options::skip_permission_denied, ec), end;
       !ec && it != end; it.increment(ec)) {
    std::error_code type_ec;
    if (!it->is_directory(type_ec)) visit(it->path());
  }
}

}  // namespace travek::support::detail
