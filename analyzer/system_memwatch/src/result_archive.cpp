#include "memwatch/result_archive.h"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <limits.h>
#include <signal.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <optional>
#include <random>
#include <vector>

#include "common/path_safety.h"
#include "common/posix.h"

namespace travek::memwatch {
namespace {

constexpr std::size_t kBlock = 64 * 1024;

struct WriteFree {
  void operator()(archive* a) const noexcept { archive_write_free(a); }
};
struct EntryFree {
  void operator()(archive_entry* e) const noexcept { archive_entry_free(e); }
};
using Writer = std::unique_ptr<archive, WriteFree>;
using Entry = std::unique_ptr<archive_entry, EntryFree>;

// libarchive's text, with the system's reason when it gives only its own ("Write error").
std::string archive_error(archive* a) {
  const char* text = archive_error_string(a);
  std::string error = text != nullptr ? text : "unknown archive error";
  const int number = archive_errno(a);
  if (number > 0) {  // its own kinds of error are negative
    const std::string reason = std::strerror(number);
    if (error.find(reason) == std::string::npos) error += ": " + reason;
  }
  return error;
}

std::string os_error(const std::string& what) { return std::string(std::strerror(errno)) + ": '" + what + "'"; }

// Adds one name below the parent directory (and, for a directory, everything below it).
class TreeWriter {
 public:
  TreeWriter(archive* a, dev_t self_dev, ino_t self_ino) : a_(a), self_dev_(self_dev), self_ino_(self_ino) {}

