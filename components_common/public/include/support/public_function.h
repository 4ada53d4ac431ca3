// The support library's public functions for the diagnosis tasks and the suite's tools:
// time texts, the one-line JSON file writer, the size of a result directory and its
// common_info.txt record, the task-status record, small file writers, input checks, the
// check of a user's application through the suite's check_app_auth_vodaveru.sh, the
// receiving side of a collector script's command line and the file loggers' levels.
// They log through the run logger "public_function.log".
#pragma once

#include <sys/types.h>

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/logger.h"
#include "support/path_util.h"

namespace travek::support {

inline constexpr int SUCCESS = 0;
inline constexpr int FAIL = 1;
inline constexpr mode_t MODES = 0600;
inline constexpr mode_t OPEN_AUTHORITY = 0600;
inline constexpr mode_t DIR_AUTHORITY = 0700;
inline constexpr int SIG_TERM = 15;
inline constexpr int MAX_SIZE = 1024;   // megabytes
inline constexpr int CMD_TIMEOUT = 60;  // seconds
inline constexpr const char* STATUS = "status";
inline constexpr const char* INFO = "info";
inline const std::map<std::string, std::string> PASSWORD_CHECK_DICT = {
    {"1", "ZirIzozeruva.TaskManage.Common.PasswordError"},
    {"2", "ZirIzozeruva.TaskManage.Common.PasswordVerTimeout"},
    {"3", "ZirIzozeruva.TaskManage.Common.PasswordVerTimeoutBySELinux"},
};
inline constexpr const char* kDefaultTimeFormat = "%Y/%m/%d %H:%M:%S";
inline constexpr const char* kDefaultStatusCode = "Quenby.Success.TimeOut";
inline constexpr const char* kTaskStatusFile = "task_status.json";
inline constexpr const char* kSubprocessPidFile = "subprocess_pid.txt";
inline constexpr const char* kLauncherScript = "travekplugins/sys_diagnosis/components/tool/check_app_auth_vodaveru.sh";

// The support library's "public_function.log" run logger (a null logger when it cannot be
// made).
const std::shared_ptr<Logger>& public_function_log();

// Local time of the seconds since the epoch, in the strftime format; empty for a time no
// calendar holds.
std::string timestamp_to_timeformat(double seconds, const std::string& format = kDefaultTimeFormat);

// Writes the value as one JSON line (see dump_json_line) in place of the file's content:
// a new file is created 0600, an existing one keeps its permissions. A link at the path is
// not written through. False (logged, errno set) on any failure.
bool write_json_to_txt(const nlohmann::ordered_json& value, const std::string& file_path);

// The summed size of the files below the directory, in megabytes with three decimals and
// " MB"; files whose names hold ".log" or "common_info" are not counted unless they hold
// "asan.log".
std::string calculate_data_total_size(const std::string& dir);

// Writes {"start_time", "end_time" (now), "size"} of the result directory to
// common_info.txt in the save directory, else in the result directory. False (logged,
// errno set) when the file could not be written.
bool save_common_data(const std::string& start_time, const std::string& result_dir, const std::string& save_dir = "");

// A task status: {"error_info_list": [{code: [[argument, ...], ...]}, ...], "success_info": code or ""}.
using ErrorArguments = std::vector<std::vector<std::string>>;

// The status (or a fresh one) with the code recorded: a success text as success_info,
// any other code appended to the error list with its arguments.
nlohmann::ordered_json get_task_status(std::optional<nlohmann::ordered_json> status = std::nullopt,
                                       const std::string& code = kDefaultStatusCode, const ErrorArguments& args = {});
nlohmann::ordered_json get_module_task_status(const std::string& module, std::optional<nlohmann::ordered_json> status,
                                              const std::string& code, const ErrorArguments& args = {});
// Writes the status, with the code recorded when given (wrapped as {module: status} when a
// module is given too), to task_status.json of the data directory. Without a code, a
// status whose error list is empty is marked with the default success code. False (errno
// set) when the file could not be written.
bool write_task_status(std::optional<nlohmann::ordered_json> status, const std::string& data_dir,
                       const std::string& code = "", const ErrorArguments& args = {}, const std::string& module = "");
// The data directory's task_status.json, or a fresh status.
nlohmann::ordered_json get_task_status_from_file(const std::string& data_dir);
// Records the command text under the code's entry of the error list (a new entry when none
// holds the code).
void set_error_info_list(nlohmann::ordered_json& error_list, const std::string& code, const std::string& cmd = "");
// With a non-empty code, writes the data directory's status with the code recorded; false
// (errno set) when that write failed.
bool update_task_status_json(const std::string& data_dir, const std::string& code);

// Appends the ids in reverse order, each followed by ",", to the file in the directory.
void write_pid_to_file(const std::vector<pid_t>& pids, const std::string& dir,
                       const std::string& file_name = kSubprocessPidFile);

enum class WriteMode { Append, Truncate };
// Writes the text (a new file is created 0600, a link at the path is not followed); true
// when the file holds data afterwards. Nothing to write gives false unless write_blank.
bool write_data_to_file(const std::string& data, const std::string& file_path, WriteMode mode = WriteMode::Append,
                        bool write_blank = false);

// True when the text holds none of $ | ; & > < ` ! or a line feed (the empty text is harmless).
bool check_danger_command(std::string_view value);

struct PidNameCheck {
  bool ids_ok = true;
  bool name_ok = true;
  std::vector<std::string> ids;
  std::vector<std::string> missing;
  bool operator==(const PidNameCheck&) const = default;
};
// Looks the comma-separated process ids up among the running processes and, with a
// process name, adds the ids of processes whose command line and command name hold it.
// Ids, the name and the name to exclude are compared as fixed texts.
PidNameCheck check_input_pid_name(const std::string& pids, const std::string& name = "",
                                  const std::string& exclude_name = "");

// Runs the suite's check_app_auth_vodaveru.sh <user> <app dir> [1] below the install root
// and gives its exit code (minus the signal number when a signal ended it); -1 when it did
// not start or did not end within COMMUNICATE_TIMEOUT.
int check_launcher_app_path(const std::string& user_name, const std::string& app_dir, bool permission = false,
                            const path_util::InstallLayout& layout = path_util::InstallLayout::current());
std::string check_launcher_code_convert_to_error_code(int code);

// Parses -m/--message and -l/--log_level from the process's own arguments, applies the
// level with reset_log_level and returns the message decoded as JSON (its decoding error
// reaches the caller; a parse error of the options ends parsing as the argument parser
// does, with args::ParserExit).
nlohmann::ordered_json get_module_argument();
// The same on given arguments (after the program name).
nlohmann::ordered_json get_module_argument(const std::vector<std::string>& args, Logger& log,
                                           const std::string& prog = "get_module_argument");

// Sets the level of the file logger named after each file below the log directory
// (rotated files left out).
void reset_log_level(const std::string& level,
                     const std::string& base_log_dir = path_util::InstallLayout::current().BASE_LOG_DIR());

}  // namespace travek::support
