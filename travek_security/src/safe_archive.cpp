#include "travek_security/safe_archive.h"

#include <archive.h>
#include <archive_entry.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

#include "collector_common/install_paths.h"
#include "common/path_safety.h"
#include "common/terminal_text.h"
#include "travek_security/safe_path.h"
#include "travek_security/safe_unpack.h"

namespace travek::security {
namespace {

constexpr double kMiB = 1024.0 * 1024.0;
constexpr double kGiB = 1024.0 * 1024.0 * 1024.0;
constexpr std::size_t kReadBlock = 64 * 1024;
// libarchive's error number for data that is no archive of the enabled formats.
constexpr int kNotTheFormat = EILSEQ;

// Either the check passes (empty) or it ends with this message.
using Refusal = std::optional<std::string>;

std::string fixed(double value, int decimals) {
  char text[64];
  std::snprintf(text, sizeof text, "%.*f", decimals, value);
  return text;
}

std::string lower(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(),
                 [](unsigned char c) { return static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c); });
  return text;
}

bool ends_with(const std::string& text, std::string_view end) {
  return text.size() >= end.size() && text.compare(text.size() - end.size(), end.size(), end) == 0;
}

// The extension of the last name: from its last dot on, when a character other than a dot
// comes before that dot.
std::string last_extension(const std::string& path) {
  const auto slash = path.rfind('/');
  const std::size_t start = slash == std::string::npos ? 0 : slash + 1;
  const auto dot = path.rfind('.');
  if (dot == std::string::npos || dot <= start) return "";
  for (std::size_t i = start; i < dot; ++i) {
    if (path[i] != '.') return path.substr(dot);
  }
  return "";
}

enum class Check { Zip, Tar, Pass };

std::optional<Check> supported_check(const std::string& suffix) {
  if (suffix == ".zip") return Check::Zip;
  if (suffix == ".tar" || suffix == ".tar.gz" || suffix == ".tar.bz2" || suffix == ".tar.xz") return Check::Tar;
  return std::nullopt;
}

Check other_check(const std::string& suffix) {
  if (suffix == ".jar" || suffix == ".war" || suffix == ".ear") return Check::Zip;
  // Tarballs by their short names are tar archives and get the tar check.
  if (suffix == ".tgz" || suffix == ".tbz" || suffix == ".tbz2" || suffix == ".txz" || suffix == ".tar.bz") {
    return Check::Tar;
  }
  return Check::Pass;
}

std::string os_error_text(int error, const std::string& path) { return std::strerror(error) + (": '" + path + "'"); }

// Creates the directory and its missing parents, each owner-only; the error text on failure.
std::optional<std::string> make_dirs(const std::string& dir) {
  const std::string absolute = dir.empty() || dir.front() != '/' ? cli::path_join(SafePath::realpath("."), dir) : dir;
  std::vector<std::string> missing;
  for (std::string at = absolute;;) {
    while (at.size() > 1 && at.back() == '/') at.pop_back();
    struct stat st {};
    if (stat(at.c_str(), &st) == 0) {
      if (!S_ISDIR(st.st_mode)) return os_error_text(ENOTDIR, at);
      break;
    }
    if (errno != ENOENT) return os_error_text(errno, at);
    missing.push_back(at);
    const auto slash = at.rfind('/');
    if (slash == std::string::npos || slash == 0) break;
    at = at.substr(0, slash);
  }
  for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
    if (!CreateOwnerOnlyDir(*it)) return os_error_text(errno, *it);
  }
  return std::nullopt;
}

struct ArchiveReadFree {
  void operator()(archive* a) const noexcept { archive_read_free(a); }
};
using ArchiveReader = std::unique_ptr<archive, ArchiveReadFree>;

std::string error_text(archive* a) {
  const char* text = archive_error_string(a);
  // libarchive's words may quote a member's name.
  return TerminalEscaped(text != nullptr ? text : "unknown archive error");
}

std::string_view kind_of_special(mode_t type) {
  switch (type) {
    case AE_IFCHR: return "a character device";
    case AE_IFBLK: return "a block device";
    case AE_IFIFO: return "a FIFO";
    case AE_IFSOCK: return "a socket";
    default: return {};
  }
}

// The checks every member of either format gets, with the archive's running state.
class MemberChecks {
 public:
  MemberChecks(const std::string& extract_dir, const std::string& root, std::uint64_t max_total_size)
      : extract_dir_(extract_dir), root_(root), max_total_size_(max_total_size) {}

  Refusal add_size(std::uint64_t size) {
    total_ += size;
    if (total_ <= max_total_size_) return std::nullopt;
    return "总解压大小超限：累计 " + fixed(static_cast<double>(total_) / kGiB, 2) + "GB，超过上限 " +
           fixed(static_cast<double>(max_total_size_) / kGiB, 1) + "GB";
  }

