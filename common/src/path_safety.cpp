/*
 * Resolves paths and opens, creates, lists and removes files and directories with control over
 * where symbolic links are followed. Most of the file operations go through OpenCanonicalParent,
 * which resolves links in the parent and returns a descriptor for it plus the untouched last name.
 * The work is then done relative to that descriptor, so a later change to the path leading there
 * does not redirect it. CreateOwnDir and RemoveOwnDir belong together: the identity recorded by
 * the first tells the second whether the name still means the same directory.
 */
#include "common/path_safety.h"

#include <dirent.h>
#include <limits.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <memory>
#include <vector>

namespace travek {
namespace fs = std::filesystem;

namespace {

void DropTrailingSlashes(std::string& path) {
  while (path.size() > 1 && path.back() == '/') path.pop_back();
}

}  // namespace

// Makes the path absolute and folds "." and ".." by text alone, without looking at links:
// "/a/link/../b" gives "/a/b" wherever the link points.
std::string LexicalPath(const std::string& path) {
  fs::path p = path;
  if (p.is_relative()) {
    std::error_code ec;
    fs::path cwd = fs::current_path(ec);
    p = (ec ? fs::path("/") : cwd) / p;  // a removed working directory: taken as the root
  }
  std::string out = p.lexically_normal().string();
  DropTrailingSlashes(out);
  return out;
}

std::optional<std::string> CanonicalPath(const std::string& path) {
  char buf[PATH_MAX];
  if (realpath(path.c_str(), buf) == nullptr) return std::nullopt;
  return std::string(buf);
}

std::string ResolvedPath(const std::string& path) {
  const std::string lexical = LexicalPath(path);
  std::error_code ec;
  // The part that exists is resolved through its links and the rest is appended, so a path yet to
  // be created works too. Any ".." is already gone before links are followed.
  fs::path resolved = fs::weakly_canonical(fs::path(lexical), ec);
  std::string out = ec ? lexical : resolved.string();
  DropTrailingSlashes(out);
  return out;
}

bool IsSymlink(const std::string& path) {
  struct stat st {};
  return lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode);
}

bool GoesThroughLink(const std::string& path) {
  if (IsSymlink(path)) return true;
  struct stat st {};
  if (lstat(path.c_str(), &st) != 0) return false;
  // Links further up show as a difference between the two forms. This also catches "/a/link/",
  // where the trailing slash makes lstat look at the target.
  const std::optional<std::string> canonical = CanonicalPath(path);
  return !canonical || *canonical != LexicalPath(path);
}

