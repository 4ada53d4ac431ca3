// Writes the test archives with libarchive: tar (plain or through a filter) and ZIP; and
// reads a fuzzer's bytes as the members to write.
#pragma once

#include <archive.h>
#include <archive_entry.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace travek::security::testing {

struct Member {
  std::string name;
  mode_t type = AE_IFREG;
  std::string data;          // regular files
  std::string link;          // symbolic link target, or the hard link's target name
  bool hardlink = false;
  long long size = -1;       // declared size, -1: the data's size
};

enum class Kind { Tar, Zip };
enum class Filter { None, Gzip, Bzip2, Xz, Compress };

inline void WriteArchive(const std::filesystem::path& path, Kind kind, const std::vector<Member>& members,
                         Filter filter = Filter::None) {
  struct Free {
    void operator()(archive* a) const { archive_write_free(a); }
  };
  std::unique_ptr<archive, Free> writer(archive_write_new());
  archive* a = writer.get();
  if (kind == Kind::Tar) {
    archive_write_set_format_pax_restricted(a);
  } else {
    archive_write_set_format_zip(a);
    archive_write_set_options(a, "zip:compression=store");  // member bytes stay findable
  }
  switch (filter) {
    case Filter::None: break;
    case Filter::Gzip: archive_write_add_filter_gzip(a); break;
    case Filter::Bzip2: archive_write_add_filter_bzip2(a); break;
    case Filter::Xz: archive_write_add_filter_xz(a); break;
    case Filter::Compress: archive_write_add_filter_compress(a); break;
  }
  if (archive_write_open_filename(a, path.c_str()) != ARCHIVE_OK) {
    throw std::runtime_error(std::string("archive open: ") + archive_error_string(a));
  }
  for (const Member& m : members) {
    std::unique_ptr<archive_entry, void (*)(archive_entry*)> entry(archive_entry_new(), archive_entry_free);
    archive_entry* e = entry.get();
    archive_entry_set_pathname(e, m.name.c_str());
    archive_entry_set_filetype(e, m.type);
    archive_entry_set_perm(e, m.type == AE_IFDIR ? 0755 : 0644);
    if (m.hardlink) {
      archive_entry_set_hardlink(e, m.link.c_str());
    } else if (m.type == AE_IFLNK) {
      archive_entry_set_symlink(e, m.link.c_str());
    }
    if (m.type == AE_IFCHR || m.type == AE_IFBLK) archive_entry_set_rdev(e, makedev(1, 3));
    const long long size = m.size >= 0 ? m.size : static_cast<long long>(m.data.size());
    archive_entry_set_size(e, m.type == AE_IFREG && !m.hardlink ? size : 0);
    if (archive_write_header(a, e) < ARCHIVE_WARN) {
      throw std::runtime_error(std::string("archive header: ") + archive_error_string(a));
    }
    if (!m.data.empty()) archive_write_data(a, m.data.data(), m.data.size());
  }
  if (archive_write_close(a) != ARCHIVE_OK) {
    throw std::runtime_error(std::string("archive close: ") + archive_error_string(a));
  }
}

// Makes the last hard link of a tar archive that WriteArchive wrote declare `size` bytes of
// data, as a pax archive may (libarchive writes none for a link), and gives the offset where
// those bytes go: right after the link's header, where the caller puts them (zeros, padded to
// 512). Only in a pax archive is a link's size its data's: the link's name must call for a
// pax header (be longer than 100 bytes, say).
inline std::size_t DeclareHardLinkData(std::string& tar, std::uint64_t size) {
  const auto octal = [&](std::size_t at, std::size_t width) {
    std::uint64_t value = 0;
    for (std::size_t i = at; i < at + width && tar[i] >= '0' && tar[i] <= '7'; ++i) value = value * 8 + (tar[i] - '0');
    return value;
  };
  std::size_t link = std::string::npos;
  for (std::size_t at = 0; at + 512 <= tar.size() && tar[at] != '\0';) {
    if (tar[at + 156] == '1') link = at;
    at += 512 + (octal(at + 124, 12) + 511) / 512 * 512;
  }
  if (link == std::string::npos) throw std::runtime_error("no hard link in the archive");
  char field[13];
  std::snprintf(field, sizeof field, "%011llo", static_cast<unsigned long long>(size));
  tar.replace(link + 124, 12, field, 12);
  tar.replace(link + 148, 8, 8, ' ');
  unsigned sum = 0;
  for (std::size_t i = link; i < link + 512; ++i) sum += static_cast<unsigned char>(tar[i]);
  std::snprintf(field, sizeof field, "%06o", sum);
  tar.replace(link + 148, 7, field, 7);  // six digits and their NUL; the blank stays
  return link + 512;
}

// Reads a fuzzer's bytes as member descriptions: bytes one at a time (0 once they run out),
// and paths of one to `depth` names of a vocabulary, now and then absolute or ending in "/".
class Decoder {
 public:
  Decoder(std::string_view bytes, std::vector<std::string> names, int depth)
      : bytes_(bytes), names_(std::move(names)), depth_(depth) {}
  std::uint8_t byte() { return at_ < bytes_.size() ? static_cast<std::uint8_t>(bytes_[at_++]) : 0; }
  std::string path() {
    const std::uint8_t shape = byte();
    std::string out = shape & 0x80 ? "/" : "";
    for (int n = 1 + shape % depth_; n > 0; --n) {
      if (!out.empty() && !out.ends_with('/')) out += '/';
      out += names_[byte() % names_.size()];
    }
    if (shape & 0x40) out += '/';
    return out;
  }

 private:
  std::string_view bytes_;
  std::vector<std::string> names_;
  int depth_;
  std::size_t at_ = 0;
};

}  // namespace travek::security::testing