  // A member name (or a hard link's target, named relative to the archive root).
  Refusal check_path(const std::string& name) const {
    if (Refusal through = check_through_links(name, name)) return through;
    return check_landing(name, SafePath::realpath(cli::path_join(extract_dir_, name)));
  }

  // A symbolic link member's target, which the link's own directory resolves.
  Refusal check_link_target(const std::string& member, const std::string& target) const {
    const std::string from_root = target.front() == '/' ? target : cli::path_join(parent(member), target);
    if (Refusal through = check_through_links(target, from_root)) return through;
    return check_landing(target, SafePath::realpath(cli::path_join(extract_dir_, from_root)));
  }

  void add_link(const std::string& member, const std::string& target) {
    links_[lexical_key(member)] = target;
    link_members_.emplace_back(member, target);
  }

  // A link's target is read when the link is used, after the whole archive is unpacked:
  // a link member that comes later ("a -> b/../x", then "b -> .") changes where an earlier
  // target leads. Every target is tested again with all the links of the archive.
  Refusal recheck_link_targets() const {
    for (const auto& [member, target] : link_members_) {
      if (Refusal out = check_link_target(member, target)) return out;
    }
    return std::nullopt;
  }

 private:
  // The directory a member stands in: a name may end in "/" ("l/" is the link l), which
  // belongs to the name, not to a directory.
  static std::string parent(const std::string& name) {
    std::string_view trimmed = name;
    while (trimmed.size() > 1 && trimmed.back() == '/') trimmed.remove_suffix(1);
    const auto slash = trimmed.rfind('/');
    return slash == std::string_view::npos ? "" : std::string(trimmed.substr(0, slash));
  }

  // The names of a path relative to the archive root, "." dropped, ".." kept.
  static std::vector<std::string> names_of(const std::string& path) {
    std::vector<std::string> names;
    std::size_t at = 0;
    while (at <= path.size()) {
      const auto slash = path.find('/', at);
      const std::string name = path.substr(at, slash == std::string::npos ? std::string::npos : slash - at);
      if (!name.empty() && name != ".") names.push_back(name);
      if (slash == std::string::npos) break;
      at = slash + 1;
    }
    return names;
  }

  static std::string lexical_key(const std::string& path) {
    std::vector<std::string> stack;
    for (const auto& name : names_of(path)) {
      if (name == "..") {
        if (!stack.empty()) stack.pop_back();
      } else {
        stack.push_back(name);
      }
    }
    std::string key;
    for (const auto& name : stack) key += (key.empty() ? "" : "/") + name;
    return key;
  }

  // A path that reaches an earlier link member on its way (or names it) would be unpacked
  // wherever that link points, which no test of the disk can see before it exists.
  Refusal check_through_links(const std::string& shown, const std::string& path) const {
    if (links_.empty()) return std::nullopt;
    std::string from_root = path;
    if (!path.empty() && path.front() == '/') {
      // An absolute path meets the links only inside the target; elsewhere the landing
      // test refuses it.
      if (path.compare(0, root_.size() + 1, root_ + "/") != 0) return std::nullopt;
      from_root = path.substr(root_.size() + 1);
    }
    const std::vector<std::string> names = names_of(from_root);
    std::vector<std::string> stack;
    for (std::size_t i = 0; i < names.size(); ++i) {
      if (names[i] == "..") {
        if (!stack.empty()) stack.pop_back();
        continue;
      }
      stack.push_back(names[i]);
      std::string key;
      for (const auto& name : stack) key += (key.empty() ? "" : "/") + name;
      const auto link = links_.find(key);
      if (link == links_.end()) continue;
      std::string landing = cli::path_join(cli::path_join(extract_dir_, parent(key)), link->second);
      for (std::size_t k = i + 1; k < names.size(); ++k) landing = cli::path_join(landing, names[k]);
      return outside(shown, SafePath::realpath(landing));
    }
    return std::nullopt;
  }

  Refusal check_landing(const std::string& shown, const std::string& normalised) const {
    if (normalised == root_ || root_ == "/" || normalised.compare(0, root_.size() + 1, root_ + "/") == 0) {
      return std::nullopt;
    }
    return outside(shown, normalised);
  }

  std::string outside(const std::string& shown, const std::string& normalised) const {
    return "跨路径攻击风险：文件 '" + TerminalEscaped(shown) + "' 试图跳出根目录，规范化路径为 '" +
           TerminalEscaped(normalised) + "'，根目录为 '" + TerminalEscaped(root_) + "'";
  }

