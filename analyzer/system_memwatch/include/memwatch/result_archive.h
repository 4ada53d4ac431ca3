// Tar archives of the result archive, written with libarchive (they are read back with the
// unpack routine of travek_security).
//
//   std::string error;
//   // <dir>/N and everything below it, member names "N/...", gzip-compressed, mode 0400:
//   write_tar_archive({.path = out, .base_dir = dir, .names = {"N"}, .gzip = true}, &error);
//
// Writing creates the archive exclusively with its final mode and never follows a link
// on the way: a directory's entries are archived in name order, the archive itself is left
// out of what it holds, and only directories and regular files are taken.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

namespace travek::memwatch {

struct TarRequest {
  std::string path;                // the archive to create; it must not exist
  std::string base_dir;            // member names are relative to it
  std::vector<std::string> names;  // top-level members, in this order; directories recurse
  bool gzip = false;
  mode_t mode = 0400;
};

// False with the reason in *error; a partly written archive is removed then.
bool write_tar_archive(const TarRequest& request, std::string* error);

}  // namespace travek::memwatch
