#include "travek_security/safe_unpack.h"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <exception>
#include <memory>
#include <optional>
#include <random>
#include <string_view>

#include "common/path_safety.h"
#include "common/posix.h"
#include "common/terminal_text.h"

namespace travek::security {
namespace {

constexpr std::size_t kReadBlock = 64 * 1024;
constexpr int kDirFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;

struct ReadFree {
  void operator()(archive* a) const noexcept { archive_read_free(a); }
};
using Reader = std::unique_ptr<archive, ReadFree>;

// A refusal or failure on the way; the call's result.
struct Stop {
  UnpackResult result;
};

[[noreturn]] void stop(UnpackError error, const std::string& name, std::string message) {
  throw Stop{UnpackResult{error, name, std::move(message)}};
}

std::string quoted(const std::string& name) { return "'" + TerminalEscaped(name) + "'"; }

[[noreturn]] void stop_os(const std::string& what, const std::string& name) {
  stop(UnpackError::kSystem, name, what + " " + quoted(name) + ": " + std::strerror(errno));
}

// libarchive's own words, which may quote a member's name.
std::string archive_text(archive* a, const char* otherwise) {
  const char* text = archive_error_string(a);
  return TerminalEscaped(text != nullptr ? text : otherwise);
}

[[noreturn]] void stop_in_the_way_by_link(const std::string& name) {
  stop(UnpackError::kInTheWay, name,
       quoted(name) + " already exists as a symbolic link, which is neither followed nor replaced");
}

// An existing directory of the target is added to only when it is the caller's own and
// nobody else may write it: in any other, whoever may change it could replace or take what
// the call put there.
void require_own_directory(int dir_fd, const std::string& name) {
  struct stat st {};
  if (fstat(dir_fd, &st) != 0) stop_os("cannot look at", name);
  if (st.st_uid != geteuid()) {
    stop(UnpackError::kInTheWay, name,
         quoted(name) + " already exists as a directory of another user, which is not added to");
  }
  if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
    stop(UnpackError::kInTheWay, name,
         quoted(name) + " already exists as a directory that other users may write, which is not added to");
  }
}

// The names of a member path, "." and empty names dropped; none for an absolute path, a
// ".." step or a path that names nothing.
std::optional<std::vector<std::string>> names_of(std::string_view path) {
  if (path.empty() || path.front() == '/') return std::nullopt;
  std::vector<std::string> names;
  std::size_t start = 0;
  while (start <= path.size()) {
    const std::size_t slash = std::min(path.find('/', start), path.size());
    const std::string_view name = path.substr(start, slash - start);
    start = slash + 1;
    if (name.empty() || name == ".") continue;
    if (name == "..") return std::nullopt;
    names.emplace_back(name);
  }
  if (names.empty()) return std::nullopt;
  return names;
}

std::string joined(const std::vector<std::string>& names, std::size_t count) {
  std::string path;
  for (std::size_t i = 0; i < count; ++i) path += (i == 0 ? "" : "/") + names[i];
  return path;
}

std::string_view kind_of(mode_t type) {
  switch (type) {
    case AE_IFLNK: return "a symbolic link";
    case AE_IFCHR: return "a character device";
    case AE_IFBLK: return "a block device";
    case AE_IFIFO: return "a FIFO";
    case AE_IFSOCK: return "a socket";
    default: return "a special file";
  }
}

// A directory of the call's own inside the target, removed with what is left in it.
class PrivateDir {
 public:
  explicit PrivateDir(int target_fd) : target_fd_(target_fd) {
    std::random_device random;
    for (int attempt = 0; attempt < 64; ++attempt) {
      char name[32];
      std::snprintf(name, sizeof name, ".unpack-%08x%08x", random(), random());
      if (mkdirat(target_fd_, name, 0700) == 0) {
        name_ = name;
        break;
      }
      if (errno != EEXIST) stop_os("cannot create a directory to unpack into in", ".");
    }
    if (name_.empty()) stop_os("cannot create a directory to unpack into in", ".");
    fd_ = UniqueFd(openat(target_fd_, name_.c_str(), kDirFlags));
    struct stat st {};
    // A name that somebody swapped for their own directory or a link since the mkdir is not
    // the call's: nothing of the archive goes there.
    if (!fd_ || fstat(fd_.get(), &st) != 0 || st.st_uid != geteuid() || (st.st_mode & 077) != 0) {
      fd_.reset();
      name_.clear();
      errno = EEXIST;
      stop_os("cannot create a directory to unpack into in", ".");
    }
  }
  ~PrivateDir() {
    if (!fd_) return;
    RemoveContents(fd_.get());
    fd_.reset();
    unlinkat(target_fd_, name_.c_str(), AT_REMOVEDIR);
  }
  PrivateDir(const PrivateDir&) = delete;
  PrivateDir& operator=(const PrivateDir&) = delete;
  int fd() const { return fd_.get(); }