  const std::string& extract_dir_;
  const std::string& root_;
  std::uint64_t max_total_size_;
  std::uint64_t total_ = 0;
  std::map<std::string, std::string> links_;  // link member (lexical, from the root) -> target
  std::vector<std::pair<std::string, std::string>> link_members_;  // (member, target), in order
};

struct Format {
  bool zip;
  const char* not_format;  // the archive is not of the format
  const char* link;        // a link member without permission
  const char* failure;     // prefix of every other failure
};

constexpr Format kZip{true, "不是合法的ZIP压缩包", "不允许包含软链文件", "ZIP包检测失败："};
constexpr Format kTar{false, "不是合法的TAR压缩包", "不允许解压软链接", "TAR包检测失败："};

// Opens the archive for one format, from its start: ZIP with no filter; TAR plain or
// through gzip, bzip2 or xz. Nothing else is read.
ArchiveReader open_reader(const Format& format, int fd, std::string* refusal) {
  if (lseek(fd, 0, SEEK_SET) != 0) {
    *refusal = std::string(format.failure) + std::strerror(errno);
    return nullptr;
  }
  ArchiveReader reader(archive_read_new());
  if (!reader) {
    *refusal = std::string(format.failure) + "out of memory";
    return nullptr;
  }
  archive* a = reader.get();
  if (format.zip) {
    archive_read_support_format_zip_seekable(a);
  } else {
    archive_read_support_format_tar(a);
    archive_read_support_filter_gzip(a);
    archive_read_support_filter_bzip2(a);
    archive_read_support_filter_xz(a);
  }
  if (archive_read_open_fd(a, fd, kReadBlock) != ARCHIVE_OK) {
    *refusal = archive_errno(a) == kNotTheFormat ? std::string(format.not_format)
                                                             : std::string(format.failure) + error_text(a);
    return nullptr;
  }
  return reader;
}

// Reads every ZIP member's data block by block, so that its checksum is tested without
// holding a member whole.
bool zip_checksums_good(archive* a) {
  archive_entry* entry = nullptr;
  for (;;) {
    const int r = archive_read_next_header(a, &entry);
    if (r == ARCHIVE_EOF) return true;
    if (r != ARCHIVE_OK) return false;
    const void* block = nullptr;
    size_t size = 0;
    la_int64_t offset = 0;
    int d = ARCHIVE_OK;
    while ((d = archive_read_data_block(a, &block, &size, &offset)) == ARCHIVE_OK) {
    }
    if (d != ARCHIVE_EOF) return false;
  }
}

Refusal check_members(const Format& format, int fd, const std::string& extract_dir, const std::string& root,
                      std::uint64_t max_total_size, bool allow_softlink) {
  std::string refusal;
  if (format.zip) {
    ArchiveReader first = open_reader(format, fd, &refusal);
    if (!first) return refusal;
    if (!zip_checksums_good(first.get())) return "ZIP包损坏或包含无效文件";
  }
  ArchiveReader reader = open_reader(format, fd, &refusal);
  if (!reader) return refusal;
  archive* a = reader.get();
  MemberChecks checks(extract_dir, root, max_total_size);
  archive_entry* entry = nullptr;
  for (bool first = true;; first = false) {
    const int r = archive_read_next_header(a, &entry);
    if (r == ARCHIVE_EOF) {
      if (first && !format.zip) return "TAR包为空或损坏";
      return checks.recheck_link_targets();
    }
    if (r != ARCHIVE_OK && r != ARCHIVE_WARN) {
      if (first && archive_errno(a) == kNotTheFormat) return std::string(format.not_format);
      return std::string(format.failure) + error_text(a);
    }
    const char* raw_name = archive_entry_pathname(entry);
    if (raw_name == nullptr || *raw_name == '\0') return std::string(format.failure) + "a member has no readable name";
    const std::string name = raw_name;
    const mode_t type = archive_entry_filetype(entry);
    const char* hardlink = archive_entry_hardlink(entry);
    const bool symlink = hardlink == nullptr && type == AE_IFLNK;

    if (symlink && !allow_softlink) return std::string(format.link);
    // A device node or FIFO unpacked by root would give whoever made the archive a way
    // into the machine's devices or a reader that blocks.
    if (hardlink == nullptr) {
      if (const std::string_view kind = kind_of_special(type); !kind.empty()) {
        return std::string(format.failure) + "'" + TerminalEscaped(name) + "' is " + std::string(kind) +
               ", which is not unpacked";
      }
    }
    // Every member's data is read to pass over it, a link's as well: all of it counts, by
    // the size its header declares, before any of it is read.
    if (Refusal over = checks.add_size(static_cast<std::uint64_t>(std::max<la_int64_t>(0, archive_entry_size(entry))))) {
      return over;
    }
    if (Refusal out = checks.check_path(name)) return out;
    if (hardlink != nullptr) {
      if (*hardlink == '\0') return std::string(format.failure) + "'" + TerminalEscaped(name) + "' links to no name";
      if (Refusal out = checks.check_path(hardlink)) return out;
    }
    if (symlink) {
      const char* target = archive_entry_symlink(entry);
      if (target == nullptr || *target == '\0') {
        return std::string(format.failure) + "'" + TerminalEscaped(name) + "' links to no name";
      }
      if (Refusal out = checks.check_link_target(name, target)) return out;
      checks.add_link(name, target);
    }
    if (archive_read_data_skip(a) != ARCHIVE_OK) return std::string(format.failure) + error_text(a);
  }
}

}  // namespace

