// Tar archives of the result archive, written and read with libarchive.
//
//   std::string error;
//   // <dir>/N and everything below it, member names "N/...", gzip-compressed, mode 0400:
//   write_tar_archive({.path = out, .base_dir = dir, .names = {"N"}, .gzip = true}, &error);
//   // Every member of a (possibly compressed) tar archive into the working directory:
//   extract_tar_archive("O.tar", &error);
//
// Writing never follows a link on the way: a directory's entries are archived in name
// order, the archive itself is left out of what it holds, and only directories and regular
// files are taken. The archive is written with its final mode under a hidden temporary name
// beside the final one (".<name>.<pid>.<n>.tmp"), flushed to the disk, and only then renamed,
// never over a file that has the final name: a run killed meanwhile leaves no cut-short
// archive under the final name (a SIGKILL may leave the temporary), a failed one none.
//
// Extraction takes nothing but directories and regular files, and has libarchive refuse
// absolute names, ".." components and any path that a symbolic link on disk would lead
// elsewhere; an existing file at a member's name is replaced, never written through. No
// owner, permission beyond the process's umask, or time of the archive is restored. It does
// not rely on any check made before: what it refuses it refuses itself.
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
// under the archive's name then.
bool write_tar_archive(const TarRequest& request, std::string* error);

// Unpacks every member into the working directory. False with the reason in *error at the
// first member refused or failing; the members before it stay unpacked.
bool extract_tar_archive(const std::string& path, std::string* error);

}  // namespace travek::memwatch