UniqueFd OpenCanonicalParent(const std::string& path, std::string* name) {
  const auto slash = path.rfind('/');
  // "f" gives parent "." and name "f", "/f" gives "/" and "f", "/a/b" gives "/a" and "b". A path
  // ending in a slash leaves no name and is refused.
  const std::string parent = slash == std::string::npos ? std::string(".")
                             : slash == 0               ? std::string("/")
                                                        : path.substr(0, slash);
  std::string last = slash == std::string::npos ? path : path.substr(slash + 1);
  if (last.empty() || last == "." || last == "..") {
    errno = EISDIR;
    return UniqueFd();
  }
  const std::optional<std::string> resolved = CanonicalPath(parent);
  if (!resolved) return UniqueFd();
  // O_PATH is enough for the calls that take a directory descriptor and needs no read permission
  // on the directory.
  UniqueFd dir(open(resolved->c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (dir && name != nullptr) *name = std::move(last);
  return dir;
}

UniqueFd OpenInCanonicalParent(const std::string& path, int flags, mode_t mode) {
  std::string name;
  UniqueFd dir = OpenCanonicalParent(path, &name);
  if (!dir) return UniqueFd();
  // A link in the last place makes the open fail instead of being followed.
  return UniqueFd(openat(dir.get(), name.c_str(), flags | O_NOFOLLOW | O_CLOEXEC, mode));
}

UniqueFd OpenRegularFile(const std::string& path, int flags) {
  // Without O_NONBLOCK, opening a FIFO for reading would wait for a writer before its type could
  // be checked. The flag is cleared again once the file proves regular.
  UniqueFd fd = OpenInCanonicalParent(path, flags | O_NONBLOCK);
  if (!fd) return fd;
  struct stat st {};
  if (fstat(fd.get(), &st) != 0) return UniqueFd();
  if (!S_ISREG(st.st_mode)) {
    errno = S_ISDIR(st.st_mode) ? EISDIR : EINVAL;
    return UniqueFd();
  }
  const int status = fcntl(fd.get(), F_GETFL);
  if (status < 0 || fcntl(fd.get(), F_SETFL, status & ~O_NONBLOCK) != 0) return UniqueFd();
  return fd;
}

// The mode applies only when the file is created; an existing file keeps its own unless the flags
// make the open fail.
UniqueFd CreateOwnerOnlyFile(const std::string& path, int flags) {
  return OpenInCanonicalParent(path, flags | O_CREAT, 0600);
}

bool CreateOwnerOnlyDir(const std::string& path) {
  std::string name;
  UniqueFd dir = OpenCanonicalParent(path, &name);
  if (!dir) return false;
  if (mkdirat(dir.get(), name.c_str(), 0700) == 0) return true;
  if (errno != EEXIST) return false;
  struct stat st {};
  // An existing directory counts as success, but a link to one does not.
  if (fstatat(dir.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode)) return true;
  errno = EEXIST;
  return false;
}

// Unlike CreateOwnerOnlyDir, fails when the name already exists, so success means that this call
// made the directory.
bool CreateOwnDir(const std::string& path, FileId* id) {
  std::string name;
  UniqueFd dir = OpenCanonicalParent(path, &name);
  if (!dir || mkdirat(dir.get(), name.c_str(), 0700) != 0) return false;
  struct stat st {};
  if (id != nullptr) {
    // Read through a descriptor of the new name: a link put there since is not followed.
    UniqueFd made(openat(dir.get(), name.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!made || fstat(made.get(), &st) != 0) return false;
    *id = FileId{st.st_dev, st.st_ino};
  }
  return true;
}

bool RemoveOwnDir(const std::string& path, const FileId& id) {
  std::string name;
  UniqueFd parent = OpenCanonicalParent(path, &name);
  if (!parent) return false;
  UniqueFd dir(openat(parent.get(), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  struct stat st {};
  if (!dir) {
    // The name now holds a link or a file, which is reported like a directory with another
    // identity: ESTALE.
    if (errno == ELOOP || errno == ENOTDIR) errno = ESTALE;
    return false;
  }
  if (fstat(dir.get(), &st) != 0) return false;
  if (FileId{st.st_dev, st.st_ino} != id) {
    errno = ESTALE;
    return false;
  }
  if (!RemoveContents(dir.get())) return false;
  // Only an empty directory goes by this name: one swapped in meanwhile survives it.
  return unlinkat(parent.get(), name.c_str(), AT_REMOVEDIR) == 0;
}

// Opens one component at a time, so no link is followed at any depth. Empty and "." parts are
// skipped: "a//./b" opens a, then b, and an empty path gives a duplicate of dir_fd.
UniqueFd OpenDirBelow(int dir_fd, const std::string& relative) {
  UniqueFd at(fcntl(dir_fd, F_DUPFD_CLOEXEC, 0));
  std::size_t start = 0;
  while (at && start <= relative.size()) {
    const std::size_t slash = std::min(relative.find('/', start), relative.size());
    const std::string name = relative.substr(start, slash - start);
    start = slash + 1;
    if (name.empty() || name == ".") continue;
    if (name == "..") {
      errno = EINVAL;
      return UniqueFd();
    }
    at = UniqueFd(openat(at.get(), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  }
  return at;
}

std::optional<std::vector<std::string>> ListNames(int dir_fd) {
  // The stream takes ownership of its descriptor and closedir closes it, so it gets a duplicate
  // and the caller's stays open.
  const int copy = fcntl(dir_fd, F_DUPFD_CLOEXEC, 0);
  if (copy < 0) return std::nullopt;
  DIR* listing = fdopendir(copy);
  if (listing == nullptr) {
    close(copy);
    return std::nullopt;
  }
  const std::unique_ptr<DIR, int (*)(DIR*)> owner(listing, closedir);
  std::vector<std::string> names;
  // readdir returns null both at the end and on error; only errno tells them apart.
  errno = 0;
  while (const dirent* entry = readdir(listing)) {
    const std::string name = entry->d_name;
    if (name != "." && name != "..") names.push_back(name);
  }
  if (errno != 0) return std::nullopt;
  std::sort(names.begin(), names.end());
  return names;
}

bool RemoveContents(int dir_fd) {
  // The whole listing first: removing while reading may skip entries.
  const std::optional<std::vector<std::string>> names = ListNames(dir_fd);
  if (!names) return false;
  bool removed = true;
  for (const std::string& name : *names) {
    // Everything is first tried as a file, which removes a link itself and not its target. A
    // directory answers EISDIR or EPERM and is emptied below; a name already gone counts as
    // removed. After a failure the rest is still tried.
    if (unlinkat(dir_fd, name.c_str(), 0) == 0 || errno == ENOENT) continue;
    if (errno != EISDIR && errno != EPERM) {
      removed = false;
      continue;
    }
    const UniqueFd sub(openat(dir_fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!sub || !RemoveContents(sub.get()) || unlinkat(dir_fd, name.c_str(), AT_REMOVEDIR) != 0) removed = false;
  }
  return removed;
}

}  // namespace travek
