/*
 * Creates directories and reads or replaces whole files, reporting failed system calls by the
 * return value. make_dirs recurses up to the nearest existing ancestor and creates downward from
 * there; write_file_whole writes a sibling file and renames it over the target.
 */
#include "posix_util.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>

#include "common/path_safety.h"
#include "common/posix.h"

namespace travek::support::detail {

bool make_dirs(const std::string& path, bool* created) {
  if (created != nullptr) *created = false;
  if (path.empty()) return false;
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0) return S_ISDIR(st.st_mode);
  const std::string parent = std::filesystem::path(LexicalPath(path)).parent_path().string();
  if (parent != path && !make_dirs(parent)) return false;
  // Asked again because another process may have made the directory since the first stat;
  // `created` must then stay false.
  const bool existed = ::stat(path.c_str(), &st) == 0;
  if (!CreateOwnerOnlyDir(path)) return false;
  if (created != nullptr) *created = !existed;
  return true;
}

bool write_file_whole(const std::string& path, std::string_view text) {
  const std::string tmp = path + ".tmp." + std::to_string(::getpid());
  ::unlink(tmp.c_str());  // a leftover of a process that had this pid before
  UniqueFd fd = CreateOwnerOnlyFile(tmp, O_WRONLY | O_EXCL);
  if (!fd) return false;
  // A failed close counts as a failed write, so the rename runs only after the text has been fully
  // accepted.
  if (!WriteAll(fd.get(), text) || !fd.reset() || ::rename(tmp.c_str(), path.c_str()) != 0) {
    // unlink may overwrite errno, which is to tell the first failure.
    const int saved = errno;
    ::unlink(tmp.c_str());
    errno = saved;
    return false;
  }
  return true;
}

std::optional<std::string> read_file(const std::string& path) {
  const UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return std::nullopt;
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  std::string text;
  if (!ReadAll(fd.get(), text)) return std::nullopt;
  return text;
}

bool is_regular_file(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

}  // namespace travek::support::detail
