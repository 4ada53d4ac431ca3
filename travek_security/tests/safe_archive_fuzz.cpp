// Fuzzes the safe archive checker.
//
// Input whose first byte is odd is an archive file as it stands (tar, gzip'ed tar or ZIP by
// the second bit pair). Input whose first byte is even describes tar members (names, types,
// link targets, declared sizes) that libarchive writes.
//
// Either way the members are read back with libarchive and judged independently: a member
// that is a device node, FIFO or socket, a symbolic link while links are not allowed, a
// name or hard link target whose "." and ".." take it out of the target directory (links of
// earlier members followed where they are allowed), a link target leading out, or more than
// the size limit in all, is unsafe, and the checker must never pass an archive that has
// one. Without symbolic links among the members written, its verdict must be exactly that
// of the independent judgement.
#include <archive.h>
#include <archive_entry.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "archive_writer.h"
#include "testing/fuzz.h"
#include "testing/testing.h"
#include "travek_security/safe_archive.h"

namespace {

namespace fs = std::filesystem;
using travek::security::SafeArchiveChecker;
namespace writer = travek::security::testing;

constexpr std::uint64_t kMaxTotal = 4096;

using travek::testing::FuzzFail;

struct ReadMember {
  std::string name;
  mode_t type = 0;
  std::optional<std::string> hardlink;
  std::optional<std::string> symlink;
  std::int64_t size = 0;
};

// The members as libarchive reads them back, or none when the archive does not read
// through to its end.
std::optional<std::vector<ReadMember>> ReadBack(const std::string& path, bool zip) {
  std::unique_ptr<archive, int (*)(archive*)> reader(archive_read_new(), archive_read_free);
  archive* a = reader.get();
  if (zip) {
    archive_read_support_format_zip_seekable(a);
  } else {
    archive_read_support_format_tar(a);
    archive_read_support_filter_gzip(a);
  }
  if (archive_read_open_filename(a, path.c_str(), 65536) != ARCHIVE_OK) return std::nullopt;
  std::vector<ReadMember> members;
  for (archive_entry* entry = nullptr;;) {
    const int r = archive_read_next_header(a, &entry);
    if (r == ARCHIVE_EOF) return members;
    if (r != ARCHIVE_OK && r != ARCHIVE_WARN) return std::nullopt;
    ReadMember m;
    if (const char* name = archive_entry_pathname(entry)) m.name = name;
    m.type = archive_entry_filetype(entry);
    if (const char* link = archive_entry_hardlink(entry)) m.hardlink = link;
    if (const char* link = archive_entry_symlink(entry); link != nullptr && !m.hardlink) m.symlink = link;
    m.size = archive_entry_size(entry);
    const void* block = nullptr;
    size_t size = 0;
    la_int64_t offset = 0;
    int d = ARCHIVE_OK;
    while ((d = archive_read_data_block(a, &block, &size, &offset)) == ARCHIVE_OK) {
    }
    if (d != ARCHIVE_EOF) return std::nullopt;
    members.push_back(std::move(m));
  }
}

// An absolute path split into its names, "." dropped and ".." taking one off (never above
// "/").
std::vector<std::string> Lexical(const std::vector<std::string>& start, const std::string& path) {
  std::vector<std::string> names = path.starts_with('/') ? std::vector<std::string>() : start;
  std::size_t at = 0;
  while (at <= path.size()) {
    const std::size_t slash = std::min(path.find('/', at), path.size());
    const std::string name = path.substr(at, slash - at);
    if (name == "..") {
      if (!names.empty()) names.pop_back();
    } else if (!name.empty() && name != ".") {
      names.push_back(name);
    }
    at = slash + 1;
  }
  return names;
}

// How an extraction into the root would lay the members out, with the links it made.
class Judge {
 public:
  explicit Judge(const std::string& root) : root_(Lexical({}, root)) {}

  bool inside(const std::vector<std::string>& names) const {
    return names.size() >= root_.size() && std::equal(root_.begin(), root_.end(), names.begin());
  }

  // Where the path lands, the links made so far followed in its directories; none for a
  // chain of links too long to follow.
  std::optional<std::vector<std::string>> landing(const std::string& path, bool follow) const {
    if (!follow || links_.empty()) return Lexical(root_, path);
    // Walk the names one by one, as the kernel would once the links exist.
    std::vector<std::string> at = path.starts_with('/') ? std::vector<std::string>() : root_;
    std::vector<std::string> parts;
    for (std::size_t from = 0; from <= path.size();) {
      const std::size_t slash = std::min(path.find('/', from), path.size());
      parts.push_back(path.substr(from, slash - from));
      from = slash + 1;
    }
    int hops = 0;
    for (std::size_t i = 0; i < parts.size(); ++i) {
      const std::string& part = parts[i];
      if (part.empty() || part == ".") continue;
      if (part == "..") {
        if (!at.empty()) at.pop_back();
        continue;
      }
      at.push_back(part);
      if (i + 1 == parts.size()) break;  // the member itself replaces whatever stood there
      for (auto link = links_.find(at); link != links_.end(); link = links_.find(at)) {
        if (++hops > 40) return std::nullopt;
        at.pop_back();
        at = Lexical(at, link->second);
      }
    }
    return at;
  }

  void add_link(const std::vector<std::string>& where, const std::string& target) { links_[where] = target; }

