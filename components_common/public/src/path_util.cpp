/*
 * Works out where the product is installed and derives its paths from that. An InstallLayout is
 * built from the executable's path, the home directory and install.ini, and the getters of
 * PathUtil take their answers from such a layout. An unknown root is an empty string, and
 * below_root passes it on as an empty path instead of throwing. get_install_path and
 * get_user_value differ: they read an ini file again when called and throw std::runtime_error if a
 * value cannot be found.
 */
#include "support/path_util.h"

#include <filesystem>
// GCC 12 reports its own std::regex internals as maybe-uninitialized at -O1 with the
// sanitizers; the warning is not about this file's code.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif
#include <regex>
#include <stdexcept>
#include <vector>

#include "common/ini.h"
#include "common/path_safety.h"
#include "posix_util.h"

namespace travek::support::path_util {
namespace fs = std::filesystem;

nlohmann::ordered_json TASK_STATUS_JSON() {
  return {{"error_info_list", nlohmann::ordered_json::array()}, {"success_info", ""}};
}

nlohmann::ordered_json result_dict() {
  return {{"status", 0}, {"info", " "}, {"data", nlohmann::ordered_json::object()}, {"err_code", ""}};
}

namespace {

// The views point into the given text, so the caller must keep it alive. A final newline yields no
// extra empty line: "a\r\nb\n" gives "a" and "b", while an empty line in the middle is kept.
std::vector<std::string_view> lines_of(std::string_view text) {
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    const size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.push_back(line);
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
  return lines;
}

std::string_view strip(std::string_view text) {
  constexpr std::string_view kSpace = " \t\n\r\v\f";
  const size_t begin = text.find_first_not_of(kSpace);
  if (begin == std::string_view::npos) return {};
  return text.substr(begin, text.find_last_not_of(kSpace) - begin + 1);
}

std::string executable_path() {
  std::error_code ec;
  const fs::path exe = fs::read_symlink("/proc/self/exe", ec);
  return ec ? std::string() : exe.string();
}

// A value of the SERVER section of an ini file.
std::string server_value(const std::string& file, const char* key) {
  // An unreadable file, a missing section and a missing key throw with separate messages, so an
  // absent value is not mistaken for an empty one.
  const std::optional<IniSections> ini = ReadIni(file);
  if (!ini) throw std::runtime_error("cannot read " + file);
  const auto section = ini->find("SERVER");
  if (section == ini->end()) throw std::runtime_error(file + " has no section SERVER");
  const auto value = section->second.find(key);
  if (value == section->second.end()) throw std::runtime_error(file + " has no " + key + " in section SERVER");
  return value->second;
}

void refuse_outside_names(const std::string& name, const char* what) {
  // The names become part of a path below the root. The test for ".." covers the whole text, so
  // "a..b" is refused as well.
  if (name.find('/') != std::string::npos || name.find("..") != std::string::npos) {
    throw std::invalid_argument(std::string(what) + " must not hold \"/\" or \"..\": " + name);
  }
}

}  // namespace

// Members are initialised in the order of their declaration, so home_ has to be declared before
// install_ini_, whose path is built from it; the body in turn needs root_ for below_root.
InstallLayout::InstallLayout(const InstallSources& sources)
    : root_(PathUtil::root_dir_for(sources.executable)),
      home_(sources.home ? *sources.home : PathUtil::home_path_from(sources.useradd)),
      install_ini_(PathUtil::read_install_ini((fs::path(home_) / "Travek/conf/install.ini").string())) {
  // An empty INSTALL_PATH would stand for the working directory; it counts as unset.
  const auto it = install_ini_.find("INSTALL_PATH");
  const bool set = it != install_ini_.end() && !it->second.empty();
  install_path_ = ResolvedPath(set ? it->second : std::string(TRAVEK_PATH_DEFAULT));
  server_path_ = below_root("tools/rpc_cluster/server/storage/server/");
  client_path_ = below_root("tools/rpc_cluster/client/storage/client/");
  base_log_dir_ = below_root("logs/components_log");
  // With INSTALL_PATH=/data this gives /data/Travek/tmp_logs/, without it /opt/Travek/tmp_logs/.
  // Unlike install_path_, the value is used as written and not passed through ResolvedPath.
  tmp_path_ = (fs::path(set ? it->second : std::string("/opt")) / "Travek/tmp_logs/").string();
}

const InstallLayout& InstallLayout::current() {
  // Built at the first call and kept for the process; later changes to install.ini do not reach
  // it.
  static const InstallLayout layout(InstallSources{.executable = executable_path()});
  return layout;
}

std::string InstallLayout::below_root(std::string_view relative) const {
  // Joining to an empty root would give a path relative to the working directory. The argument
  // must not begin with a slash, since the path operator would then drop the root.
  if (root_.empty()) return "";
  return (fs::path(root_) / relative).string();
}

// The first rule that matches decides, so the order of the steps matters. A CMD_END suffix or a
// CMD_END_RE pattern gives the executable's own directory, a CMD_END_PARSER suffix the directory
// two levels further up: /a/b/c/run gives /a. After that the directory is searched for the two
// tree names.
std::string PathUtil::root_dir_for(std::string_view executable) {
  const std::string exe(executable);
  const fs::path base = fs::path(exe).parent_path();
  for (std::string_view end : CMD_END) {
    if (executable.ends_with(end)) return base.string();
  }
  for (std::string_view pattern : CMD_END_RE) {
    // match_continuous ties the match to the start of the path, though not to its end.
    if (std::regex_search(exe, std::regex(pattern.begin(), pattern.end()), std::regex_constants::match_continuous)) {
      return base.string();
    }
  }
  for (std::string_view end : CMD_END_PARSER) {
    if (executable.ends_with(end)) return base.parent_path().parent_path().string();
  }
  const std::string dir = base.string();
  if (const size_t pos = dir.rfind(ROOT_DIR_NAME); pos != std::string::npos) {
    return dir.substr(0, pos + ROOT_DIR_NAME.size());
  }
  if (const size_t pos = dir.rfind(BACKEND_TREE_NAME); pos != std::string::npos) {
    return (fs::path(dir.substr(0, pos + BACKEND_TREE_NAME.size())) / "Travek").string();
  }
  // No install tree: no root, rather than a guess that loggers would create trees below.
  return "";
}

std::string PathUtil::home_path_from(const std::string& useradd_path) {
  if (!detail::is_regular_file(useradd_path)) return kDefaultHome;
  const std::optional<std::string> text = detail::read_file(useradd_path);
  if (!text) return kDefaultHome;
  std::string value;
  // The first line that starts with HOME= decides. A second HOME= in that line leaves the value
  // empty, which leads to the default below, as does a path that does not exist.
  for (std::string_view line : lines_of(*text)) {
    if (!line.starts_with("HOME=")) continue;
    const std::string_view stripped = strip(line);
    const size_t first = stripped.find("HOME=");
    const std::string_view rest = stripped.substr(first + 5);
    if (rest.find("HOME=") == std::string_view::npos) value = rest;
    break;
  }
  std::error_code ec;
  if (value.empty() || !fs::exists(value, ec)) return kDefaultHome;
  return value;
}

std::map<std::string, std::string> PathUtil::read_install_ini(const std::string& path) {
  std::map<std::string, std::string> pairs;
  const std::optional<std::string> text = detail::read_file(path);
  if (!text) return pairs;
  // A section header without an equals sign is skipped, so the keys of different sections land in
  // one map. Lines with an empty key, a leading # or a second equals sign are skipped too: "A=b=c"
  // gives nothing. Blanks are kept, and a repeated key takes its last value.
  for (std::string_view line : lines_of(*text)) {
    const size_t eq = line.find('=');
    if (eq == std::string_view::npos || eq == 0 || line.starts_with("#")) continue;
    if (line.find('=', eq + 1) != std::string_view::npos) continue;
    pairs[std::string(line.substr(0, eq))] = std::string(line.substr(eq + 1));
  }
  return pairs;
}

std::string PathUtil::get_root_dir_path(const InstallLayout& layout) { return layout.root(); }
std::string PathUtil::get_log_root_dir_path(const InstallLayout& layout) { return layout.below_root("logs"); }
std::string PathUtil::get_log_dir_path(const InstallLayout& layout) { return layout.below_root("logs"); }
std::string PathUtil::get_components_log_dir_path(const InstallLayout& layout) {
  return layout.below_root("logs/components_log");
}
std::string PathUtil::get_libscrivo_path(const InstallLayout& layout) {
  return layout.below_root("tools/log/lib/libscrivo.so");
}
std::string PathUtil::get_install_ini_dir_path(const InstallLayout& layout) {
  return layout.below_root("config/install.ini");
}

std::string PathUtil::get_workspace_dir_path(const std::string& user_name, const InstallLayout& layout) {
  refuse_outside_names(user_name, "a user name");
  return layout.below_root("workspace/" + user_name);
}

std::string PathUtil::get_nginx_status_dir_path(const std::string& plugin_id, const InstallLayout& layout) {
  refuse_outside_names(plugin_id, "a plug-in id");
  const size_t first = plugin_id.find('.');
  if (first == std::string::npos) throw std::invalid_argument("a plug-in id needs a second part: " + plugin_id);
  const size_t second = plugin_id.find('.', first + 1);
  // "a.b.c" has its dots at 1 and 3, so one character from position 2 is taken, "b"; "a.b" has no
  // second dot and takes the rest.
  const std::string part = plugin_id.substr(first + 1, second == std::string::npos ? std::string::npos : second - first - 1);
  return layout.below_root("config/tmp/.tmp_" + part + "_nginx.ini");
}

std::string PathUtil::get_plugins_root_dir(const InstallLayout& layout) { return layout.below_root("travekplugins"); }
std::string PathUtil::get_plugin_db_dir_path(const InstallLayout& layout) {
  return layout.below_root("travekplugins/sqlite/db.sqlite3");
}
std::string PathUtil::get_framework_sock_dir(const InstallLayout& layout) {
  return layout.below_root("travekframework/travekframework/sock/framework.sock");
}
std::string PathUtil::get_home_path(const InstallLayout& layout) { return layout.home(); }

std::string PathUtil::get_install_path(const InstallLayout& layout) {
  return server_value((fs::path(layout.home()) / "Travek/conf/install.ini").string(), "INSTALL_PATH");
}

std::pair<std::string, std::string> PathUtil::get_user_value(const InstallLayout& layout) {
  const std::string file = get_install_ini_dir_path(layout);
  // An unknown root gives an empty path here; this test turns it into a message that names the
  // cause.
  if (file.empty()) throw std::runtime_error("no install root: no config/install.ini");
  return {server_value(file, "USER_NAME"), server_value(file, "USER_PATH")};
}

}  // namespace travek::support::path_util
