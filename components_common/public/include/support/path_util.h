// The suite's install root, the well-known paths below it, the users' default home and
// install.ini, and the program-wide values the diagnosis tasks read.
//
// The values are computed once, from the running executable, the first time they are read
// (InstallLayout::current()); tests build an InstallLayout of their own from an executable
// path, a useradd file and a home directory. This PathUtil is the support library's; the
// command-line framework has a smaller one in travek::cli.
#pragma once

#include <array>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <nlohmann/json.hpp>

namespace travek::support::path_util {

inline constexpr int TASK_FAIL = 1;
// Separates the frames of a stack text.
inline constexpr std::string_view MEM_SEPARATES_SYMBOL = "*@*";
// Seconds a caller waits for a child process.
inline constexpr int COMMUNICATE_TIMEOUT = 3600;
inline constexpr std::string_view TRAVEK_PATH_DEFAULT = "/opt/";
inline constexpr std::array<std::string_view, 9> NORMAL_ERR_CODE = {
    "Quenby.Success.ReachFileSize",       "Quenby.Success.TimeOut",
    "Quenby.Success.AppFinish",           "Quenby.Success.DiskLimited",
    "ZirIzozeruva.Success.ReachFileSize", "ZirIzozeruva.Success.TimeOut",
    "ZirIzozeruva.Success.AppFinish",     "ZirIzozeruva.Success.DiskLimited",
    "ZirIzozeruva.Success.Terminated",
};
// Fresh copies of the task-status template and of the result template.
nlohmann::ordered_json TASK_STATUS_JSON();
nlohmann::ordered_json result_dict();

inline constexpr const char* kUseraddPath = "/etc/default/useradd";
inline constexpr const char* kDefaultHome = "/home";

// Where the values come from.
struct InstallSources {
  std::string executable;                 // path of the running program
  std::string useradd = kUseraddPath;     // read for the users' default home
  std::optional<std::string> home;        // stands for that home when set
};

// The values computed at start. The root is empty when the executable lies in no install
// tree; every path derived from it is then empty too, so nothing is created or loaded
// below a guessed directory.
class InstallLayout {
 public:
  explicit InstallLayout(const InstallSources& sources);
  // The running program's, built on first use.
  static const InstallLayout& current();

  const std::string& root() const { return root_; }
  const std::string& home() const { return home_; }
  // The key-value pairs of <home>/Travek/conf/install.ini.
  const std::map<std::string, std::string>& INSTALL_INI() const { return install_ini_; }
  const std::string& TRAVEK_INSTALL_PATH() const { return install_path_; }
  const std::string& TRAVEK_SERVER_PATH() const { return server_path_; }
  const std::string& TRAVEK_CLIENT_PATH() const { return client_path_; }
  const std::string& BASE_LOG_DIR() const { return base_log_dir_; }
  const std::string& TMP_PATH() const { return tmp_path_; }

  // The root joined with a relative path; empty while the root is unknown.
  std::string below_root(std::string_view relative) const;

 private:
  std::string root_;
  std::string home_;
  std::map<std::string, std::string> install_ini_;
  std::string install_path_;
  std::string server_path_;
  std::string client_path_;
  std::string base_log_dir_;
  std::string tmp_path_;
};

class PathUtil {
 public:
  static constexpr std::string_view ROOT_DIR_NAME = "/Travek/";
  // Endings of a sibling tool's own executable: its directory is the root.
  static constexpr std::array<std::string_view, 6> CMD_END = {
      "ombrel/ombrel",           "dorvash/dorvash",         "dorvash/preprocess_parser",
      "dorvash/makefile_parser", "ombrel/preprocess_parser", "ombrel/makefile_parser",
  };
  // Matched from the start of the executable's path: its directory is the root.
  static constexpr std::array<std::string_view, 2> CMD_END_RE = {
      ".*dorvash/preprocess_parser_.*",
      ".*ombrel/preprocess_parser_.*",
  };
  // Parser executables two levels below the root.
  static constexpr std::array<std::string_view, 4> CMD_END_PARSER = {
      "ombrel/travekplugins/bin/makefile_parser",  "ombrel/travekplugins/bin/preprocess_parser",
      "dorvash/travekplugins/bin/makefile_parser", "dorvash/travekplugins/bin/preprocess_parser",
  };
  // The framework's development tree.
  static constexpr std::string_view BACKEND_TREE_NAME = "TravekFrameworkBackend";

  // The rules on an executable's path; empty when none applies.
  static std::string root_dir_for(std::string_view executable);
  // The HOME= entry of a useradd file when it names something that exists, else "/home".
  static std::string home_path_from(const std::string& useradd_path);
  // install.ini's pairs: lines with "=" after their first character, not starting with
  // "#", that split into exactly two parts, taken verbatim.
  static std::map<std::string, std::string> read_install_ini(const std::string& path);

  static std::string get_root_dir_path(const InstallLayout& layout = InstallLayout::current());
  static std::string get_log_root_dir_path(const InstallLayout& layout = InstallLayout::current());
  static std::string get_log_dir_path(const InstallLayout& layout = InstallLayout::current());
  static std::string get_components_log_dir_path(const InstallLayout& layout = InstallLayout::current());
  static std::string get_libscrivo_path(const InstallLayout& layout = InstallLayout::current());
  static std::string get_install_ini_dir_path(const InstallLayout& layout = InstallLayout::current());
  // Throw std::invalid_argument for a name holding "/" or "..": it would leave the tree.
  static std::string get_workspace_dir_path(const std::string& user_name,
                                            const InstallLayout& layout = InstallLayout::current());
  static std::string get_nginx_status_dir_path(const std::string& plugin_id,
                                               const InstallLayout& layout = InstallLayout::current());
  static std::string get_plugins_root_dir(const InstallLayout& layout = InstallLayout::current());
  static std::string get_plugin_db_dir_path(const InstallLayout& layout = InstallLayout::current());
  static std::string get_framework_sock_dir(const InstallLayout& layout = InstallLayout::current());
  static std::string get_home_path(const InstallLayout& layout = InstallLayout::current());
  // INSTALL_PATH of section SERVER of <home>/Travek/conf/install.ini; std::runtime_error
  // when the file, the section or the key is missing.
  static std::string get_install_path(const InstallLayout& layout = InstallLayout::current());
  // (USER_NAME, USER_PATH) of section SERVER of get_install_ini_dir_path; std::runtime_error
  // when missing.
  static std::pair<std::string, std::string> get_user_value(const InstallLayout& layout = InstallLayout::current());
};

}  // namespace travek::support::path_util
