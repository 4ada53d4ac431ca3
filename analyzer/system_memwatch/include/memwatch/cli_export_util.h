// The result archive of a memory task: with --package the task leaves its whole result in
// O.tar next to its output path O, then O goes.
//
//   O.tar (mode 0400), members in this order, names relative to O (N = O's last name):
//     N/               the directory holding report.ini (0700)
//     N/report.ini     which report program libdoctor runs (0400)
//     N.tar.gz         the work directory N, gzip-compressed, member names "N/..." (0400)
//     db.json          the task description (0400)
//
//   if (CliExportUtil().export_task_info(task_param, output_id)) ...   // O.tar written, O removed
//
// Every failure is printed through the console printer and ends the export with false.
// O.tar gets its name only once it is complete (see write_tar_archive): an export that
// fails or is killed leaves none. When the packing fails (a full disk, another file that has
// taken the name O.tar), O stays with the collection in it as far as it was packed
// (output_kept()), and the export says where. O and the result directory in it are removed
// only as the directories the task made (output_id), never by a path that may lead
// elsewhere meanwhile.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "common/path_safety.h"
#include "memwatch/result_layout.h"

namespace travek::memwatch {

// The exact bytes of report.ini.
inline constexpr std::string_view REPORT_INI_TEXT = "[report]\nplugin = doctor\ntask = memalloc\ntype = \n\n";

class CliExportUtil {
 public:
  // True when O.tar was built. O (the record's output_dir, the directory `output_id` names)
  // is removed when O.tar was built or dropped, and kept when a step of the packing failed.
  // `keep`, when given, is asked once O.tar is complete, right before it takes its name:
  // false drops it (false, nothing printed).
  bool export_task_info(const nlohmann::ordered_json& task_param, const FileId& output_id,
                        const std::function<bool()>& keep = {});
  // The last export left O in place, holding the collection, for a step of its packing
  // failed.
  bool output_kept() const { return output_kept_; }

  // interval x intervals seen, from <result_dir>/data/usage.txt; none (with the warning
  // printed) when the file is missing or unreadable.
  static std::optional<long long> usage_duration(const std::string& result_dir);
  // The text of db.json: four blanks per level, non-ASCII as UTF-8, no final line break.
  static std::string db_json_text(const nlohmann::ordered_json& task_param, const std::string& task_name,
                                  std::optional<long long> usage_duration);

 private:
  bool output_kept_ = false;
};

}  // namespace travek::memwatch
