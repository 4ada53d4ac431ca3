#include "internal.h"

#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <stdlib.h>
#include <unistd.h>

#include <stdexcept>

namespace TravekCommon::internal {

UniqueFd& UniqueFd::operator=(UniqueFd&& other) noexcept {
  if (this != &other) {
    Reset();
    mFd = other.Release();
  }
  return *this;
}

bool UniqueFd::Reset() {
  if (mFd < 0) {
    return true;
  }
  int fd = Release();
  return close(fd) == 0;
}

bool HasDotDot(const std::string& path) { return path.find("..") != std::string::npos; }

void ThrowNotCanonical(const std::string& path) {
  throw std::runtime_error("it is not a canonical path:" + path);
}

int OpenInCanonicalParent(const std::string& path, int flags, unsigned int mode) {
  const auto slash = path.rfind('/');
  const std::string parent = slash == std::string::npos ? std::string(1, '.')
                             : slash == 0               ? std::string(1, '/')
                                                        : path.substr(0, slash);
  const std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
  if (name.empty() || name == ".") {
    errno = EISDIR;
    return -1;
  }
  char resolved[PATH_MAX] = {};
  if (realpath(parent.c_str(), resolved) == nullptr) {
    return -1;
  }
  UniqueFd dir(open(resolved, O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!dir.Valid()) {
    return -1;
  }
  return openat(dir.Get(), name.c_str(), flags | O_NOFOLLOW | O_CLOEXEC, static_cast<mode_t>(mode));
}

bool ReadAllFromFd(int fd, std::string& out) {
  char piece[4096];
  for (;;) {
    ssize_t n = read(fd, piece, sizeof(piece));
    if (n > 0) {
      out.append(piece, static_cast<size_t>(n));
    } else if (n == 0) {
      return true;
    } else if (errno != EINTR) {
      return false;
    }
  }
}

}  // namespace TravekCommon::internal
