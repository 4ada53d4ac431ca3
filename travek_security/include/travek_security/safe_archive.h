// Inspects an archive that a user hands over before anything of it is unpacked: a regular
// file of a supported kind, enough free space where it goes, a bounded unpacked size (every
// member's declared size counts, links included), no links unless allowed, no special
// files, and no member landing outside the target directory. The answer is a flag and the
// message shown to the user (names in it with their control characters escaped).
//
// The archive is opened once, without waiting on the open (a FIFO or device put at its name
// is refused at once), and every pass of the check, and of the unpack after it, reads that
// descriptor:
//
//   auto [fd, refusal] = SafeArchiveChecker::open(path);
//   if (fd) std::tie(ok, refusal) = checker.pre_check(fd.get(), path, ".");
//   if (ok) staging.unpack({.archive = path, .archive_fd = fd.get(), ...});
#pragma once

#include <cstdint>
#include <string>
#include <utility>

#include "common/posix.h"

namespace travek::security {

class SafeArchiveChecker {
 public:
  static constexpr std::uint64_t kDefaultMaxTotalSize = 2147483648ULL;  // 2 GiB
  static constexpr std::uint64_t kDefaultMinFreeMemory = 209715200ULL;  // 200 MiB

  explicit SafeArchiveChecker(std::uint64_t max_total_size = kDefaultMaxTotalSize,
                              std::uint64_t min_free_memory = kDefaultMinFreeMemory)
      : max_total_size_(max_total_size), min_free_memory_(min_free_memory) {}

  // (true, "") when the archive may be unpacked into extract_dir, which is created when
  // missing (also when the archive is then refused); otherwise (false, the message).
  std::pair<bool, std::string> pre_check(const std::string& archive_path, const std::string& extract_dir,
                                         bool allow_softlink = false, bool allow_other_type = false) const;
  // The same check of the archive opened by open(): `archive_path` gives its kind and its
  // name in the messages; the descriptor is read from its start.
  std::pair<bool, std::string> pre_check(int archive_fd, const std::string& archive_path,
                                         const std::string& extract_dir, bool allow_softlink = false,
                                         bool allow_other_type = false) const;

  // The archive opened for the check and for what reads it afterwards (open_archive of the
  // unpack routine), or the check's refusal when it is missing or no regular file.
  static std::pair<UniqueFd, std::string> open(const std::string& archive_path);

  // The suffix that decides the check: the first of ".tar.bz2", ".tar.gz", ".tar.xz",
  // ".tar.bz" ending the lower-cased path, else its last extension when it is a known
  // archive extension, else "".
  static std::string detect_suffix(const std::string& archive_path);

  std::uint64_t max_total_size() const { return max_total_size_; }
  std::uint64_t min_free_memory() const { return min_free_memory_; }

 private:
  std::uint64_t max_total_size_;
  std::uint64_t min_free_memory_;
};

}  // namespace travek::security