  bool add(int parent_fd, const std::string& leaf, const std::string& member, std::string* error) {
    struct stat st {};
    if (fstatat(parent_fd, leaf.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
      *error = os_error(member);
      return false;
    }
    if (st.st_dev == self_dev_ && st.st_ino == self_ino_) return true;  // the archive itself
    if (S_ISDIR(st.st_mode)) return add_directory(parent_fd, leaf, member, error);
    if (S_ISREG(st.st_mode)) return add_file(parent_fd, leaf, member, error);
    return true;  // links and special files are never archived
  }

 private:
  bool header(const struct stat& st, const std::string& name, std::string* error) {
    Entry entry(archive_entry_new());
    if (!entry) {
      *error = "out of memory";
      return false;
    }
    archive_entry_copy_stat(entry.get(), &st);
    archive_entry_set_pathname(entry.get(), name.c_str());
    if (S_ISDIR(st.st_mode)) archive_entry_set_size(entry.get(), 0);
    if (archive_write_header(a_, entry.get()) < ARCHIVE_WARN) {
      *error = archive_error(a_);
      return false;
    }
    return true;
  }

  // Opens the member below its parent, never through a link at its name, and reads its
  // status from the descriptor (what is archived is what was opened).
  static UniqueFd open_member(int parent_fd, const std::string& leaf, int flags, const std::string& member,
                              struct stat* st, std::string* error) {
    UniqueFd fd(openat(parent_fd, leaf.c_str(), flags | O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    if (!fd || fstat(fd.get(), st) != 0) {
      *error = os_error(member);
      return UniqueFd();
    }
    return fd;
  }

  bool add_directory(int parent_fd, const std::string& leaf, const std::string& member, std::string* error) {
    struct stat st {};
    const UniqueFd dir = open_member(parent_fd, leaf, O_DIRECTORY, member, &st, error);
    if (!dir) return false;
    if (!header(st, member + "/", error)) return false;
    const std::optional<std::vector<std::string>> names = ListNames(dir.get());
    if (!names) {
      *error = os_error(member);
      return false;
    }
    for (const std::string& name : *names) {
      if (!add(dir.get(), name, member + "/" + name, error)) return false;
    }
    return true;
  }

  bool add_file(int parent_fd, const std::string& leaf, const std::string& member, std::string* error) {
    struct stat st {};
    const UniqueFd file = open_member(parent_fd, leaf, O_NONBLOCK, member, &st, error);
    if (!file) return false;
    if (!S_ISREG(st.st_mode)) return true;
    if (!header(st, member, error)) return false;
    std::vector<char> block(kBlock);
    long long left = st.st_size;
    while (left > 0) {
      const ssize_t n = read(file.get(), block.data(), block.size());
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) {
        *error = os_error(member);
        return false;
      }
      if (n == 0) break;  // shrank meanwhile: libarchive pads the member to its size
      const std::size_t take = static_cast<std::size_t>(std::min<long long>(n, left));
      if (archive_write_data(a_, block.data(), take) < 0) {
        *error = archive_error(a_);
        return false;
      }
      left -= static_cast<long long>(take);
    }
    return true;
  }

  archive* a_;
  dev_t self_dev_;
  ino_t self_ino_;
};

// The name cut to at most `limit` bytes, never inside a UTF-8 character: a final name near
// the file-name limit still leaves room for the temporary's own marks.
std::string shortened(const std::string& name, std::size_t limit) {
  if (name.size() <= limit) return name;
  std::size_t size = limit;
  while (size > 0 && (static_cast<unsigned char>(name[size]) & 0xC0) == 0x80) --size;
  return name.substr(0, size);
}

// A new file of a directory written under a hidden temporary name beside its final one and
// renamed once complete, never over a file that has the final name by then; dropped, it
// goes again. A process killed meanwhile leaves no file under the final name. The
// temporary's name is random and made exclusively: nobody who can write the directory can
// take it beforehand.
class PendingFile {
 public:
  PendingFile(int dir, std::string name, mode_t mode) : dir_(dir), name_(std::move(name)) {
    std::random_device random;
    for (int attempt = 0; attempt < 100 && !fd_; ++attempt) {
      char tail[32];
      std::snprintf(tail, sizeof tail, ".%08x%08x.tmp", random(), random());
      tried_ = "." + shortened(name_, NAME_MAX - 1 - std::strlen(tail)) + tail;
      fd_.reset(openat(dir_, tried_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode));
      if (!fd_ && errno != EEXIST) break;
    }
    if (fd_) temp_ = tried_;
  }
  ~PendingFile() {
    if (!temp_.empty()) unlinkat(dir_, temp_.c_str(), 0);
  }
  PendingFile(const PendingFile&) = delete;
  PendingFile& operator=(const PendingFile&) = delete;

  explicit operator bool() const { return static_cast<bool>(fd_); }
  int fd() const { return fd_.get(); }
  // The last temporary name tried (the one in use once made).
  const std::string& temporary() const { return tried_; }

  // Gives the file its name; false (EEXIST when something has taken it meanwhile) leaves it
  // to go with the object.
  bool commit() {
    if (!fd_.reset()) return false;
    if (renameat2(dir_, temp_.c_str(), dir_, name_.c_str(), RENAME_NOREPLACE) == 0) {
      temp_.clear();
      return true;
    }
    // A file system without the no-replace rename: a link fails on a taken name as well.
    return (errno == EINVAL || errno == ENOSYS) && linkat(dir_, temp_.c_str(), dir_, name_.c_str(), 0) == 0;
  }

 private:
  int dir_;
  std::string name_;
  std::string tried_;
  std::string temp_;
  UniqueFd fd_;
};

bool write_members(const TarRequest& request, int out_fd, std::string* error) {
  struct stat self {};
  if (fstat(out_fd, &self) != 0) {
    *error = os_error(request.path);
    return false;
  }
  const UniqueFd base(open(request.base_dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!base) {
    *error = os_error(request.base_dir);
    return false;
  }
  Writer writer(archive_write_new());
  archive* a = writer.get();
  if (a == nullptr) {
    *error = "out of memory";
    return false;
  }
  if (archive_write_set_format_pax_restricted(a) != ARCHIVE_OK ||
      (request.gzip && archive_write_add_filter_gzip(a) != ARCHIVE_OK) ||
      archive_write_open_fd(a, out_fd) != ARCHIVE_OK) {
    *error = archive_error(a);
    return false;
  }
  TreeWriter tree(a, self.st_dev, self.st_ino);
  for (const std::string& name : request.names) {
    if (!tree.add(base.get(), name, name, error)) return false;
  }
  if (archive_write_close(a) != ARCHIVE_OK) {
    *error = archive_error(a);
    return false;
  }
  return true;
}

}  // namespace

bool write_tar_archive(const TarRequest& request, std::string* error, bool* name_taken) {
  if (name_taken != nullptr) *name_taken = false;
  std::string name;
  const UniqueFd dir = OpenCanonicalParent(request.path, &name);
  if (!dir) {
    *error = os_error(request.path);
    return false;
  }
  // Refused before anything is written; the name is taken without replacing in the end.
  struct stat existing {};
  if (fstatat(dir.get(), name.c_str(), &existing, AT_SYMLINK_NOFOLLOW) == 0) errno = EEXIST;
  if (errno != ENOENT) {
    if (name_taken != nullptr) *name_taken = errno == EEXIST;
    *error = os_error(request.path);
    return false;
  }
  PendingFile out(dir.get(), name, request.mode);
  if (!out) {
    // The temporary's own name: the archive's is not what failed.
    const std::size_t slash = request.path.rfind('/');
    *error = os_error(request.path.substr(0, slash == std::string::npos ? 0 : slash + 1) + out.temporary());
    return false;
  }
  if (!write_members(request, out.fd(), error)) return false;
  // Written out to the disk before it takes its name: a full disk shows here, not later.
  if (fdatasync(out.fd()) != 0) {
    *error = os_error(request.path);
    return false;
  }
  // Signals wait while the archive is decided on and named, so that what keep() found
  // still holds when the name is taken.
  const ScopedSignalMask held({SIGTERM, SIGHUP, SIGINT, SIGQUIT});
  if (request.keep && !request.keep()) {
    *error = "";
    return false;
  }
  if (!out.commit()) {
    if (name_taken != nullptr) *name_taken = errno == EEXIST;
    *error = os_error(request.path);
    return false;
  }
  return true;
}

}  // namespace travek::memwatch
