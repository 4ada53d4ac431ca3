// The task files of the memory diagnosis: the driver, its sampler children, the report
// parser and the result archive talk to each other only through these files of the task's
// data directory D = <result_dir>/data, and the archive carries them away.
//
//   TaskPaths paths(task_param["result_dir"]);
//   MemPublicSampling::_write_msg(paths.error_file(), std::string(SA_USAGE_RUN_BBC_FAIL.code));
//
// Every file is created owner-only (0600), directories 0700, never through a symbolic link.
#pragma once

#include <sys/types.h>

#include <array>
#include <string>
#include <string_view>

#include "common/errcode.h"

namespace travek::memwatch {

// How a file is written: appended one line at a time by several processes, written whole,
// created empty, or kept by a library of its own.
enum class TaskFileKind { kAppend, kWhole, kWholeJson, kFlag, kDatabase, kLog };

struct TaskFile {
  std::string_view name;  // relative to D
  TaskFileKind kind;
  mode_t mode;
};

namespace task_file {
// Each diagnostic type and a line end ("usage\n"); written by the driver's "start".
inline constexpr TaskFile TASK_INFO{"task_info.conf", TaskFileKind::kWhole, 0600};
// One ten-digit code and a line end per recorded failure; its existence means the
// collection failed.
inline constexpr TaskFile ERROR{"error.txt", TaskFileKind::kAppend, 0600};
// {"error_info_list": [{code: [[detail]]}, ...], "success_info": code or ""}.
inline constexpr TaskFile TASK_STATUS{"task_status.json", TaskFileKind::kWholeJson, 0600};
// Empty; its existence means the user stopped the collection early.
inline constexpr TaskFile STOP_FLAG{"stop_flag.txt", TaskFileKind::kFlag, 0600};
// The pid of each sampler program started, a line end after each.
inline constexpr TaskFile LEAK_PID{"leak_pid.txt", TaskFileKind::kAppend, 0600};
// Pids of a further diagnostic type, one per line; nothing in this system writes it.
inline constexpr TaskFile EXCEPTION_PID{"exception_pid.txt", TaskFileKind::kAppend, 0600};
// "<interval>,<intervals seen>,<sampler path>", no line end.
inline constexpr TaskFile USAGE{"usage.txt", TaskFileKind::kWhole, 0600};
// The sampler's whole standard output as one JSON string.
inline constexpr TaskFile REPORT{"report.json", TaskFileKind::kWholeJson, 0600};
// The stack tables and common_info.
inline constexpr TaskFile DATABASE{"memwatch.db", TaskFileKind::kDatabase, 0600};
// {"start_time", "end_time", "size"}.
inline constexpr TaskFile COMMON_INFO{"common_info.txt", TaskFileKind::kWholeJson, 0600};
// The sampler run's collection log (rotating file logger).
inline constexpr TaskFile COLLECTION_LOG{"log/collection.log", TaskFileKind::kLog, 0600};
// The sampler's standard output while it runs, read by the report parser afterwards. The
// sampler run removes it once parsed (before the data size is taken), so that it neither
// doubles report.json in the archive nor counts in the size.
inline constexpr TaskFile SAMPLER_OUTPUT{"sampler_output.txt", TaskFileKind::kAppend, 0600};

inline constexpr std::array<TaskFile, 12> ALL = {TASK_INFO, ERROR,    TASK_STATUS, STOP_FLAG,   LEAK_PID,
                                                 EXCEPTION_PID, USAGE, REPORT,      DATABASE,    COMMON_INFO,
                                                 COLLECTION_LOG, SAMPLER_OUTPUT};
}  // namespace task_file

// The file the sampler leakwatch writes in the directory of the running executable: the
// pid of the application it launched.
inline constexpr std::string_view PROCESS_ID_FILE = "process_id.txt";

// The ten-digit codes this subsystem writes into the task files.
struct TaskCode {
  std::string_view name;
  std::string_view code;
  bool success;  // a "success_info" code rather than an error code
};

inline constexpr TaskCode APP_FINISH{"APP_FINISH", common::CommonErrcode::APP_FINISH, true};
inline constexpr TaskCode SUCCESS_TIME_OUT{"SUCCESS_TIME_OUT", common::CommonErrcode::SUCCESS_TIME_OUT, true};
inline constexpr TaskCode TERM_COLLECT_IN_ADVANCE{"TERM_COLLECT_IN_ADVANCE",
                                                  common::CommonErrcode::TERM_COLLECT_IN_ADVANCE, true};
inline constexpr TaskCode SU_HASH_FULL{"SU_HASH_FULL", common::MemDioErrcode::SU_HASH_FULL, true};
inline constexpr TaskCode SA_USAGE_PARAM_INVALID{"SA_USAGE_PARAM_INVALID", common::MemDioErrcode::SA_USAGE_PARAM_INVALID,
                                                 false};
inline constexpr TaskCode SA_USAGE_RUN_FAIL{"SA_USAGE_RUN_FAIL", common::MemDioErrcode::SA_USAGE_RUN_FAIL, false};
inline constexpr TaskCode SA_USAGE_CMD_OR_PROCESS_FAIL{"SA_USAGE_CMD_OR_PROCESS_FAIL",
                                                       common::MemDioErrcode::SA_USAGE_CMD_OR_PROCESS_FAIL, false};
inline constexpr TaskCode SA_USAGE_MEM_NOT_ENOUGH{"SA_USAGE_MEM_NOT_ENOUGH",
                                                  common::MemDioErrcode::SA_USAGE_MEM_NOT_ENOUGH, false};
inline constexpr TaskCode SA_USAGE_RUN_SHORT{"SA_USAGE_RUN_SHORT", common::MemDioErrcode::SA_USAGE_RUN_SHORT, false};
inline constexpr TaskCode SA_USAGE_RUN_TOO_SHORT{"SA_USAGE_RUN_TOO_SHORT", common::MemDioErrcode::SA_USAGE_RUN_TOO_SHORT,
                                                 false};
inline constexpr TaskCode SA_USAGE_RUN_BBC_FAIL{"SA_USAGE_RUN_BBC_FAIL", common::MemDioErrcode::SA_USAGE_RUN_BBC_FAIL,
                                                false};
inline constexpr TaskCode SA_USAGE_STOP_PID_FAIL{"SA_USAGE_STOP_PID_FAIL", common::MemDioErrcode::SA_USAGE_STOP_PID_FAIL,
                                                 false};

inline constexpr std::array<TaskCode, 12> TASK_CODES = {
    APP_FINISH,        SUCCESS_TIME_OUT,        TERM_COLLECT_IN_ADVANCE,      SU_HASH_FULL,
    SA_USAGE_PARAM_INVALID, SA_USAGE_RUN_FAIL,  SA_USAGE_CMD_OR_PROCESS_FAIL, SA_USAGE_MEM_NOT_ENOUGH,
    SA_USAGE_RUN_SHORT, SA_USAGE_RUN_TOO_SHORT, SA_USAGE_RUN_BBC_FAIL,        SA_USAGE_STOP_PID_FAIL};

// The paths of one task: the result directory R (task_param's result_dir) and its data
// directory D = R/data.
class TaskPaths {
 public:
  explicit TaskPaths(std::string result_dir);

  const std::string& result_dir() const { return result_dir_; }
  const std::string& data_dir() const { return data_dir_; }
  // D joined with the file's name.
  std::string file(const TaskFile& file) const;

  std::string task_info_file() const { return file(task_file::TASK_INFO); }
  std::string error_file() const { return file(task_file::ERROR); }
  std::string task_status_file() const { return file(task_file::TASK_STATUS); }
  std::string stop_flag_file() const { return file(task_file::STOP_FLAG); }
  std::string pid_file() const { return file(task_file::LEAK_PID); }
  std::string exception_pid_file() const { return file(task_file::EXCEPTION_PID); }
  std::string usage_file() const { return file(task_file::USAGE); }
  std::string report_file() const { return file(task_file::REPORT); }
  std::string db_file() const { return file(task_file::DATABASE); }
  std::string common_info_file() const { return file(task_file::COMMON_INFO); }
  std::string collection_log_dir() const { return data_dir_ + "/log"; }
  std::string sampler_output_file() const { return file(task_file::SAMPLER_OUTPUT); }

 private:
  std::string result_dir_;
  std::string data_dir_;
};

}  // namespace travek::memwatch