 private:
  int target_fd_;
  std::string name_;
  UniqueFd fd_;
};

// The directory that holds names[0..count) below `top`, made where missing (0700).
UniqueFd make_parents(int top, const std::vector<std::string>& names, std::size_t count) {
  UniqueFd at(fcntl(top, F_DUPFD_CLOEXEC, 0));
  if (!at) stop_os("cannot open", ".");
  for (std::size_t i = 0; i < count; ++i) {
    if (mkdirat(at.get(), names[i].c_str(), 0700) != 0 && errno != EEXIST) {
      stop_os("cannot create", joined(names, i + 1));
    }
    at = UniqueFd(openat(at.get(), names[i].c_str(), kDirFlags));
    if (!at) {
      if (errno == ENOTDIR) {
        stop(UnpackError::kArchive, joined(names, i + 1),
             quoted(joined(names, i + 1)) + " is in the archive as a file and as a directory");
      }
      stop_os("cannot open", joined(names, i + 1));
    }
  }
  return at;
}

void write_block(int fd, const char* data, std::size_t size, off_t offset, const std::string& name) {
  while (size > 0) {
    const ssize_t n = pwrite(fd, data, size, offset);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) stop_os("cannot write", name);
    data += n;
    size -= static_cast<std::size_t>(n);
    offset += n;
  }
}

// Writes the member's data into a new file below the private directory, never past the
// size its header declared.
void write_file(archive* in, archive_entry* entry, int private_fd, const std::vector<std::string>& names,
                std::uint64_t declared, std::uint64_t min_free) {
  const std::string name = joined(names, names.size());
  const UniqueFd parent = make_parents(private_fd, names, names.size() - 1);
  // A small archive may declare members of gigabytes: one that would not leave the free
  // space asked for is not begun, rather than filling the file system first.
  struct statvfs fs {};
  if (fstatvfs(parent.get(), &fs) != 0) stop_os("cannot look at the file system of", name);
  const std::uint64_t free_bytes = static_cast<std::uint64_t>(fs.f_bavail) * fs.f_frsize;
  if (free_bytes < min_free || declared > free_bytes - min_free) {
    stop(UnpackError::kNoRoom, name,
         quoted(name) + " needs " + std::to_string(declared) + " bytes, and the file system has " +
             std::to_string(free_bytes) + " bytes free, of which " + std::to_string(min_free) + " must stay free");
  }
  const char* leaf = names.back().c_str();
  struct stat st {};
  if (fstatat(parent.get(), leaf, &st, AT_SYMLINK_NOFOLLOW) == 0) {
    // A name the archive holds twice: the later member counts, as when tar unpacks it.
    if (!S_ISREG(st.st_mode)) {
      stop(UnpackError::kArchive, name, quoted(name) + " is in the archive as a file and as a directory");
    }
    if (unlinkat(parent.get(), leaf, 0) != 0) stop_os("cannot replace", name);
  }
  const mode_t mode = (archive_entry_perm(entry) & 0600) | 0400;
  UniqueFd file(openat(parent.get(), leaf, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode));
  if (!file) stop_os("cannot create", name);
  std::uint64_t end = 0;
  for (;;) {
    const void* block = nullptr;
    size_t size = 0;
    la_int64_t offset = 0;
    const int r = archive_read_data_block(in, &block, &size, &offset);
    if (r == ARCHIVE_EOF) break;
    if (r < ARCHIVE_WARN) stop(UnpackError::kArchive, name, archive_text(in, "damaged archive"));
    const auto start = static_cast<std::uint64_t>(offset);
    if (offset < 0 || start > declared || size > declared - start) {
      stop(UnpackError::kSize, name, quoted(name) + " holds more than the size its header declares");
    }
    write_block(file.get(), static_cast<const char*>(block), size, static_cast<off_t>(offset), name);
    end = std::max<std::uint64_t>(end, start + size);
  }
  // A sparse member may end in a hole.
  if (end < declared && ftruncate(file.get(), static_cast<off_t>(declared)) != 0) stop_os("cannot write", name);
  if (!file.reset()) stop_os("cannot write", name);
}

