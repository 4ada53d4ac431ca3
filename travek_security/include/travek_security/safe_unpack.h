// Unpacks the names a caller asks for out of a tar archive (plain, gzip, bzip2 or xz) into a
// target directory without trusting the archive or the directory:
//
//   const UnpackResult r = unpack_into({.archive = "out.tar", .names = {"out", "out.tar.gz", "db.json"}}, ".");
//   if (!r) show(r.message);
//
// The members go into a directory of the call's own first: made fresh inside the target
// (0700, a random name, never through a link) and removed again on every way out. Each
// member is judged by its header before a byte of it is written: only the names asked for
// and what lies below them are unpacked (other members are passed over unread); those must
// be plain files or directories, no larger than their limit, and no more than the total cap
// in all. Nothing reaches the target until every member is in: then each name asked for is
// moved in with renameat, relative to directory descriptors opened without following a
// link. A file of the same name is replaced (the directory entry, never the file's
// content), an existing directory gets the members added, and a link, or a file where a
// directory goes or the other way round, refuses the whole call before anything is moved.
// Owners, permissions beyond owner read and write, and times of the archive are not
// restored: files are 0600 or narrower, directories 0700.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace travek::security {

struct UnpackRequest {
  std::string archive;
  // Relative names ("a", "a/b"; no "..", no leading "/") to move into the target, each with
  // everything below it.
  std::vector<std::string> names;
  // The largest size of single members, by name; a name with a limit must be a file.
  std::map<std::string, std::uint64_t> limits;
  // The largest summed size of the members unpacked.
  std::uint64_t max_total_size = 2147483648ULL;
  // Every name must be in the archive; otherwise the names missing are simply not moved.
  bool require_all = false;
};

enum class UnpackError {
  kNone,
  kArchive,   // the archive cannot be opened or read, or holds a name twice over as file and directory
  kType,      // a member to unpack is a link, a device node, a FIFO or a socket
  kSize,      // a member above its limit, or the members above the total cap
  kMissing,   // a name asked for is not in the archive (with require_all)
  kInTheWay,  // the target holds a link, or another kind of file, at a name to move there
  kSystem,    // creating, writing, moving or removing failed
};

struct UnpackResult {
  UnpackError error = UnpackError::kNone;
  std::string name;     // the member or name concerned, when there is one
  std::string message;  // the reason, for the user
  explicit operator bool() const { return error == UnpackError::kNone; }
};

UnpackResult unpack_into(const UnpackRequest& request, const std::string& target_dir);

}  // namespace travek::security
