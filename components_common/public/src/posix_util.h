// Directories, whole files and small file tests of the support library, on the POSIX layer
// and the path-safety module of common/.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace travek::support::detail {

// Creates the directory and its missing parents, each owner-only (0700) in its canonical
// parent; true when it is a directory afterwards (also when another process made it
// meanwhile). `created` tells whether the last component was made here.
bool make_dirs(const std::string& path, bool* created = nullptr);
// Replaces the file by the text through a 0600 temporary file in the same directory.
bool write_file_whole(const std::string& path, std::string_view text);
// The whole content of a regular file; nullopt when it cannot be read.
std::optional<std::string> read_file(const std::string& path);
// True when the path names a regular file (links followed).
bool is_regular_file(const std::string& path);

}  // namespace travek::support::detail
