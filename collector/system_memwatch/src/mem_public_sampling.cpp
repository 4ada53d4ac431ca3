/*
 * Appends messages as lines to a file, creating its missing parent directories first. Files and
 * directories are made through the owner-only helpers, and a failed step surfaces as a
 * std::system_error that carries errno and the path.
 */
#include "memwatch/mem_public_sampling.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <system_error>
#include <vector>

#include "common/path_safety.h"
#include "common/posix.h"

namespace travek::memwatch {
namespace {

// Reads errno, so call it right after the failing call.
[[noreturn]] void Fail(const std::string& what, const std::string& path) {
  throw std::system_error(errno, std::generic_category(), what + " " + path);
}

// Creates the missing directories of `dir` from the top down, each 0700 in its checked
// parent.
void MakeDirs(const std::filesystem::path& dir) {
  std::vector<std::filesystem::path> missing;
  // Climbs until a directory exists: if only /a does, /a/b/c collects /a/b/c, then /a/b, and the
  // reverse loop creates /a/b first. A relative path ends at the empty parent.
  for (std::filesystem::path at = dir; !at.empty() && at != at.root_path(); at = at.parent_path()) {
    std::error_code ec;
    if (std::filesystem::is_directory(at, ec)) break;
    missing.push_back(at);
  }
  for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
    if (!CreateOwnerOnlyDir(it->string())) Fail("cannot create the directory", it->string());
  }
}

}  // namespace

void MemPublicSampling::_write_msg(const std::string& path, std::string_view msg) {
  const std::filesystem::path parent = std::filesystem::path(path).parent_path();
  if (!parent.empty()) MakeDirs(parent);
  const UniqueFd fd = CreateOwnerOnlyFile(path, O_WRONLY | O_APPEND);
  if (!fd) Fail("cannot open", path);
  std::string line(msg);
  line += '\n';
  if (!WriteAll(fd.get(), line)) Fail("cannot write", path);
}

void MemPublicSampling::make_dirs(const std::string& dir) { MakeDirs(dir); }

}  // namespace travek::memwatch
