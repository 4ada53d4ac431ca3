/*
 * Looks up running processes in /proc, runs the launcher check script and decodes a module's
 * command line. check_input_pid_name takes one snapshot of the process list and tests the given
 * ids and the name against it. get_module_argument parses the arguments, sets the log level and
 * then returns the message decoded from JSON. Log lines go to the logger of public_function_log()
 * or to one the caller passes in.
 */
#include <dirent.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>

#include "collector_common/args.h"
#include "file_walk.h"
#include "support/file_logger.h"
#include "support/public_function.h"
#include "support/shell_cmd.h"

namespace travek::support {
namespace {

namespace fs = std::filesystem;

struct ProcessEntry {
  std::string pid;
  std::string cmdline;  // arguments joined by blanks; "[comm]" for a kernel thread
  std::string comm;
};

struct DirCloser {
  // Lets unique_ptr close the directory on each way out of list_processes.
  void operator()(DIR* dir) const { closedir(dir); }
};

// A file that cannot be opened gives an empty string, the same as an empty file; list_processes
// relies on this to notice a process that has ended.
std::string read_small_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// The running processes, as the process list shows them; a process that ends while it is
// read is left out.
std::vector<ProcessEntry> list_processes() {
  std::vector<ProcessEntry> processes;
  std::unique_ptr<DIR, DirCloser> proc(opendir("/proc"));
  if (!proc) return processes;
  while (const dirent* entry = readdir(proc.get())) {
    const std::string name = entry->d_name;
    // The all-digit entries of /proc are the processes; the other names there are skipped.
    if (name.empty() || !std::all_of(name.begin(), name.end(), [](unsigned char c) { return std::isdigit(c); })) {
      continue;
    }
    const std::string dir = "/proc/" + name;
    std::string comm = read_small_file(dir + "/comm");
    if (comm.empty()) continue;
    if (comm.back() == '\n') comm.pop_back();
    std::string cmdline = read_small_file(dir + "/cmdline");
    while (!cmdline.empty() && cmdline.back() == '\0') cmdline.pop_back();
    // The kernel separates the arguments by null bytes: "ls\0-l\0" has lost its last one by now
    // and becomes "ls -l".
    std::replace(cmdline.begin(), cmdline.end(), '\0', ' ');
    if (cmdline.empty()) cmdline = "[" + comm + "]";
    processes.push_back({name, std::move(cmdline), std::move(comm)});
  }
  return processes;
}

std::string trim(const std::string& text) {
  const auto first = text.find_first_not_of(" \t\r\n\f\v");
  if (first == std::string::npos) return "";
  const auto last = text.find_last_not_of(" \t\r\n\f\v");
  return text.substr(first, last - first + 1);
}

void add_distinct(std::vector<std::string>& list, const std::string& item) {
  if (std::find(list.begin(), list.end(), item) == list.end()) list.push_back(item);
}

bool holds(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

std::optional<LogLevel> level_of(const std::string& name) {
  // Names match in upper case only; "debug" gives nullopt.
  static const std::map<std::string, LogLevel> kLevels = {{"DEBUG", LogLevel::DEBUG},
                                                          {"INFO", LogLevel::INFO},
                                                          {"WARNING", LogLevel::WARNING},
                                                          {"ERROR", LogLevel::ERROR},
                                                          {"CRITICAL", LogLevel::CRITICAL}};
  const auto it = kLevels.find(name);
  if (it == kLevels.end()) return std::nullopt;
  return it->second;
}

std::vector<std::string> own_arguments(std::string* program) {
  std::string raw = read_small_file("/proc/self/cmdline");
  std::vector<std::string> words;
  std::size_t at = 0;
  // Empty arguments are kept: "p\0\0x\0" gives "p", "" and "x". The last null byte ends the loop
  // without adding an empty word.
  while (at < raw.size()) {
    const auto end = raw.find('\0', at);
    words.push_back(raw.substr(at, end == std::string::npos ? std::string::npos : end - at));
    if (end == std::string::npos) break;
    at = end + 1;
  }
  if (!words.empty()) {
    *program = fs::path(words.front()).filename().string();
    words.erase(words.begin());
  }
  return words;
}

}  // namespace

// Given ids come first in the result, then the ids found by name. A missing id ends the check
// before the name is looked at, and both failure returns leave the ids as collected, duplicates
// included.
PidNameCheck check_input_pid_name(const std::string& pids, const std::string& name, const std::string& exclude_name) {
  Logger& log = *public_function_log();
  const std::vector<ProcessEntry> processes = list_processes();
  PidNameCheck result;
  std::stringstream list(pids);
  for (std::string item; std::getline(list, item, ',');) {
    const std::string id = trim(item);
    if (id.empty()) continue;
    result.ids.push_back(id);
    // Ids compare as text, so "007" does not match process 7.
    const bool running =
        std::any_of(processes.begin(), processes.end(), [&](const ProcessEntry& p) { return p.pid == id; });
    if (!running) {
      log.warning("get pid %s failed", id);
      result.missing.push_back(id);
    }
  }
  if (!result.missing.empty()) {
    result.ids_ok = false;
    return result;
  }
  if (!name.empty()) {
    // An empty exclude_name excludes nothing; without this test, find would match the empty string
    // everywhere and exclude every process.
    const auto excluded = [&](const std::string& text) { return !exclude_name.empty() && holds(text, exclude_name); };
    std::set<std::string> by_cmdline;
    for (const auto& p : processes) {
      if (holds(p.cmdline, name) && !excluded(p.cmdline)) by_cmdline.insert(p.pid);
    }
    if (by_cmdline.empty()) {
      log.warning("get %s pid failed", name);
      result.name_ok = false;
      return result;
    }
    // The kernel keeps 15 characters of a command name.
    const std::string short_name = name.substr(0, 15);
    for (const auto& p : processes) {
      // For the name "travek_collector_main" the command name is searched for "travek_collecto",
      // which other programs may share; the set of full command-line matches sorts those out.
      if (holds(p.comm, short_name) && !excluded(p.comm) && by_cmdline.count(p.pid) != 0) result.ids.push_back(p.pid);
    }
  }
  std::vector<std::string> distinct;
  for (const auto& id : result.ids) add_distinct(distinct, id);
  result.ids = std::move(distinct);
  return result;
}

int check_launcher_app_path(const std::string& user_name, const std::string& app_dir, bool permission,
                            const path_util::InstallLayout& layout) {
  Logger& log = *public_function_log();
  std::vector<std::string> argv = {layout.below_root(kLauncherScript), user_name, app_dir};
  if (permission) argv.push_back("1");
  const PipelineRun run =
      run_pipeline({argv}, std::nullopt, std::chrono::seconds(path_util::COMMUNICATE_TIMEOUT));
  // A failed start and a timeout both give -1 and are told apart by the log alone.
  if (!run.start_error.empty()) {
    log.warning("check launcher app path failed: %s", run.start_error);
    return -1;
  }
  if (run.timed_out) {
    log.warning("check launcher app path failed: %s", TIMEOUT_ERROR_INFO);
    return -1;
  }
  return run.last.SignedCode();
}

// A code not listed, 0 and -1 included, gives the last text, so a caller that takes 0 as success
// has to test for it before.
std::string check_launcher_code_convert_to_error_code(int code) {
  if (code == 1) return "ZirIzozeruva.Common.Collect.NotPermission";
  if (code == 13) return "ZirIzozeruva.Common.Collect.PermitRootLogin";
  if (code == 2 || code == 136) return "ZirIzozeruva.Common.Collect.AppNotExist";
  if (code == 139) return "ZirIzozeruva.Common.Common.CreateTask.SuPermissionDeficient";
  return "ZirIzozeruva.Common.Request.AppParamLaunchError";
}

nlohmann::ordered_json get_module_argument() {
  // The arguments come from /proc/self/cmdline, so the caller needs no argv.
  std::string program;
  const std::vector<std::string> args = own_arguments(&program);
  return get_module_argument(args, *public_function_log(), program);
}

nlohmann::ordered_json get_module_argument(const std::vector<std::string>& args, Logger& log,
                                           const std::string& prog) {
  log.info("Enter get_module_argument");
  args::ArgumentParser parser({.prog = prog});
  parser.add_argument({"-m", "--message"}, {.help = "module args"});
  parser.add_argument({"-l", "--log_level"}, {.help = "log level"});
  const args::Namespace ns = parser.parse_args(args);
  const std::string level = ns.is_none("log_level") ? "" : ns.get<std::string>("log_level");
  // Runs before the message is logged below. A missing or unknown level is replaced by INFO here,
  // since reset_log_level ignores names it does not know.
  reset_log_level(level_of(level) ? level : "INFO");
  const std::string message = ns.is_none("message") ? "" : ns.get<std::string>("message");
  // parse throws on text that is not JSON; a missing message arrives as an empty string and
  // therefore throws too.
  nlohmann::ordered_json decoded = nlohmann::ordered_json::parse(message);
  log.info("message: %s", message);
  return decoded;
}

void reset_log_level(const std::string& level, const std::string& base_log_dir) {
  const std::optional<LogLevel> wanted = level_of(level);
  if (!wanted || base_log_dir.empty()) return;
  Logger& log = *public_function_log();
  detail::for_each_file_below(base_log_dir, [&](const fs::path& file) {
    // Rotated files such as task.log.1 are passed over; task.log gives the stem "task", which is
    // taken as the logger's name.
    if (holds(file.filename().string(), ".log.")) return;
    const std::string name = file.stem().string();
    log.debug("%s", name);
    file_log::set_logger_level(name, *wanted);
  });
}

}  // namespace travek::support
