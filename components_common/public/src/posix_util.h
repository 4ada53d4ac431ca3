// Descriptor ownership and owner-only file creation for the support library's own files.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>
#include <string_view>

namespace travek::support::detail {

class UniqueFd {
 public:
  explicit UniqueFd(int fd = -1) : fd_(fd) {}
  ~UniqueFd() { reset(); }
  UniqueFd(UniqueFd&& other) noexcept : fd_(other.release()) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept {
    if (this != &other) reset(other.release());
    return *this;
  }
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;

  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  int release() {
    const int fd = fd_;
    fd_ = -1;
    return fd;
  }
  void reset(int fd = -1);

 private:
  int fd_;
};

// Writes everything, resuming after EINTR and short writes.
bool write_all(int fd, std::string_view data);
// Opens with close-on-exec and without following a link at the name; new files get mode
// 0600 (or the given mode) from the start.
UniqueFd open_no_follow(const std::string& path, int flags, mode_t mode = 0600);
// Creates the directory and its missing parents with the mode; true when it is a directory
// afterwards (also when another process made it meanwhile). `created` tells whether the
// last component was made here.
bool make_dirs(const std::string& path, mode_t mode, bool* created = nullptr);
// Replaces the file by the text through a 0600 temporary file in the same directory.
bool write_file_whole(const std::string& path, std::string_view text);
// The whole content of a regular file; nullopt when it cannot be read.
std::optional<std::string> read_file(const std::string& path);
// True when the path names a regular file (links followed).
bool is_regular_file(const std::string& path);

}  // namespace travek::support::detail