std::vector<std::string> entries_of(int dir_fd, const std::string& shown) {
  std::optional<std::vector<std::string>> names = ListNames(dir_fd);
  if (!names) stop_os("cannot list", shown);
  return std::move(*names);
}

// Puts one unpacked name (and what lies below it) in place of, or into, what the target has
// there. A dry run (act false) only finds what is in the way.
void place(int src_parent, int dst_parent, const std::string& leaf, const std::string& shown, bool act) {
  struct stat src {}, dst {};
  if (fstatat(src_parent, leaf.c_str(), &src, AT_SYMLINK_NOFOLLOW) != 0) stop_os("cannot find", shown);
  if (fstatat(dst_parent, leaf.c_str(), &dst, AT_SYMLINK_NOFOLLOW) != 0) {
    if (errno != ENOENT) stop_os("cannot look at", shown);
    if (act && renameat(src_parent, leaf.c_str(), dst_parent, leaf.c_str()) != 0) stop_os("cannot move", shown);
    return;
  }
  if (S_ISLNK(dst.st_mode)) stop_in_the_way_by_link(shown);
  if (S_ISREG(src.st_mode) && S_ISREG(dst.st_mode)) {
    if (act && renameat(src_parent, leaf.c_str(), dst_parent, leaf.c_str()) != 0) stop_os("cannot replace", shown);
    return;
  }
  if (S_ISDIR(src.st_mode) && S_ISDIR(dst.st_mode)) {
    const UniqueFd from(openat(src_parent, leaf.c_str(), kDirFlags));
    if (!from) stop_os("cannot open", shown);
    const UniqueFd into(openat(dst_parent, leaf.c_str(), kDirFlags));
    if (!into) {
      if (errno == ELOOP || errno == ENOTDIR) {
        stop(UnpackError::kInTheWay, shown, quoted(shown) + " was replaced while it was looked at");
      }
      stop_os("cannot open", shown);
    }
    require_own_directory(into.get(), shown);
    for (const std::string& name : entries_of(from.get(), shown)) {
      place(from.get(), into.get(), name, shown + "/" + name, act);
    }
    return;
  }
  if (S_ISDIR(dst.st_mode)) {
    stop(UnpackError::kInTheWay, shown, quoted(shown) + " already exists as a directory, where the archive has a file");
  }
  if (S_ISREG(dst.st_mode)) {
    stop(UnpackError::kInTheWay, shown, quoted(shown) + " already exists as a file, where the archive has a directory");
  }
  stop(UnpackError::kInTheWay, shown,
       quoted(shown) + " already exists as a device node, FIFO or socket, which is not replaced");
}

