#include "travek_security/safe_path.h"

#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <map>
#include <string_view>

#include "collector_common/install_paths.h"
#include "common/path_safety.h"
#include "common/posix.h"

namespace travek::security {
namespace {

std::string parent_of(const std::string& path) {
  const auto slash = path.rfind('/');
  return slash == 0 || slash == std::string::npos ? "/" : path.substr(0, slash);
}

std::string child_of(const std::string& dir, std::string_view name) {
  return dir == "/" ? "/" + std::string(name) : dir + "/" + std::string(name);
}

std::string with_rest(const std::string& path, std::string_view rest) {
  return rest.empty() ? path : cli::path_join(path, std::string(rest));
}

// Walks `rest` from the absolute, link-free `path` one name at a time, as the kernel
// would once the missing directories are made: a link is replaced by its target before
// the names behind it (a ".." included) are applied, also when the target is missing.
// Each link is resolved once; meeting a link again while it is being resolved (a loop)
// leaves the remaining path as written and gives false.
class Resolver {
 public:
  bool walk(std::string& path, std::string_view rest) {
    if (!rest.empty() && rest.front() == '/') path = "/";
    while (!rest.empty()) {
      const auto slash = rest.find('/');
      const std::string_view name = rest.substr(0, slash);
      rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash + 1);
      if (name.empty() || name == ".") continue;
      if (name == "..") {
        path = parent_of(path);
        continue;
      }
      std::string next = child_of(path, name);
      struct stat st {};
      if (lstat(next.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) {
        path = std::move(next);
        continue;
      }
      if (const auto known = seen_.find(next); known != seen_.end()) {
        if (known->second) {
          path = *known->second;
          continue;
        }
        path = with_rest(next, rest);
        return false;
      }
      char target[PATH_MAX];
      const ssize_t length = readlink(next.c_str(), target, sizeof target);
      if (length < 0 || static_cast<std::size_t>(length) >= sizeof target) {
        path = std::move(next);
        continue;
      }
      seen_[next] = std::nullopt;
      if (!walk(path, std::string_view(target, static_cast<std::size_t>(length)))) {
        path = with_rest(path, rest);
        return false;
      }
      seen_[next] = path;
    }
    return true;
  }

 private:
  std::map<std::string, std::optional<std::string>> seen_;
};

std::optional<struct stat> stat_of(const std::string& path) {
  struct stat st {};
  if (stat(SafePath::realpath(path).c_str(), &st) != 0) return std::nullopt;
  return st;
}

}  // namespace

std::string SafePath::realpath(const std::string& path) {
  std::string start = "/";
  if (path.empty() || path.front() != '/') {
    char cwd[PATH_MAX];
    if (getcwd(cwd, sizeof cwd) != nullptr) start = cwd;
  }
  std::string resolved = start;
  Resolver().walk(resolved, path);
  return resolved;
}

std::string SafePath::join(const std::vector<std::string>& parts) {
  std::string joined;
  for (const auto& part : parts) joined = cli::path_join(joined, part);
  return realpath(joined);
}

bool SafePath::isfile(const std::string& path) {
  const auto st = stat_of(path);
  return st && S_ISREG(st->st_mode);
}

bool SafePath::exists(const std::string& path) { return stat_of(path).has_value(); }

bool SafePath::isdir(const std::string& path) {
  const auto st = stat_of(path);
  return st && S_ISDIR(st->st_mode);
}

std::pair<std::string, std::string> SafePath::split(const std::string& path) {
  const std::string real = realpath(path);
  const auto slash = real.rfind('/');
  return {slash == 0 ? "/" : real.substr(0, slash), real.substr(slash + 1)};
}

std::string SafePath::basename(const std::string& path) { return split(path).second; }

std::string SafePath::dirname(const std::string& path) { return split(path).first; }

std::optional<std::uint64_t> SafePath::getsize(const std::string& path) {
  const auto st = stat_of(path);
  if (!st) return std::nullopt;
  return static_cast<std::uint64_t>(st->st_size);
}

bool SafePath::isabs(const std::string& path) { return !path.empty() && path.front() == '/'; }

// Both open the name without following a link there, so the mode lands on the name itself.
bool SafePath::dir_chmod(const std::string& path) {
  const UniqueFd dir = OpenInCanonicalParent(path, O_RDONLY | O_DIRECTORY);
  return dir && fchmod(dir.get(), 0700) == 0;
}

bool SafePath::file_chmod(const std::string& path) {
  const UniqueFd file = OpenInCanonicalParent(path, O_RDONLY | O_NONBLOCK);
  struct stat st {};
  if (!file || fstat(file.get(), &st) != 0) return false;
  if (S_ISDIR(st.st_mode)) {
    errno = EISDIR;
    return false;
  }
  return fchmod(file.get(), 0600) == 0;
}

}  // namespace travek::security