std::string SafeArchiveChecker::detect_suffix(const std::string& archive_path) {
  const std::string path = lower(archive_path);
  for (const char* suffix : {".tar.bz2", ".tar.gz", ".tar.xz", ".tar.bz"}) {
    if (ends_with(path, suffix)) return suffix;
  }
  static constexpr std::array<std::string_view, 16> kExtensions = {
      ".gz", ".xz", ".bz2", ".deb", ".egg", ".rpm", ".tbz", ".tgz", ".txz", ".whl", ".tbz2", ".ear", ".jar", ".tar",
      ".war", ".zip"};
  const std::string extension = last_extension(path);
  if (std::find(kExtensions.begin(), kExtensions.end(), extension) != kExtensions.end()) return extension;
  return "";
}

std::pair<UniqueFd, std::string> SafeArchiveChecker::open(const std::string& archive_path) {
  UniqueFd fd = open_archive(archive_path);
  if (fd) return {std::move(fd), ""};
  if (errno == ENOENT || errno == ENOTDIR) return {UniqueFd(), "压缩包不存在：" + TerminalEscaped(archive_path)};
  return {UniqueFd(), "不是有效文件：" + TerminalEscaped(archive_path)};
}

std::pair<bool, std::string> SafeArchiveChecker::pre_check(const std::string& archive_path,
                                                           const std::string& extract_dir, bool allow_softlink,
                                                           bool allow_other_type) const {
  const auto [fd, refusal] = open(archive_path);
  if (!fd) return {false, refusal};
  return pre_check(fd.get(), archive_path, extract_dir, allow_softlink, allow_other_type);
}

std::pair<bool, std::string> SafeArchiveChecker::pre_check(int archive_fd, const std::string& archive_path,
                                                           const std::string& extract_dir, bool allow_softlink,
                                                           bool allow_other_type) const {
  const auto refuse = [](std::string message) { return std::pair<bool, std::string>(false, std::move(message)); };
  struct stat archive_st {};
  if (fstat(archive_fd, &archive_st) != 0 || !S_ISREG(archive_st.st_mode)) {
    return refuse("不是有效文件：" + TerminalEscaped(archive_path));
  }

  std::optional<std::string> dir_error = make_dirs(extract_dir);
  std::optional<std::string> root;
  if (!dir_error) {
    root = CanonicalPath(extract_dir);
    if (!root) dir_error = os_error_text(errno, extract_dir);
  }
  if (dir_error) {
    return refuse("解压目录创建失败：" + TerminalEscaped(*dir_error) + "（目录：" + TerminalEscaped(extract_dir) + "）");
  }

  const std::string suffix = detect_suffix(archive_path);

  struct statvfs fs {};
  if (statvfs(root->c_str(), &fs) != 0) {
    return refuse("解压目录创建失败：" + TerminalEscaped(os_error_text(errno, *root)) + "（目录：" +
                  TerminalEscaped(extract_dir) + "）");
  }
  const double free_bytes = static_cast<double>(fs.f_bavail) * static_cast<double>(fs.f_frsize);
  if (free_bytes < static_cast<double>(min_free_memory_)) {
    return refuse("磁盘剩余空间不足：当前 " + fixed(free_bytes / kMiB, 1) + "MB，至少需要 " +
                  fixed(static_cast<double>(min_free_memory_) / kMiB, 1) + "MB 预留空间");
  }

  std::optional<Check> check = supported_check(suffix);
  if (!check && allow_other_type) check = other_check(suffix);
  if (!check) return refuse("不支持的压缩格式：" + (suffix.empty() ? std::string("None") : suffix));
  if (*check == Check::Pass) return {true, ""};

  const Refusal refusal =
      check_members(*check == Check::Zip ? kZip : kTar, archive_fd, extract_dir, *root, max_total_size_, allow_softlink);
  if (refusal) return refuse(*refusal);
  return {true, ""};
}

}  // namespace travek::security
