// Reads a whole (possibly compressed) tar archive with libarchive, for the tests of the
// result archive: every member's name, type, permission bits and data, in archive order.
#pragma once

#include <archive.h>
#include <archive_entry.h>
#include <sys/stat.h>

#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>
#include <tuple>
#include <vector>

namespace memwatch_test {

struct TarEntry {
  std::string name;
  mode_t type = 0;  // AE_IFREG, AE_IFDIR, ...
  mode_t perm = 0;
  std::string data;
  bool operator==(const TarEntry&) const = default;
};

inline std::vector<TarEntry> ReadTar(const std::filesystem::path& path) {
  std::unique_ptr<archive, int (*)(archive*)> reader(archive_read_new(), archive_read_free);
  archive* a = reader.get();
  archive_read_support_format_tar(a);
  archive_read_support_filter_gzip(a);
  if (archive_read_open_filename(a, path.c_str(), 65536) != ARCHIVE_OK) {
    throw std::runtime_error("cannot open " + path.string() + ": " + archive_error_string(a));
  }
  std::vector<TarEntry> entries;
  archive_entry* entry = nullptr;
  while (archive_read_next_header(a, &entry) == ARCHIVE_OK) {
    TarEntry e{archive_entry_pathname(entry), archive_entry_filetype(entry), archive_entry_perm(entry), ""};
    char block[65536];
    for (la_ssize_t n; (n = archive_read_data(a, block, sizeof block)) > 0;) e.data.append(block, static_cast<size_t>(n));
    entries.push_back(std::move(e));
  }
  return entries;
}

// The data of the member of that name; throws when the archive has none.
inline std::string MemberData(const std::vector<TarEntry>& entries, const std::string& name) {
  for (const auto& e : entries) {
    if (e.name == name) return e.data;
  }
  throw std::runtime_error("no member " + name);
}

// (name, type, permission bits) of each member, in archive order.
using Layout = std::vector<std::tuple<std::string, mode_t, mode_t>>;
inline Layout LayoutOf(const std::vector<TarEntry>& entries) {
  Layout layout;
  for (const auto& e : entries) layout.emplace_back(e.name, e.type, e.perm);
  return layout;
}

// The members of the result archive O.tar of an output path whose last name is `name`.
inline Layout ResultArchiveLayout(const std::string& name) {
  return {{name + "/", AE_IFDIR, 0700},
          {name + "/report.ini", AE_IFREG, 0400},
          {name + ".tar.gz", AE_IFREG, 0400},
          {"db.json", AE_IFREG, 0400}};
}

}  // namespace memwatch_test
