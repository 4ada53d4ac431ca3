#include "memwatch/result_archive.h"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <optional>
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

std::string archive_error(archive* a) {
  const char* text = archive_error_string(a);
  return text != nullptr ? text : "unknown archive error";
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

bool write_tar_archive(const TarRequest& request, std::string* error) {
  UniqueFd out = OpenInCanonicalParent(request.path, O_WRONLY | O_CREAT | O_EXCL, request.mode);
  if (!out) {
    *error = os_error(request.path);
    return false;
  }
  bool written = write_members(request, out.get(), error);
  if (!out.reset() && written) {
    *error = os_error(request.path);
    written = false;
  }
  // The file is this call's own (created exclusively): a half-written archive goes.
  if (!written) unlink(request.path.c_str());
  return written;
}

}  // namespace travek::memwatch
