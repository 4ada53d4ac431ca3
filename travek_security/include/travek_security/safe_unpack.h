// Unpacks the names a caller asks for out of a tar archive (plain, gzip, bzip2 or xz) into a
// target directory without trusting the archive or the directory:
//
//   const UnpackResult r = unpack_into({.archive = "out.tar", .names = {"out", "out.tar.gz", "db.json"}}, ".");
//   if (!r) show(r.message);
//
// The members go into a directory of the call's own first: made fresh inside the target
// (0700, a random name, never through a link) and removed again on every way out. Each
// member is judged by its header before a byte of it is written: every member's declared
// size, whatever its kind and whether it is unpacked or passed over, counts toward the total
// cap, so an archive that declares more is refused before its data is read. Only the names
// asked for and what lies below them are unpacked (other members are passed over unread),
// and with a layout only the paths it lists; those must be plain files or directories, no
// larger than their limit. Nothing reaches the target until every member is in: then each
// name asked for is moved in with renameat, relative to directory descriptors opened
// without following a link. A file of the same name is replaced (the directory entry, never
// the file's content), and an existing directory gets the members added when the caller
// owns it and no other user may write it. A link, a file where a directory goes or the
// other way round, or an existing directory of another user's or that others may write,
// refuses the whole call before anything is moved.
// Owners, permissions beyond owner read and write, and times of the archive are not
// restored: files are 0600 or narrower, directories 0700. A member is written only when the
// file system keeps the free space asked for besides it, and none lies more than
// kMaxUnpackDepth names deep. Names in the messages have their control characters escaped
// (common/terminal_text.h).
//
// An archive that holds another (a result archive and its work directory archive) is
// unpacked with a Staging of its own: both go into the one private directory and are checked
// there, and nothing reaches the target before the caller moves what it accepts:
//
//   Staging staging(".");
//   UnpackResult r = staging.unpack({.archive = "out.tar", .names = {"out", "out.tar.gz"}});
//   if (r) r = staging.unpack({.archive = staging.path_of("out.tar.gz"), .names = {"out"}});
//   if (r) r = staging.move({"out"});
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "common/posix.h"

namespace travek::security {

// A path of what an archive may hold: a file or a directory, by its whole relative name.
struct LayoutPath {
  std::string name;
  bool directory = false;
};

struct UnpackRequest {
  // The archive's name, opened with open_archive unless archive_fd is given (then only
  // shown in the messages).
  std::string archive;
  // The archive as the caller opened it (open_archive), read from its start; -1: none.
  int archive_fd = -1;
  // Relative names ("a", "a/b"; no "..", no leading "/") to move into the target, each with
  // everything below it.
  std::vector<std::string> names;
  // When not empty, the only members unpacked: a member below the names whose path is none
  // of these is passed over unread; one at a path of them that is not of its kind (a file
  // where a directory is listed, a directory where a file is, a link or a device) refuses
  // the call. Directories on the way to a listed path are made whether listed or not.
  std::vector<LayoutPath> layout;
  // The largest size of single members, by name; a name with a limit must be a file.
  std::map<std::string, std::uint64_t> limits;
  // The largest summed size that the archive's members declare, all of them counted.
  std::uint64_t max_total_size = 2147483648ULL;
  // Every name must be in the archive; otherwise the names missing are simply not moved.
  bool require_all = false;
  // The free space, in bytes, that the file system keeps besides each member written.
  std::uint64_t min_free_space = 0;
};

// The deepest member name unpacked, in names ("a/b/c" is 3 deep): a result is a few deep.
inline constexpr std::size_t kMaxUnpackDepth = 64;

enum class UnpackError {
  kNone,
  kArchive,   // the archive cannot be opened or read, or holds a name twice over as file and directory
  kType,      // a member to unpack is a link, a device node, a FIFO or a socket, or not of its layout's kind
  kSize,      // a member above its limit, or the archive's members above the total cap
  kNoRoom,    // a member that would leave the file system less free space than asked
  kMissing,   // a name asked for is not in the archive (with require_all)
  kInTheWay,  // the target holds a link, another kind of file, or a directory of another user's
              // or that others may write, at a name to move there
  kSystem,    // creating, writing, moving or removing failed
};

struct UnpackResult {
  UnpackError error = UnpackError::kNone;
  std::string name;     // the member or name concerned, when there is one
  std::string message;  // the reason, for the user
  explicit operator bool() const { return error == UnpackError::kNone; }
};

UnpackResult unpack_into(const UnpackRequest& request, const std::string& target_dir);

// The archive at `path` opened for reading, the one way an archive that a user names is
// opened, once, for every pass over it: links on the way are followed, the open never waits
// (a FIFO or a device put at the name is not read), and only a regular file is taken.
// Invalid, with errno set, otherwise (EINVAL for a FIFO, a device or a socket, EISDIR for a
// directory). The descriptor blocks again; each pass reads it from its start.
UniqueFd open_archive(const std::string& path);

// The private directory of one or more unpack calls inside a target directory: made by the
// constructor, removed with what is left in it by the destructor.
class Staging {
 public:
  explicit Staging(const std::string& target_dir);
  ~Staging();
  Staging(const Staging&) = delete;
  Staging& operator=(const Staging&) = delete;

  // Unpacks the names asked for into the private directory (not into the target yet).
  UnpackResult unpack(const UnpackRequest& request);
  // The private directory, for reading what it holds; -1 when it could not be made.
  int fd() const;
  // A path that reaches `name` in the private directory through its descriptor (the
  // directory itself for an empty name).
  std::string path_of(const std::string& name) const;
  // Moves the names unpacked (each with everything below it; names not unpacked are
  // passed over) into the target; anything in the way refuses before anything moves.
  UnpackResult move(const std::vector<std::string>& names);
  // The refusal that move would give for something in the way, without moving anything.
  UnpackResult check_move(const std::vector<std::string>& names);

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace travek::security
