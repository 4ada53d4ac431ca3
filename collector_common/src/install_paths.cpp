/*
 * Works out where the suite is installed and builds the paths of its tools from there, and also
 * offers the link checks used on user paths. The root is derived once from the running
 * executable's location, or from the working directory for a virtual environment, and cached; the
 * tool, script and command paths are built on it and cached in turn. The link checks return a
 * ready message, or an empty string when no link was found.
 */
#include "collector_common/install_paths.h"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <memory>
#include <vector>

#include "common/path_safety.h"

namespace travek::cli {
namespace fs = std::filesystem;

namespace {

// The slashes make this match a whole directory name: "/opt/MyTravek/" does not count.
constexpr std::string_view kInstallDirName = "/Travek/";
constexpr std::string_view kSourceTreeName = "Pemberlan";
// A development virtual environment of the suite's packaging tool: its per-user cache of
// environments and the environments' package folder.
constexpr std::string_view kVenvCacheDir = "pypoetry/virtualenvs";
constexpr std::string_view kVenvPackageDir = "site-packages";

// The kernel's link names the running binary whatever the command was called as. Failure gives an
// empty string.
std::string executable_dir() {
  std::error_code ec;
  fs::path exe = fs::read_symlink("/proc/self/exe", ec);
  if (ec) return "";
  return exe.parent_path().string();
}

std::string current_dir() {
  std::error_code ec;
  fs::path cwd = fs::current_path(ec);
  return ec ? std::string() : cwd.string();
}

// One directory level: non-directory entries first, then the subdirectories, each in
// listing order; then descends into the real subdirectories.
std::string walk_for_links(const std::string& dir) {
  std::unique_ptr<DIR, int (*)(DIR*)> handle(opendir(dir.c_str()), closedir);
  if (!handle) return "";
  std::vector<std::string> files;
  std::vector<std::string> dirs;
  while (dirent* entry = readdir(handle.get())) {
    // Copied at once, because the next readdir may overwrite the entry.
    std::string name = entry->d_name;
    if (name == "." || name == "..") continue;
    std::string full = path_join(dir, name);
    struct stat st {};
    // A link to a directory counts as a directory entry, as a tree walk lists it.
    if (stat(full.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
      dirs.push_back(full);
    } else {
      // A dangling link fails stat and lands here, where the link test on files still finds it.
      files.push_back(full);
    }
  }
  // Closed before descending, so a deep tree does not hold one open descriptor per level.
  handle.reset();
  for (const auto& f : files) {
    if (IsSymlink(f)) return f + " is link";
  }
  for (const auto& d : dirs) {
    if (IsSymlink(d)) return d + " is link";
  }
  // No directory at this level is a link by now, so the descent cannot run in circles through one.
  for (const auto& d : dirs) {
    std::string found = walk_for_links(d);
    if (!found.empty()) return found;
  }
  return "";
}

}  // namespace

// An absolute name replaces the base: "/a" with "/b" gives "/b", while "/a" and "/a/" with "b"
// both give "/a/b".
std::string path_join(const std::string& base, const std::string& name) {
  if (!name.empty() && name.front() == '/') return name;
  if (base.empty() || base.back() == '/') return base + name;
  return base + "/" + name;
}

// The tests run from the most specific to the fallback, and rfind picks the deepest match.
// "/opt/Travek/tools/bin" gives "/opt/Travek/" with its slash; "/home/u/Pemberlan/build" gives
// "/home/u/Pemberlan" without one. path_join copes with both forms.
std::string PathUtil::root_dir_for(const std::string& base_dir, const std::string& cwd) {
  if (auto pos = base_dir.rfind(kInstallDirName); pos != std::string::npos) {
    return base_dir.substr(0, pos + kInstallDirName.size());
  }
  if (auto pos = base_dir.rfind(kSourceTreeName); pos != std::string::npos) {
    return base_dir.substr(0, pos + kSourceTreeName.size());
  }
  if (base_dir.find(kVenvCacheDir) != std::string::npos &&
      base_dir.find(kVenvPackageDir) != std::string::npos) {
    return path_join(CanonicalPath(cwd).value_or(cwd), "Travek");
  }
  return base_dir.substr(0, 7);
}

// Computed on the first call and then fixed, so a later change of working directory has no effect.
const std::string& PathUtil::get_root_dir_path() {
  static const std::string root = root_dir_for(executable_dir(), current_dir());
  return root;
}

// "/opt/Travek/" leads to "/opt/Travek/travekplugins/sys_diagnosis/components/tool/"; another root
// goes without the travekplugins level. The result ends in a slash, which the script paths rely on
// when they append a file name directly.
std::string tool_dir_for_root(const std::string& root) {
  std::string_view r = root;
  bool suite_root = r.ends_with("Travek/") || r.ends_with("Travek");
  return path_join(root, suite_root ? "travekplugins/sys_diagnosis/components/tool/"
                                    : "sys_diagnosis/components/tool/");
}

const std::string& get_tool_dir_path() {
  static const std::string dir = tool_dir_for_root(PathUtil::get_root_dir_path());
  return dir;
}

const std::string& Script::TRAVEK_TOOLS() { return get_tool_dir_path(); }
const std::string& Script::LAUNCH_APP() {
  static const std::string v = get_tool_dir_path() + "launch_app_vodaveru.sh";
  return v;
}
const std::string& Script::SET_ENV() {
  static const std::string v = get_tool_dir_path() + "set_env_vodaveru.sh";
  return v;
}

const std::string& TravekCli::DIR() {
  static const std::string v = path_join(PathUtil::get_root_dir_path(), "travek");
  return v;
}
const std::string& TravekCli::CLI() {
  static const std::string v = path_join(DIR(), "travek");
  return v;
}
const std::string& TravekCli::DOCTOR_CLI() {
  // A command of program and subcommand separated by a blank, not a file path.
  static const std::string v = CLI() + " doctor";
  return v;
}
const std::string& TravekCli::DOCTOR_DIR() {
  static const std::string v = path_join(DIR(), "doctor");
  return v;
}
const std::string& TravekCli::DOCTOR_DATA_DIR() {
  static const std::string v = path_join(DOCTOR_DIR(), "data");
  return v;
}

// The returned text doubles as the error message that the checkers throw.
std::string check_path_soft_link(const std::string& path) {
  return GoesThroughLink(path) ? path + " is link" : "";
}

// A missing path or one that is not a directory has nothing below it and gives an empty result.
std::string check_subdir_soft_links(const std::string& path) {
  struct stat st {};
  if (stat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return "";
  // The top itself may be a link to a directory; the walk starts below it, as a tree walk
  // that lists a link's target does.
  return walk_for_links(path);
}

}  // namespace travek::cli