// Moves one name asked for from the private directory into the target, its missing parent
// directories made there (0700).
void move_name(int private_fd, int target_fd, const std::vector<std::string>& names, bool act) {
  const std::string shown = joined(names, names.size());
  const UniqueFd src = OpenDirBelow(private_fd, joined(names, names.size() - 1));
  if (!src) stop_os("cannot open", shown);
  UniqueFd dst(fcntl(target_fd, F_DUPFD_CLOEXEC, 0));
  if (!dst) stop_os("cannot open", ".");
  for (std::size_t i = 0; i + 1 < names.size(); ++i) {
    const std::string parent = joined(names, i + 1);
    struct stat st {};
    if (fstatat(dst.get(), names[i].c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
      if (errno != ENOENT) stop_os("cannot look at", parent);
      if (!act) return;  // nothing there yet, so nothing below it is in the way
      if (mkdirat(dst.get(), names[i].c_str(), 0700) != 0 && errno != EEXIST) stop_os("cannot create", parent);
    } else if (S_ISLNK(st.st_mode)) {
      stop_in_the_way_by_link(parent);
    } else if (!S_ISDIR(st.st_mode)) {
      stop(UnpackError::kInTheWay, parent,
           quoted(parent) + " already exists as a file, where the archive has a directory");
    }
    dst = UniqueFd(openat(dst.get(), names[i].c_str(), kDirFlags));
    if (!dst) stop_os("cannot open", parent);
    require_own_directory(dst.get(), parent);
  }
  place(src.get(), dst.get(), names.back(), shown, act);
}

// What the private directory holds at a name; none when nothing.
std::optional<mode_t> unpacked_type(int private_fd, const std::vector<std::string>& names) {
  const UniqueFd parent = OpenDirBelow(private_fd, joined(names, names.size() - 1));
  struct stat st {};
  if (!parent || fstatat(parent.get(), names.back().c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return std::nullopt;
  return st.st_mode & S_IFMT;
}

Reader read_archive(int fd, const std::string& path) {
  if (lseek(fd, 0, SEEK_SET) != 0) stop(UnpackError::kArchive, path, std::strerror(errno));
  Reader reader(archive_read_new());
  if (!reader) stop(UnpackError::kSystem, path, "out of memory");
  archive* a = reader.get();
  archive_read_support_format_tar(a);
  archive_read_support_filter_gzip(a);
  archive_read_support_filter_bzip2(a);
  archive_read_support_filter_xz(a);
  if (archive_read_open_fd(a, fd, kReadBlock) != ARCHIVE_OK) {
    stop(UnpackError::kArchive, path, archive_text(a, "not a tar archive"));
  }
  return reader;
}

std::vector<std::string> checked_names(const std::string& name) {
  std::optional<std::vector<std::string>> names = names_of(name);
  if (!names) stop(UnpackError::kSystem, name, quoted(name) + " is no name below the target directory");
  return std::move(*names);
}

// Unpacks the names asked for into the private directory.
void stage(const UnpackRequest& request, int private_fd) {
  std::vector<std::vector<std::string>> wanted;
  for (const std::string& name : request.names) wanted.push_back(checked_names(name));
  // Each path of the layout by its normal form, with whether it is a directory.
  std::map<std::string, bool> layout;
  for (const LayoutPath& path : request.layout) {
    const std::vector<std::string> names = checked_names(path.name);
    layout[joined(names, names.size())] = path.directory;
  }
  // The archive is read through one descriptor from start to end: what is judged is what
  // is written. A FIFO or device given as the archive is not read.
  UniqueFd opened;
  int archive_fd = request.archive_fd;
  if (archive_fd < 0) {
    opened = open_archive(request.archive);
    if (!opened) {
      stop(UnpackError::kArchive, request.archive,
           errno == EINVAL || errno == EISDIR ? "not a regular file" : std::strerror(errno));
    }
    archive_fd = opened.get();
  }
  struct stat st {};
  if (fstat(archive_fd, &st) != 0) stop(UnpackError::kArchive, request.archive, std::strerror(errno));
  if (!S_ISREG(st.st_mode)) stop(UnpackError::kArchive, request.archive, "not a regular file");
  const Reader reader = read_archive(archive_fd, request.archive);
  archive* in = reader.get();

  std::uint64_t total = 0;
  for (;;) {
    archive_entry* entry = nullptr;
    const int r = archive_read_next_header(in, &entry);
    if (r == ARCHIVE_EOF) break;
    if (r < ARCHIVE_WARN) stop(UnpackError::kArchive, request.archive, archive_text(in, "damaged archive"));
    const char* raw = archive_entry_pathname(entry);
    // Every member's data is read, if only to pass over it: what the headers declare bounds
    // the work before any of it is done. A link's data counts as a file's.
    const std::uint64_t size =
        archive_entry_size_is_set(entry) ? static_cast<std::uint64_t>(std::max<la_int64_t>(0, archive_entry_size(entry)))
                                         : 0;
    total += size;
    if (total > request.max_total_size) {
      stop(UnpackError::kSize, raw != nullptr ? raw : "",
           "the archive's members are larger than " + std::to_string(request.max_total_size) + " bytes in all");
    }
    const std::optional<std::vector<std::string>> names = names_of(raw != nullptr ? raw : "");
    if (!names) continue;
    const bool asked = std::any_of(wanted.begin(), wanted.end(), [&](const std::vector<std::string>& w) {
      return names->size() >= w.size() && std::equal(w.begin(), w.end(), names->begin());
    });
    if (!asked) continue;  // not a name of the result: passed over unread
    const std::string name = joined(*names, names->size());
    const auto listed = layout.find(name);
    if (!layout.empty() && listed == layout.end()) continue;  // no path of the layout: passed over unread
    // Every level is a directory descriptor while the tree is moved or removed.
    if (names->size() > kMaxUnpackDepth) {
      stop(UnpackError::kArchive, name,
           quoted(name) + " lies more than " + std::to_string(kMaxUnpackDepth) + " names deep, which is not unpacked");
    }
    const mode_t type = archive_entry_filetype(entry);
    if (archive_entry_hardlink(entry) != nullptr) {
      stop(UnpackError::kType, name, quoted(name) + " is a hard link, which is not unpacked");
    }
    if (type != AE_IFDIR && type != AE_IFREG) {
      stop(UnpackError::kType, name, quoted(name) + " is " + std::string(kind_of(type)) + ", which is not unpacked");
    }
    if (listed != layout.end() && listed->second != (type == AE_IFDIR)) {
      stop(UnpackError::kType, name,
           quoted(name) + (listed->second ? " is a file, which is not unpacked as a directory"
                                          : " is a directory, which is not unpacked as a file"));
    }
    if (type == AE_IFDIR) {
      make_parents(private_fd, *names, names->size());
      continue;
    }
    if (const auto limit = request.limits.find(name); limit != request.limits.end() && size > limit->second) {
      stop(UnpackError::kSize, name, quoted(name) + " is larger than " + std::to_string(limit->second) + " bytes");
    }
    write_file(in, entry, private_fd, *names, size, request.min_free_space);
  }

  for (const auto& names : wanted) {
    const std::string name = joined(names, names.size());
    const std::optional<mode_t> type = unpacked_type(private_fd, names);
    // A name with a size limit is a file's.
    if (type && *type != S_IFREG && request.limits.contains(name)) {
      stop(UnpackError::kType, name, quoted(name) + " is a directory, which is not unpacked as a file");
    }
    if (!type && request.require_all) stop(UnpackError::kMissing, name, quoted(name) + " is not in the archive");
  }
}

// Moves the names that the private directory holds into the target.
void move_names(int private_fd, int target_fd, const std::vector<std::string>& asked, bool act) {
  std::vector<std::vector<std::string>> found;
  for (const std::string& name : asked) {
    std::vector<std::string> names = checked_names(name);
    if (unpacked_type(private_fd, names)) found.push_back(std::move(names));
  }
  // Everything in the way refuses the call before anything is moved.
  for (const auto& names : found) move_name(private_fd, target_fd, names, false);
  if (!act) return;
  for (const auto& names : found) move_name(private_fd, target_fd, names, true);
}

template <typename Step>
UnpackResult outcome(Step step) {
  try {
    step();
    return {};
  } catch (const Stop& stopped) {
    return stopped.result;
  } catch (const std::exception& failure) {
    return {UnpackError::kSystem, "", failure.what()};
  }
}

}  // namespace

struct Staging::State {
  UniqueFd target;
  std::unique_ptr<PrivateDir> dir;
  UnpackResult made;
};

Staging::Staging(const std::string& target_dir) : state_(std::make_unique<State>()) {
  state_->made = outcome([&] {
    state_->target = UniqueFd(open(target_dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!state_->target) stop_os("cannot open", target_dir);
    state_->dir = std::make_unique<PrivateDir>(state_->target.get());
  });
}

Staging::~Staging() = default;

int Staging::fd() const { return state_->dir ? state_->dir->fd() : -1; }

std::string Staging::path_of(const std::string& name) const {
  const std::string dir = "/proc/self/fd/" + std::to_string(fd());
  return name.empty() ? dir : dir + "/" + name;
}

UnpackResult Staging::unpack(const UnpackRequest& request) {
  if (!state_->made) return state_->made;
  return outcome([&] { stage(request, fd()); });
}

UnpackResult Staging::move(const std::vector<std::string>& names) {
  if (!state_->made) return state_->made;
  return outcome([&] { move_names(fd(), state_->target.get(), names, true); });
}

UnpackResult Staging::check_move(const std::vector<std::string>& names) {
  if (!state_->made) return state_->made;
  return outcome([&] { move_names(fd(), state_->target.get(), names, false); });
}

UniqueFd open_archive(const std::string& path) {
  const std::optional<std::string> real = CanonicalPath(path);
  if (!real) return UniqueFd();
  return OpenRegularFile(*real, O_RDONLY | O_NOCTTY);
}

UnpackResult unpack_into(const UnpackRequest& request, const std::string& target_dir) {
  Staging staging(target_dir);
  UnpackResult result = staging.unpack(request);
  if (result) result = staging.move(request.names);
  return result;
}

}  // namespace travek::security