 private:
  std::vector<std::string> root_;
  std::map<std::vector<std::string>, std::string> links_;
};

// The independent judgement: true when the members may be unpacked.
bool EndsInDots(std::string_view name) {
  while (name.ends_with('/')) name.remove_suffix(1);
  const std::string_view last = name.substr(name.rfind('/') + 1);
  return last.empty() || last == "." || last == "..";
}

void Show(const std::vector<ReadMember>& members) {
  std::fprintf(stderr, "%zu members read back\n", members.size());
  for (const ReadMember& m : members) {
    std::fprintf(stderr, "member '%s' type %o hard link '%s' symbolic link '%s' size %lld\n", m.name.c_str(),
                 static_cast<unsigned>(m.type), m.hardlink.value_or("-").c_str(), m.symlink.value_or("-").c_str(),
                 static_cast<long long>(m.size));
  }
}

bool Safe(const std::vector<ReadMember>& members, const std::string& root, bool zip, bool allow_links) {
  if (members.empty() && !zip) return false;  // an empty tar is refused as broken
  Judge judge(root);
  std::uint64_t total = 0;
  for (const ReadMember& m : members) {
    if (m.name.empty()) return false;
    if (!m.hardlink) {
      if (m.type == AE_IFCHR || m.type == AE_IFBLK || m.type == AE_IFIFO || m.type == AE_IFSOCK) return false;
      if (m.symlink && !allow_links) return false;
    }
    // Every member's data is read, a link's too: all of it counts.
    total += static_cast<std::uint64_t>(std::max<std::int64_t>(0, m.size));
    if (total > kMaxTotal) return false;
    const auto lands = judge.landing(m.name, allow_links);
    if (lands && !judge.inside(*lands)) return false;
    if (m.hardlink) {
      if (m.hardlink->empty()) return false;
      const auto target = judge.landing(*m.hardlink, allow_links);
      if (target && !judge.inside(*target)) return false;
    }
    if (m.symlink && m.symlink->empty()) return false;
    // A link whose name ends in "." or ".." cannot be made: no directory entry has that name.
    if (m.symlink && lands && !EndsInDots(m.name)) {
      // The target from the link's own directory, earlier links followed on its way.
      std::string from = "/";
      for (std::size_t i = 0; i + 1 < lands->size(); ++i) from += (*lands)[i] + "/";
      const auto target = judge.landing(m.symlink->starts_with('/') ? *m.symlink : from + *m.symlink, true);
      if (target && !judge.inside(*target)) return false;
      judge.add_link(*lands, *m.symlink);
    }
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const travek::testing::TempDir dir("safe-archive-fuzz", travek::testing::ScratchBase());
  static const std::string extract = (dir / "target").string();
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  if (bytes.empty()) return 0;
  const std::uint8_t mode = static_cast<std::uint8_t>(bytes[0]);
  const SafeArchiveChecker checker(kMaxTotal, 0);

  if (mode & 1) {
    static constexpr const char* kSuffixes[] = {".tar", ".tar.gz", ".zip", ".tgz"};
    const std::string suffix = kSuffixes[(mode >> 1) % 4];
    const fs::path file = dir / ("in" + suffix);
    travek::testing::WriteFile(file, std::string(bytes.substr(1)));
    const auto [passed, message] = checker.pre_check(file.string(), extract, false, true);
    if (!passed) return 0;
    const bool zip = suffix == ".zip";
    const auto members = ReadBack(file.string(), zip);
    if (!members) FuzzFail("an archive that does not read through passed");
    if (!Safe(*members, fs::canonical(extract).string(), zip, false)) {
      Show(*members);
      FuzzFail("an unsafe archive passed");
    }
    return 0;
  }

  const bool allow_links = mode & 2;
  writer::Decoder in(bytes.substr(1), {"a", "b", "..", ".", "", "c d", "\xc3\xa9", "...", "a..b", "x"}, 4);
  std::vector<writer::Member> written;
  bool any_symlink = false;
  for (int n = 1 + in.byte() % 6; n > 0; --n) {
    writer::Member m;
    m.name = in.path();
    switch (in.byte() % 8) {
      case 0: case 1: m.type = AE_IFREG; m.size = in.byte() * 32; break;
      case 2: m.type = AE_IFDIR; break;
      case 3: m.type = AE_IFLNK; m.link = in.path(); any_symlink = true; break;
      case 4: m.type = AE_IFREG; m.hardlink = true; m.link = in.path(); break;
      case 5: m.type = AE_IFCHR; break;
      case 6: m.type = AE_IFBLK; break;
      case 7: m.type = AE_IFIFO; break;
    }
    written.push_back(std::move(m));
  }
  const fs::path file = dir / "members.tar";
  try {
    writer::WriteArchive(file, writer::Kind::Tar, written);
  } catch (const std::runtime_error&) {
    return 0;  // libarchive writes no such member
  }
  const auto [passed, message] = checker.pre_check(file.string(), extract, allow_links);
  const auto members = ReadBack(file.string(), false);
  if (!members) FuzzFail("libarchive cannot read back what it wrote");
  const bool safe = Safe(*members, fs::canonical(extract).string(), false, allow_links);
  if (passed && !safe) {
    Show(*members);
    FuzzFail("an unsafe archive passed");
  }
  if (!any_symlink && passed != safe) {
    Show(*members);
    std::fprintf(stderr, "checker: %s\n", message.c_str());
    FuzzFail("the checker refused an archive the independent judgement finds safe");
  }
  return 0;
}
