// Every path a memory task's result has, by kind: what the result archive <N>.tar holds, and
// all that `travek report` may put into the working directory. libdoctor reads report.ini by
// it and memalloc-report unpacks by it; a member of either archive at any other path is no
// part of a result and is passed over.
//
//   <N>.tar                          the result archive
//     <N>/                           the result's directory
//     <N>/report.ini                 which report program libdoctor runs
//     <N>.tar.gz                     the work directory archive, holding:
//       <N>/memorydiagnostic/data/   the task files (memwatch/task_files.h), the collection
//                                    log and its backups, memwatch.db
//     db.json                        the task description
//
// A journal memwatch.db-journal that the work directory archive may hold beside the
// database (a run that ended inside a transaction) is no path of the layout: put beside
// whatever database stands at its name, it would be rolled back into that one on its next
// open, so it never reaches the working directory.
//
//   const UnpackResult r = staging.unpack({.archive = a, .names = {N}, .layout = work_archive_layout(N)});
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "travek_security/safe_unpack.h"

namespace travek::memwatch {

inline constexpr std::string_view REPORT_INI = "report.ini";
inline constexpr std::string_view DB_JSON = "db.json";
// The result directory R of an output O: O/memorydiagnostic.
inline constexpr std::string_view RESULT_DIR_NAME = "memorydiagnostic";

// <N>/report.ini.
std::string report_ini_path(std::string_view name);
// <N>.tar.gz.
std::string work_archive_path(std::string_view name);
// <N>/memorydiagnostic/data, the task's data directory.
std::string data_dir_path(std::string_view name);
// The name of the report text in the data directory (report.json).
std::string_view report_text_name();

// The paths of the result archive: <N>/, <N>/report.ini, <N>.tar.gz and db.json.
std::vector<security::LayoutPath> result_archive_layout(std::string_view name);
// The paths of the work directory archive: <N>/ and what lies below it.
std::vector<security::LayoutPath> work_archive_layout(std::string_view name);

}  // namespace travek::memwatch
