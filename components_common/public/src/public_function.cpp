/*
 * Writes and reads the result files of a collection task: the task status record, the common data
 * and plain text. A status record is an object with success_info and error_info_list;
 * get_task_status adds a code to it, and write_task_status chooses the form and stores it through
 * write_json_to_txt and replace_file. On that JSON path errno is kept across the log calls, so a
 * caller that gets false can report the cause. write_data_to_file instead writes straight into its
 * target.
 */
#include "support/public_function.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "common/path_safety.h"
#include "file_walk.h"
#include "common/posix.h"
#include "support/json_line.h"
#include "support/run_logger.h"

namespace travek::support {
namespace {

namespace fs = std::filesystem;

std::string join_path(const std::string& dir, const std::string& name) {
  return dir.empty() || dir.back() == '/' ? dir + name : dir + "/" + name;
}

// The data directory's task_status.json, the directory taken by its real path.
std::string task_status_path(const std::string& data_dir) { return join_path(ResolvedPath(data_dir), kTaskStatusFile); }

// Replaces the file's content by the text through a temporary file in the same directory,
// so that a reader never sees half a file; an existing file's mode and owner carry over,
// a new one is 0600. A link (or anything but a regular file) at the name is refused.
bool replace_file(const std::string& path, const std::string& text) {
  std::string name;
  // Later steps work relative to this descriptor, so the test, the temporary file and the rename
  // concern the same directory even if its path is renamed meanwhile.
  const UniqueFd dir = OpenCanonicalParent(path, &name);
  if (!dir) return false;
  struct stat st {};
  const bool existing = fstatat(dir.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0;
  if (existing && !S_ISREG(st.st_mode)) {
    errno = S_ISLNK(st.st_mode) ? ELOOP : EEXIST;
    return false;
  }
  static std::atomic<unsigned> counter{0};
  std::string temp;
  UniqueFd file;
  for (int attempt = 0; attempt < 100 && !file; ++attempt) {
    // Pid and counter keep the names of processes and threads apart, as in
    // ".task_status.json.1234.0.tmp". If the name exists already, the next number is tried, up to
    // 100 attempts; another error ends the loop at once.
    temp = "." + name + "." + std::to_string(getpid()) + "." + std::to_string(counter++) + ".tmp";
    file.reset(openat(dir.get(), temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!file && errno != EEXIST) return false;
  }
  if (!file) return false;
  bool ok = WriteAll(file.get(), text);
  if (ok && existing) {
    ok = fchmod(file.get(), st.st_mode & 07777) == 0;
    // fchown is left out when owner and group already fit, as an unprivileged process may not give
    // files away. If it fails, the old file stays as it was.
    if (ok && (st.st_uid != geteuid() || st.st_gid != getegid())) ok = fchown(file.get(), st.st_uid, st.st_gid) == 0;
  }
  // reset() stands first so that the file is closed after a failure too; a failed close then
  // prevents the rename.
  ok = file.reset() && ok;
  if (ok) ok = renameat(dir.get(), temp.c_str(), dir.get(), name.c_str()) == 0;
  if (!ok) {
    const int error = errno;
    unlinkat(dir.get(), temp.c_str(), 0);
    errno = error;
  }
  return ok;
}

std::string fixed3(double value) {
  char text[64];
  std::snprintf(text, sizeof text, "%.3f", value);
  return text;
}

bool holds(std::string_view text, std::string_view part) { return text.find(part) != std::string_view::npos; }

// A file that cannot be opened gives nullopt without a log line; text that is not JSON is logged
// and gives nullopt as well.
std::optional<nlohmann::ordered_json> read_status(const std::string& path, Logger& log) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  try {
    return nlohmann::ordered_json::parse(in);
  } catch (const std::exception& error) {
    log.error("read task status %s failed: %s", path, error.what());
    return std::nullopt;
  }
}

}  // namespace

const std::shared_ptr<Logger>& public_function_log() {
  // Made at the first call and kept until the process ends, which is why callers may hold a plain
  // reference to the logger.
  static const std::shared_ptr<Logger> log = run_log::init_log("public_function.log");
  return log;
}

std::string timestamp_to_timeformat(double seconds, const std::string& format) {
  // Beyond some 30 million years a time has no calendar date (nor a time_t to hold it).
  if (!(std::fabs(seconds) < 1e15)) return "";
  // floor matters for times before 1970: -0.5 belongs to second -1, while a cast alone would give
  // 0.
  const auto whole = static_cast<std::time_t>(std::floor(seconds));
  std::tm local {};
  if (localtime_r(&whole, &local) == nullptr || format.empty()) return "";
  // strftime gives 0 both for a short buffer and for an empty result: grow a few times.
  for (std::size_t size = 256; size <= 65536; size *= 4) {
    // The sizes tried are 256, 1024, 4096, 16384 and 65536; a format whose result is truly empty
    // goes through all five and ends in "".
    std::string text(size, '\0');
    // The format is the caller's: choosing it is what the function is for.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
    const std::size_t length = std::strftime(text.data(), text.size(), format.c_str(), &local);
#pragma GCC diagnostic pop
    if (length > 0) {
      text.resize(length);
      return text;
    }
  }
  return "";
}

bool write_json_to_txt(const nlohmann::ordered_json& value, const std::string& file_path) {
  Logger& log = *public_function_log();
  int error = 0;
  try {
    if (replace_file(file_path, dump_json_line(value))) return true;
    error = errno;
    log.error("write json to %s failed: %s", file_path, std::strerror(error));
  } catch (const std::exception&) {
    error = EINVAL;  // a text of the value that is not UTF-8
    log.exception("write json to %s failed", file_path);
  }
  errno = error;  // the caller's to report, whatever the log did with it
  return false;
}

std::string calculate_data_total_size(const std::string& dir) {
  Logger& log = *public_function_log();
  std::uintmax_t total = 0;
  detail::for_each_file_below(dir, [&](const fs::path& file) {
    const std::string name = file.filename().string();
    // Logs and common_info files do not count as collected data, yet a name with asan.log does:
    // "run.log" is skipped, "asan.log" is added.
    if ((holds(name, ".log") || holds(name, "common_info")) && !holds(name, "asan.log")) return;
    struct stat st {};
    if (stat(file.c_str(), &st) != 0) {
      log.warning("get size of %s failed: %s", file.string(), std::strerror(errno));
      return;
    }
    total += static_cast<std::uintmax_t>(st.st_size);
  });
  // One MB is 1048576 bytes here, so 1572864 bytes give "1.500 MB".
  const std::string size = fixed3(static_cast<double>(total) / 1048576.0) + " MB";
  log.debug("calculated total size: %s", size);
  return size;
}

bool save_common_data(const std::string& start_time, const std::string& result_dir, const std::string& save_dir) {
  Logger& log = *public_function_log();
  const std::string file = join_path(save_dir.empty() ? result_dir : save_dir, "common_info.txt");
  // The end time is taken before the directory is walked, so a long walk does not add to it.
  // common_info.txt itself is left out of the size by its name.
  const std::string end_time = timestamp_to_timeformat(static_cast<double>(std::time(nullptr)));
  const std::string size = calculate_data_total_size(result_dir);
  log.error("%s result file size: %s", result_dir, size);
  nlohmann::ordered_json data;
  data["start_time"] = start_time;
  data["end_time"] = end_time;
  data["size"] = size;
  if (write_json_to_txt(data, file)) {
    log.info("save common data success!");
    return true;
  }
  const int error = errno;
  log.warning("save common data fail!");
  errno = error;
  return false;
}

// A code listed in NORMAL_ERR_CODE replaces success_info; another code is appended as a new {code:
// arguments} entry, even when the list holds that code already.
nlohmann::ordered_json get_task_status(std::optional<nlohmann::ordered_json> status, const std::string& code,
                                       const ErrorArguments& args) {
  nlohmann::ordered_json result = status ? std::move(*status) : path_util::TASK_STATUS_JSON();
  // A task_status.json that another process left as something else than a status record
  // is no record to add to.
  if (!result.is_object()) result = path_util::TASK_STATUS_JSON();
  const auto& success = path_util::NORMAL_ERR_CODE;
  if (std::find(success.begin(), success.end(), code) != success.end()) {
    result["success_info"] = code;
  } else {
    nlohmann::ordered_json entry;
    entry[code] = args.empty() ? nlohmann::ordered_json::array() : nlohmann::ordered_json(args);
    nlohmann::ordered_json& errors = result["error_info_list"];
    if (!errors.is_array()) errors = nlohmann::ordered_json::array();
    errors.push_back(std::move(entry));
  }
  return result;
}

nlohmann::ordered_json get_module_task_status(const std::string& module, std::optional<nlohmann::ordered_json> status,
                                              const std::string& code, const ErrorArguments& args) {
  nlohmann::ordered_json wrapped;
  wrapped[module] = get_task_status(std::move(status), code, args);
  return wrapped;
}

// With a code, the record is extended, and wrapped under the module name if one is given. Without
// a code, a record that holds errors is written back unchanged, and anything else goes through
// get_task_status with its default code. A module without a code has no effect.
bool write_task_status(std::optional<nlohmann::ordered_json> status, const std::string& data_dir,
                       const std::string& code, const ErrorArguments& args, const std::string& module) {
  nlohmann::ordered_json record;
  if (!module.empty() && !code.empty()) {
    record = get_module_task_status(module, std::move(status), code, args);
  } else if (!code.empty()) {
    record = get_task_status(std::move(status), code, args);
  } else {
    // is_object and contains have to come before the subscript, which throws on a value such as a
    // string or an array and would insert a missing key.
    const bool no_errors = !status || !status->is_object() || !status->contains("error_info_list") ||
                           (*status)["error_info_list"].empty();
    record = no_errors ? get_task_status(std::move(status)) : std::move(*status);
  }
  const bool written = write_json_to_txt(record, task_status_path(data_dir));
  const int error = errno;
  public_function_log()->info("The status write result is %s", written ? "True" : "False");
  errno = error;
  return written;
}

// A missing file, one that is not regular and one that does not parse give the blank record, so
// the caller has something get_task_status can extend.
nlohmann::ordered_json get_task_status_from_file(const std::string& data_dir) {
  const std::string path = task_status_path(data_dir);
  struct stat st {};
  if (stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
    if (auto status = read_status(path, *public_function_log())) return std::move(*status);
  }
  return path_util::TASK_STATUS_JSON();
}

// The list has the form [{code: [[cmd], [cmd]]}]. The first entry with the code takes the command
// as a one-element array, unless that is there already; further entries are not touched. Without
// such an entry a new one is appended, holding an empty array if cmd is empty.
void set_error_info_list(nlohmann::ordered_json& error_list, const std::string& code, const std::string& cmd) {
  Logger& log = *public_function_log();
  if (!error_list.is_array()) error_list = nlohmann::ordered_json::array();
  for (std::size_t index = 0; index < error_list.size(); ++index) {
    nlohmann::ordered_json& entry = error_list[index];
    log.debug("error_code: %s; cmd: %s; index: %s; error_info: %s", code, cmd, std::to_string(index),
              dump_json_line(entry));
    if (!entry.is_object() || !entry.contains(code)) continue;
    nlohmann::ordered_json& lists = entry[code];
    if (!lists.is_array()) lists = nlohmann::ordered_json::array();
    const nlohmann::ordered_json one = nlohmann::ordered_json::array({cmd});
    if (!cmd.empty() && std::find(lists.begin(), lists.end(), one) == lists.end()) lists.push_back(one);
    return;
  }
  nlohmann::ordered_json entry;
  entry[code] = cmd.empty() ? nlohmann::ordered_json::array()
                            : nlohmann::ordered_json::array({nlohmann::ordered_json::array({cmd})});
  error_list.push_back(std::move(entry));
}

bool update_task_status_json(const std::string& data_dir, const std::string& code) {
  std::optional<nlohmann::ordered_json> status = read_status(task_status_path(data_dir), *public_function_log());
  // An empty code writes nothing and counts as success. Without a readable status,
  // write_task_status starts from a blank record.
  return code.empty() || write_task_status(std::move(status), data_dir, code);
}

void write_pid_to_file(const std::vector<pid_t>& pids, const std::string& dir, const std::string& file_name) {
  if (pids.empty()) {
    public_function_log()->warning("pid list is null");
    return;
  }
  std::string text;
  // Last pid first, each followed by a comma: 10 and 20 give "20,10,".
  for (auto it = pids.rbegin(); it != pids.rend(); ++it) text += std::to_string(*it) + ",";
  write_data_to_file(text, join_path(dir, file_name));
}

bool write_data_to_file(const std::string& data, const std::string& file_path, WriteMode mode, bool write_blank) {
  Logger& log = *public_function_log();
  log.info("write data to file start");
  if (data.empty() && !write_blank) return false;
  UniqueFd file = CreateOwnerOnlyFile(file_path, O_WRONLY | (mode == WriteMode::Append ? O_APPEND : O_TRUNC));
  if (!file || !WriteAll(file.get(), data)) {
    // What a link at the path leads to may hold data; this write still failed.
    log.error("write error: %s", std::strerror(errno));
    return false;
  }
  struct stat st {};
  if (fstat(file.get(), &st) != 0 || st.st_size == 0) {
    log.warning("write failed, %s size is 0", file_path);
    return false;
  }
  log.info("write success");
  return true;
}

// True means that none of these characters occurs: "ls -l" gives true, "a;b" gives false, and an
// empty value gives true.
bool check_danger_command(std::string_view value) {
  return value.find_first_of("$|;&><`!\n") == std::string_view::npos;
}

}  // namespace travek::support
