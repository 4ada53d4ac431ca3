// Install constants of the diagnosis programs (allocwatch, leakwatch) and the soft-link
// checks both apply to paths they are given. Each program computes the values from its own
// executable, once, the first time they are read.
#pragma once

#include <string>
#include <string_view>

namespace travek::cli {

inline constexpr std::string_view VERSION = "26.2.RC1";

struct ReturnCode {
  static constexpr int SUCCESS = 0;
  static constexpr int FAILED = 1;
};

struct TimeOut {
  static constexpr int ONE_HOUR_S = 3600;
  static constexpr int ONE_DAY_S = 24 * ONE_HOUR_S;
  static constexpr int TEN_DAY_S = 10 * ONE_DAY_S;
  static constexpr int DEFAULT = 3600;
  static constexpr int MAX = TEN_DAY_S;
};

struct FileConst {
  static constexpr std::string_view ENCODING = "UTF-8";
  static constexpr std::string_view ERRORS = "ignore";
};

// Joins like a path join: one "/" between the parts unless `base` already ends with one;
// an absolute `name` replaces `base`.
std::string path_join(const std::string& base, const std::string& name);

// The small path helper of the command-line framework (the support library has a larger
// one of the same name in another namespace).
class PathUtil {
 public:
  // The suite's install root for the running executable, e.g. "/opt/Travek/".
  static const std::string& get_root_dir_path();
  // The same rule for a given executable directory; `cwd` stands in for the working
  // directory (used only inside a development virtual environment).
  static std::string root_dir_for(const std::string& base_dir, const std::string& cwd);
};

// The helper-script directory, always ending with "/".
const std::string& get_tool_dir_path();
std::string tool_dir_for_root(const std::string& root);

struct Script {
  static const std::string& TRAVEK_TOOLS();
  static const std::string& LAUNCH_APP();
  static const std::string& SET_ENV();
};

struct TravekCli {
  static const std::string& DIR();
  static const std::string& CLI();
  static const std::string& DOCTOR_CLI();
  static const std::string& DOCTOR_DIR();
  static const std::string& DOCTOR_DATA_DIR();
};

// Empty when the path passes; otherwise the path as given followed by " is link". Refuses
// a path that is itself a symbolic link (dangling too) or that lies under one.
std::string check_path_soft_link(const std::string& path);

// Empty when no entry below the directory is a symbolic link; otherwise the first such
// entry's path followed by " is link" (files before subdirectories, top-down, links to
// directories are not entered).
std::string check_subdir_soft_links(const std::string& path);

}  // namespace travek::cli
