/*
 * Builds the relative paths that make up a result archive and the work directory archive it
 * carries, all from the result's name. The helpers only join strings, and the two layout functions
 * turn those paths into lists of directories and files.
 */
#include "memwatch/result_layout.h"

#include <set>

#include "memwatch/task_files.h"
#include "support/file_logger.h"

namespace travek::memwatch {
namespace {

std::string below(std::string_view dir, std::string_view name) { return std::string(dir) + "/" + std::string(name); }

// The files given with every directory on their way up to (and with) the top one.
std::vector<security::LayoutPath> with_directories(std::string_view top, const std::vector<std::string>& files) {
  std::set<std::string> dirs = {std::string(top)};
  for (const std::string& file : files) {
    // Climbs from the file's last slash and stops at the one right after `top`: with top "out",
    // the file "out/a/b/x" adds "out/a/b" and "out/a".
    for (auto slash = file.rfind('/'); slash != std::string::npos && slash > top.size();
         slash = file.rfind('/', slash - 1)) {
      dirs.insert(file.substr(0, slash));
    }
  }
  std::vector<security::LayoutPath> layout;
  // The set holds shared directories once and sorts a parent before its children, so directories
  // come top down, ahead of the files.
  for (const std::string& dir : dirs) layout.push_back({.name = dir, .directory = true});
  for (const std::string& file : files) layout.push_back({.name = file});
  return layout;
}

}  // namespace

std::string report_ini_path(std::string_view name) { return below(name, REPORT_INI); }

std::string work_archive_path(std::string_view name) { return std::string(name) + ".tar.gz"; }

std::string data_dir_path(std::string_view name) { return below(below(name, RESULT_DIR_NAME), "data"); }

std::string_view report_text_name() { return task_file::REPORT.name; }

std::vector<security::LayoutPath> result_archive_layout(std::string_view name) {
  return {{.name = std::string(name), .directory = true},
          {.name = report_ini_path(name)},
          {.name = work_archive_path(name)},
          {.name = std::string(DB_JSON)}};
}

std::vector<security::LayoutPath> work_archive_layout(std::string_view name) {
  const std::string data = data_dir_path(name);
  std::vector<std::string> files;
  for (const TaskFile& file : task_file::ALL) {
    files.push_back(below(data, file.name));
    if (file.kind == TaskFileKind::kLog) {
      // Rotated copies of a log count as well, numbered from 1 up to and including BACKUP_COUNT.
      for (int n = 1; n <= support::file_log::BACKUP_COUNT; ++n) {
        files.push_back(support::file_log::backup_name(below(data, file.name), n));
      }
    }
  }
  return with_directories(name, files);
}

}  // namespace travek::memwatch
