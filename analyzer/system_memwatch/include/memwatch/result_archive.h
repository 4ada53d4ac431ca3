// Tar archives of the result archive, written with libarchive (they are read back with the
// unpack routine of travek_security).
//
//   std::string error;
//   // <dir>/N and everything below it, member names "N/...", gzip-compressed, mode 0400:
//   write_tar_archive({.path = out, .base_dir = dir, .names = {"N"}, .gzip = true}, &error);
//
// Writing never follows a link on the way: a directory's entries are archived in name
// order, the archive itself is left out of what it holds, and only directories and regular
// files are taken. The archive is written with its final mode under a hidden temporary name
// beside the final one (".<name>.<16 random hex digits>.tmp", made exclusively, the name
// shortened where the whole would pass the file-name limit), flushed to the disk, and only
// then renamed, never over a file that has the final name: a run killed meanwhile leaves no
// cut-short archive under the final name (a SIGKILL may leave the temporary), a failed one
// none.
#pragma once

#include <sys/types.h>

#include <functional>
#include <string>
#include <vector>

namespace travek::memwatch {

struct TarRequest {
  std::string path;                // the archive to create; it must not exist
  std::string base_dir;            // member names are relative to it
  std::vector<std::string> names;  // top-level members, in this order; directories recurse
  bool gzip = false;
  mode_t mode = 0400;
  // Asked once the archive is complete, right before it takes its name (SIGTERM, SIGHUP,
  // SIGINT and SIGQUIT held back meanwhile); false drops it.
  std::function<bool()> keep;
};

// False with the reason in *error (empty when keep() dropped the archive); nothing is left
// under the archive's name then. *name_taken, when given, tells whether another file had
// (or took meanwhile) the archive's name.
bool write_tar_archive(const TarRequest& request, std::string* error, bool* name_taken = nullptr);

}  // namespace travek::memwatch
