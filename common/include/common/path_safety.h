// Path safety of the diagnosis programs: where a path leads and how to create files without
// being led elsewhere. Two meanings of "the real path" exist and are kept apart by name:
// `CanonicalPath` resolves every link of a path that must exist (realpath(3)), and
// `ResolvedPath` resolves links as far as the path exists and keeps the rest as written
// (a path about to be created). `LexicalPath` only makes a path absolute and folds "." and
// "..", leaving links alone. `IsSymlink` tells whether the name itself is a link (dangling
// too); `GoesThroughLink` whether the path or any directory on its way is one.
// `OpenInCanonicalParent` resolves the parent directory once, then opens the last name
// relative to it without following a link there (openat, O_NOFOLLOW): what is opened is in
// the directory that was checked. `CreateOwnerOnlyFile` (0600) and `CreateOwnerOnlyDir`
// (0700) create that way with the mode given at creation, never chmod after a window.
// `OpenRegularFile` opens an existing file that way and only when it is a regular file.
// `CreateOwnDir` is the exclusive form for a directory a task owns: it fails on anything
// already at the name, so nobody else's directory is ever taken over, and it tells the new
// directory's identity, so that `RemoveOwnDir` removes only that directory later, never one
// put in its place. `OpenDirBelow` walks a relative path below an open directory one name at
// a time without following a link, so nothing reached through it lies elsewhere.
// Failures are reported as by the system calls (an invalid descriptor or false, errno set).
#pragma once

#include <fcntl.h>
#include <sys/types.h>

#include <optional>
#include <string>
#include <vector>

#include "common/posix.h"

namespace travek {

// Absolute (against the current directory), "." and ".." folded, links not resolved, no
// trailing slash.
std::string LexicalPath(const std::string& path);
// Every link resolved; empty when the path (or a part of it) does not exist.
std::optional<std::string> CanonicalPath(const std::string& path);
// Links resolved as far as the path exists, the rest kept as written (a dangling link too);
// absolute, no trailing slash.
std::string ResolvedPath(const std::string& path);

// The name itself is a symbolic link (lstat), dangling or not.
bool IsSymlink(const std::string& path);
// The path is a link, or an existing path whose canonical form differs from its lexical
// one (a directory on the way is a link). A path that does not exist is not.
bool GoesThroughLink(const std::string& path);

// Opens the parent directory of `path` by its canonical path (O_PATH | O_DIRECTORY) and
// gives the last name in `*name`. A path ending in "/", "." or ".." has no last name (EISDIR).
UniqueFd OpenCanonicalParent(const std::string& path, std::string* name);
// openat(parent, name, flags | O_NOFOLLOW | O_CLOEXEC, mode) in the canonical parent; a link
// at the name fails with ELOOP.
UniqueFd OpenInCanonicalParent(const std::string& path, int flags, mode_t mode = 0600);
// Opens the regular file at `path` as OpenInCanonicalParent does (a link at the name fails
// with ELOOP), without blocking: the open is made with O_NONBLOCK, so that a FIFO or a device
// at the name never holds it, the kind is read on the open descriptor, and anything but a
// regular file fails (errno EISDIR for a directory, EINVAL for any other kind). The
// descriptor handed out blocks again.
UniqueFd OpenRegularFile(const std::string& path, int flags);
// Creates or opens a file owner-only: flags such as O_WRONLY | O_TRUNC or O_EXCL are added
// to O_CREAT. A file that exists keeps its mode (the caller decides whether to refuse it).
UniqueFd CreateOwnerOnlyFile(const std::string& path, int flags = O_WRONLY | O_TRUNC);
// mkdir 0700 in the canonical parent; an existing directory (not a link) counts as done.
bool CreateOwnerOnlyDir(const std::string& path);

// Which file a name stood for: its device and inode.
struct FileId {
  dev_t dev = 0;
  ino_t ino = 0;
  bool operator==(const FileId&) const = default;
};

// mkdir 0700 in the canonical parent that fails with EEXIST when anything is at the name,
// a directory too. The new directory's identity goes to *id.
bool CreateOwnDir(const std::string& path, FileId* id = nullptr);
// Removes the directory at `path` with everything in it, never following a link, when it
// still is the directory `id` names; false with errno ESTALE when another file (a link too)
// stands there now, ENOENT when nothing does.
bool RemoveOwnDir(const std::string& path, const FileId& id);

// Opens the directory at `relative` (names joined by "/") below dir_fd, each name with
// O_NOFOLLOW | O_DIRECTORY: a link on the way fails (ENOTDIR). An empty path, "."
// and empty names stand for the directory itself; ".." is refused (EINVAL).
UniqueFd OpenDirBelow(int dir_fd, const std::string& relative);
// Removes everything in the open directory, depth first, never following a link.
bool RemoveContents(int dir_fd);
// The names in the open directory ("." and ".." left out) in name order; none on a failure.
std::optional<std::vector<std::string>> ListNames(int dir_fd);

}  // namespace travek
