// Helpers shared by the library's own units; not part of its interface.
#pragma once

#include <string>

namespace TravekCommon::internal {

// One owned descriptor, closed once.
class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : mFd(fd) {}
  ~UniqueFd() { Reset(); }
  UniqueFd(UniqueFd&& other) noexcept : mFd(other.Release()) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept;
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;

  int Get() const { return mFd; }
  bool Valid() const { return mFd >= 0; }
  int Release() {
    int fd = mFd;
    mFd = -1;
    return fd;
  }
  // Closes the descriptor; false when close reported an error.
  bool Reset();

 private:
  int mFd = -1;
};

bool HasDotDot(const std::string& path);
[[noreturn]] void ThrowNotCanonical(const std::string& path);

// Opens the last component of `path` inside its canonical parent directory, never following
// a symbolic link at that name (O_NOFOLLOW | O_CLOEXEC are added to `flags`). A parent that
// does not exist is a failure. Returns -1 with errno set on failure.
int OpenInCanonicalParent(const std::string& path, int flags, unsigned int mode);

// Appends everything readable from the descriptor to `out`; false on a read error.
bool ReadAllFromFd(int fd, std::string& out);

}  // namespace TravekCommon::internal
