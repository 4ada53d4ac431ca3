/*
 * Looks up facts about paths, reads files, and creates files and folders with POSIX calls.
 * Everything is creation-strict: CreateFolder and CreateFile first derive the parent with
 * GetParentPath and put it through CheckCanonicalPath, which throws unless the text already is the
 * resolved path. Reading is looser, since GetRealPath resolves links and refuses just "..". Plain
 * queries answer with a value, while the creating calls report trouble by exception.
 */
#include "travek_common/file_utils.h"

#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <optional>
#include <stdexcept>

#include "internal.h"

namespace TravekCommon {

using internal::HasDotDot;
using internal::ThrowNotCanonical;
using travek::UniqueFd;

// access follows links, so a dangling link counts as missing; a file of another type, such as a
// directory, counts as existing.
bool ExistFile(const std::string& path) { return access(path.c_str(), F_OK) == 0; }

bool VerifyPermissions(const std::string& path, int mode) { return access(path.c_str(), mode) == 0; }

// lstat reports a link as itself, not as its target. A path that cannot be examined gives
// kOtherFile, the same answer as an unknown type.
int GetFileType(const std::string& path) {
  struct stat st {};
  if (lstat(path.c_str(), &st) != 0) {
    return kOtherFile;
  }
  switch (st.st_mode & S_IFMT) {
    case S_IFREG: return kRegularFile;
    case S_IFDIR: return kDirectory;
    case S_IFCHR: return kCharDevice;
    case S_IFBLK: return kBlockDevice;
    case S_IFIFO: return kFifo;
    case S_IFLNK: return kSymbolicLink;
    case S_IFSOCK: return kSocket;
    default: return kOtherFile;
  }
}

std::string GetExecutionPath() {
  char target[PATH_MAX] = {};
  // readlink adds no terminator, so the text is built from the returned length.
  ssize_t n = readlink("/proc/self/exe", target, sizeof(target) - 1);
  if (n < 0) {
    throw std::invalid_argument("Failed to parse the execution target.");
  }
  std::string text(target, static_cast<size_t>(n));
  auto sep = text.find_last_of("/\\");
  // The separator is kept: "/opt/app/run" gives "/opt/app/".
  return sep == std::string::npos ? std::string() : text.substr(0, sep + 1);
}

std::string GetParentPath(const std::string& path) {
  if (path.empty()) {
    throw std::out_of_range("GetParentPath: empty path");
  }
  std::string text = path;
  if (text.size() > 1 && text.back() == '/') {
    text.pop_back();
  }
  auto slash = text.rfind('/');
  // With no slash, or just the leading one, the text is its own parent: "/opt/x/" gives "/opt",
  // but "/opt" gives "/opt". CreateFolder relies on this to end its recursion.
  if (slash == std::string::npos || slash == 0) {
    return text;
  }
  return text.substr(0, slash);
}

std::string GetRealPath(const std::string& path) {
  if (HasDotDot(path)) {
    ThrowNotCanonical(path);
  }
  // glibc leaves what it resolved in the buffer when it stops at a missing component, so a
  // file that is still to be created gets its full canonical path.
  char resolved[PATH_MAX] = {};
  (void)realpath(path.c_str(), resolved);
  return std::string(resolved);
}

void CheckCanonicalPath(const std::string& path) {
  if (HasDotDot(path)) {
    ThrowNotCanonical(path);
  }
  const std::optional<std::string> resolved = travek::CanonicalPath(path);
  if (!resolved) {
    // Saved at once, because building the message could change errno.
    int err = errno;
    throw std::runtime_error("it occur error to check file path:" + path + " error message:" + strerror(err));
  }
  if (path != *resolved) {
    ThrowNotCanonical(path);
  }
}

void CreateFolder(const std::string& path, unsigned int mode) {
  std::string parent = GetParentPath(path);
  // Missing ancestors are made first, from the top down, all with the same mode.
  while (!ExistFile(parent) && parent != path) {
    CreateFolder(parent, mode);
  }
  CheckCanonicalPath(parent);
  // An existing folder is an error too, as mkdir then fails with EEXIST.
  if (mkdir(path.c_str(), static_cast<mode_t>(mode)) != 0) {
    int err = errno;
    throw std::runtime_error("it occur error when creating direct:" + path + "error message:" + strerror(err));
  }
}

void CreateFile(const std::string& path, unsigned int mode) {
  CheckCanonicalPath(GetParentPath(path));
  if (HasDotDot(path)) {
    ThrowNotCanonical(path);
  }
  // The flags ask for neither O_EXCL nor O_TRUNC: an existing file is not meant to be an error or
  // to be emptied.
  UniqueFd fd = travek::OpenInCanonicalParent(path, O_RDWR | O_CREAT, static_cast<mode_t>(mode));
  if (!fd) {
    int err = errno;
    throw std::runtime_error("it occur error to create file:" + path + " error message:" + strerror(err));
  }
}

std::string ReadAll(const std::string& path) {
  std::string real = GetRealPath(path);
  UniqueFd fd(open(real.c_str(), O_RDONLY | O_CLOEXEC));
  std::string content;
  // A file that cannot be opened gives the same empty string as an empty file.
  if (fd) {
    (void)travek::ReadAll(fd.get(), content);
  }
  return content;
}

std::string GetCurrentDir() {
  char dir[PATH_MAX] = {};
  if (getcwd(dir, sizeof(dir)) == nullptr) {
    throw std::runtime_error("get current dir error:");
  }
  return std::string(dir);
}

}  // namespace TravekCommon
