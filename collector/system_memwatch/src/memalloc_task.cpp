#include "memwatch/memalloc_task.h"

#include <dirent.h>
#include <fcntl.h>
#include <limits.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <memory>
#include <optional>
#include <system_error>

#include "collector_common/checkers.h"
#include "collector_common/install_paths.h"
#include "collector_common/output.h"
#include "collector_common/signals.h"
#include "common/path_safety.h"
#include "common/posix.h"
#include "memwatch/cli_export_util.h"
#include "memwatch/env_check.h"
#include "memwatch/mem_public_sampling.h"
#include "memwatch/memwatch_sampling.h"
#include "memwatch/result_layout.h"
#include "memwatch/task_files.h"
#include "memwatch/usage_params.h"
#include "support/public_function.h"
#include "support/shell_cmd.h"
#include "support/sqlite_db.h"
#include "task_io.h"

namespace travek::memwatch {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::ordered_json;
using cli::ArgsChecker;
using cli::Output;
using namespace std::chrono_literals;

constexpr std::string_view kDebugfs = "/sys/kernel/debug";
// Beside the programs: the tasks of one install share it.
constexpr std::string_view kDebugfsLock = ".debugfs.lock";
constexpr std::string_view kResultDirName = RESULT_DIR_NAME;
constexpr std::chrono::milliseconds kMountTimeout = 60s;
// How long a SIGTERM waits for the task's children to end once their collection is stopped.
constexpr std::chrono::milliseconds kChildrenGrace = 30s;

std::string current_dir() {
  char buf[PATH_MAX];
  return getcwd(buf, sizeof buf) != nullptr ? std::string(buf) : std::string(".");
}

std::string join_words(const std::vector<std::string>& words) {
  std::string text;
  for (const auto& word : words) {
    if (!text.empty()) text += ' ';
    text += word;
  }
  return text;
}

json optional_number(const args::Value& value) {
  if (const auto* number = std::get_if<long long>(&value)) return *number;
  return nullptr;
}

bool succeeded(const support::PipelineRun& run) {
  return run.start_error.empty() && !run.timed_out && run.last.Succeeded();
}

bool run_command(const std::vector<std::string>& argv) {
  return succeeded(support::run_pipeline({argv}, std::nullopt, kMountTimeout));
}

using task_io::ProcessState;
using task_io::process_state;

bool running(pid_t pid) {
  const std::optional<ProcessState> state = process_state(pid);
  return state && state->state != 'Z' && state->state != 'X';
}

bool runs_below_us(pid_t pid) { return task_io::runs_below(pid, getpid()); }

// This process's children, found by their parent in /proc.
std::vector<pid_t> own_children() {
  std::vector<pid_t> children;
  const std::unique_ptr<DIR, int (*)(DIR*)> proc(opendir("/proc"), closedir);
  if (!proc) return children;
  while (const dirent* entry = readdir(proc.get())) {
    const std::optional<pid_t> pid = task_io::parse_pid(entry->d_name);
    if (!pid) continue;
    const std::optional<ProcessState> state = process_state(*pid);
    if (state && state->parent == getpid()) children.push_back(*pid);
  }
  return children;
}

std::optional<pid_t> pid_in_file(const std::string& path) {
  const std::optional<std::string> text = task_io::read_text(path);
  if (!text) return std::nullopt;
  return task_io::parse_pid(*text);
}

std::string sampling_text(const SamplingResult& result) {
  return "{'status': " + std::to_string(result.status) + ", 'info': '" + result.info + "'";
}

}  // namespace

MemAllocArgsParser::MemAllocArgsParser()
    : BaseArgsParser(std::string(TASK),
                     {"travek doctor memalloc - Run a command to collect and analyze the memory allocate task,\n"
                      "    and generate report, which records the analysis result.",
                      "travek doctor memalloc [-h] [-l {0,1,2,3}] [--package] [-o <file>] [-d <sec>] [-i <sec>] "
                      "[-t n] [-z <byte>] [-Z <byte>] [-p PID] [workload workload...]",
                      "This command gathers memory allocate data.\n"
                      "    This file can be inspected later on, using the travek report or importing the tar to "
                      "WebUI."}),
      default_output_(cli::path_join(current_dir(), "memalloc-" + cli::now_strftime("%Y%m%d-%H%M%S"))) {}

std::optional<std::string> MemAllocArgsParser::refused_combination() const {
  if (!get_as<bool>(std::string(PACKAGE))) return std::nullopt;
  // The archive holds the result's directory N/ and the task description db.json beside
  // it: an N of that name could never be packed, and would be found so only after the
  // whole collection.
  const std::string& output = get_as<std::string>(std::string(OUTPUT));
  if (output.substr(output.rfind('/') + 1) != DB_JSON) return std::nullopt;
  return "argument -o/--output: with --package the output cannot be named " + std::string(DB_JSON) +
         ", the name of the task description that the archive holds beside the result's directory.";
}

void MemAllocArgsParser::add_arguments(cli::FormatParser& parser) {
  BaseArgsParser::add_arguments(parser);
  parser.add_argument({"-o", "--output"},
                      {.dest = std::string(OUTPUT),
                       .type = ArgsChecker::path_type(cli::PathCheckType::OUTPUT, {"tar"}),
                       .default_value = default_output_,
                       .metavar = std::string(cli::CliMetavar::FILE),
                       .help = "Specify the report name. When not entered, it is generated in the current directory.\n"
                               "By default, the name is memalloc-YMD-HMS."});
  parser.add_argument({"-d", "--duration"},
                      {.dest = std::string(DURATION),
                       .type = ArgsChecker::int_type(1),
                       .default_value = DEFAULT_DURATION,
                       .metavar = std::string(cli::CliMetavar::SECOND),
                       .help = "Duration for the task collection. By default the collection continues until the "
                               "application ends.\n"
                               "The user can use Ctrl+ C to stop the task collection and enter the analysis."});
  parser.add_argument({"-i", "--interval"},
                      {.dest = std::string(INTERVAL),
                       .type = ArgsChecker::int_type(1, 60),
                       .default_value = 1LL,
                       .metavar = std::string(cli::CliMetavar::SECOND),
                       .help = "Interval in sec for sampling. The minimum value is 1s, the maximum value is 60s, and "
                               "the value cannot exceed the collection duration. Default is 1s.\n"
                               "The time for collecting data in each sub-report depends on the interval parameter."});
  parser.add_argument({"-t", "--top"},
                      {.dest = std::string(TOP),
                       .type = ArgsChecker::int_type(5, 15),
                       .default_value = 5LL,
                       .metavar = std::string(cli::CliMetavar::NUMBER),
                       .help = "Display only this many top allocating stacks (by size). The minimum value is 5, and "
                               "the maximum value is 15. Default is 5."});
  parser.add_argument({"-z", "--min-size"},
                      {.dest = std::string(MIN_SIZE),
                       .type = ArgsChecker::int_type(1),
                       .metavar = std::string(cli::CliMetavar::BYTE),
                       .help = "Capture only allocations larger than this size. The minimum value is 1."});
  parser.add_argument({"-Z", "--max-size"},
                      {.dest = std::string(MAX_SIZE),
                       .type = ArgsChecker::int_type(2),
                       .metavar = std::string(cli::CliMetavar::BYTE),
                       .help = "Capture only allocations smaller than this size. The minimum value is 2."});
  parser.add_argument({"-p", "--pid"},
                      {.dest = std::string(PID),
                       .type = ArgsChecker::pid_type(),
                       .default_value = std::string(),
                       .help = "Only one process ID can be associated. Default is -1, which means attach to kernel "
                               "allocators."});
  parser.add_argument({std::string(WORKLOAD)},
                      {.nargs = args::Nargs::Remainder,
                       .type = ArgsChecker::workload_type(),
                       .default_value = std::vector<std::string>{},
                       .help = "Specify workload parameters: contains the application and application parameters."});
  // The workload check looks at the first word of the command line that is parsed next.
  cli::BaseChecker::app_checked = false;
}

MemAllocTasker::MemAllocTasker(cli::BaseArgsParser& parser)
    : BaseTasker(parser),
      task_param_(make_task_param(false)),
      package_(parser.get_as<bool>(std::string(cli::BaseArgsParser::PACKAGE))),
      tool_dir_(executable_dir()),
      debugfs_(std::string(kDebugfs), cli::path_join(tool_dir_, std::string(kDebugfsLock))) {}

json MemAllocTasker::make_task_param(bool with_dirs) {
  const cli::BaseArgsParser& p = parser();
  const auto& workload = p.get_as<std::vector<std::string>>(std::string(MemAllocArgsParser::WORKLOAD));
  const long long pid = p.get_as<long long>(std::string(MemAllocArgsParser::PID));
  const std::string output = p.get_as<std::string>(std::string(MemAllocArgsParser::OUTPUT));
  const bool launch = !workload.empty();
  json record;
  record["app_dir"] = join_words(workload);
  record["app_param"] = "";
  record["collect_size"] = "";
  record["collect_stack"] = "";
  record["diagnostic_target"] = launch ? "Launch Application" : "Attach to Process";
  record["process_pid"] = launch || pid == 0 ? -1LL : pid;
  record["diagnostic_type"] = json::array({"usage"});
  record["duration"] = "";
  record["interval"] = "";
  record["kill_process"] = "";
  record["logLevel"] = "WARNING";
  record["max"] = optional_number(p.get(std::string(MemAllocArgsParser::MAX_SIZE)));
  record["min"] = optional_number(p.get(std::string(MemAllocArgsParser::MIN_SIZE)));
  record["output_dir"] = with_dirs ? output : "";
  record["result_dir"] = with_dirs ? cli::path_join(output, std::string(kResultDirName)) : "";
  record["sampling_delay"] = "";
  record["stop_exception"] = "";
  record["taskType"] = "start";
  record["topN"] = p.get_as<long long>(std::string(MemAllocArgsParser::TOP));
  record["usage_duration"] = p.get_as<long long>(std::string(MemAllocArgsParser::DURATION));
  record["usage_interval"] = p.get_as<long long>(std::string(MemAllocArgsParser::INTERVAL));
  record["user_name"] = "root";
  // The words themselves as well, so that the sampler's launch command keeps a word that
  // holds a blank whole (app_dir only joins them).
  if (launch) record["workload"] = workload;
  return record;
}

void MemAllocTasker::initialize() {
  // Mounting debugfs and attaching the sampler both need root: said first, in one line,
  // rather than through the failures that would follow.
  if (geteuid() != 0) {
    throw cli::PlatformNotSupport("travek doctor memalloc needs root privileges: run it as the root user.");
  }
  check_output_length();
  check_sampler_settings();
  Output::info("initialize start");
  Output::info("environment check start");
  if (check_docker_env()) throw cli::PlatformNotSupport("Not supported to use in Docker containers.");
  if (!check_pid_namespace_support()) throw cli::PlatformNotSupport(std::string(PID_NAMESPACE_KERNEL_TOO_OLD));
  if (!check_pid_namespace_proc()) throw cli::PlatformNotSupport(std::string(PID_NAMESPACE_WITHOUT_OWN_PROC));
  if (BpfEnvCheck().check_btf_support()) {
    Output::info("The environment meets the LIBBPF requirements.");
  } else {
    BccEnvCheck bcc;
    if (!bcc.check_env_support()) throw cli::PlatformNotSupport(bcc.verdict());
    Output::info("The environment meets the BCC requirements.");
  }
  Output::info("environment check end");
  build_task_param();
  Output::info("initialize end");
}

void MemAllocTasker::check_output_length() {
  // SQLite refuses a database path beyond its limit: such a task could collect but never
  // store what it collected.
  const std::string output = ResolvedPath(parser().get_as<std::string>(std::string(MemAllocArgsParser::OUTPUT)));
  const std::string below = "/" + std::string(kResultDirName) + "/data/" + std::string(task_file::DATABASE.name);
  const std::size_t longest = support::max_db_path_length();
  if (output.size() + below.size() > longest) {
    throw cli::BaseException("The output path is too long (" + std::to_string(output.size()) +
                             " characters): the task's database below it allows at most " +
                             std::to_string(longest > below.size() ? longest - below.size() : 0) + ".");
  }
  // The work directory's archive N.tar.gz must fit the file-name limit, or the packaging
  // would fail only after the whole collection.
  const std::size_t name = output.size() - output.rfind('/') - 1;
  const std::size_t inner = std::string_view(".tar.gz").size();
  if (package_ && name + inner > NAME_MAX) {
    throw cli::BaseException("The output name is too long (" + std::to_string(name) +
                             " characters): the archives named after it with --package allow at most " +
                             std::to_string(NAME_MAX - inner) + ".");
  }
}

void MemAllocTasker::check_sampler_settings() {
  // The sampler run checks them as well, but only once the work directories exist and
  // debugfs is mounted: settings it would refuse (an interval above the duration, a minimum
  // size above the maximum) are refused before any of that, in its words and with its code.
  if (const std::optional<std::string> failure = check_usage_params(read_usage_params(make_task_param(false)))) {
    Output::error(*failure);
    throw cli::CollectFailed("Failed to execute the memalloc collection task, errcode: " +
                             std::string(SA_USAGE_PARAM_INVALID.code));
  }
}

void MemAllocTasker::build_task_param() {
  const auto& workload = parser().get_as<std::vector<std::string>>(std::string(MemAllocArgsParser::WORKLOAD));
  if (!workload.empty() && parser().get_as<long long>(std::string(MemAllocArgsParser::PID)) != 0) {
    Output::warning("Both -p and workload parameters exist, the workload parameter is preferentially used.");
  }
  task_param_ = make_task_param(true);
  create_work_dirs();
  record_built_ = true;
}

void MemAllocTasker::create_work_dirs() {
  const std::string output = task_param_["output_dir"].get<std::string>();
  // O is refused at parse time when it exists. One that appeared since belongs to another
  // task or user: nothing of it is used (its files would be taken for this task's, its pid
  // files signalled), and nothing of it is removed.
  if (!CreateOwnDir(output, &output_id_)) {
    if (errno == EEXIST) {
      throw cli::BaseException("The output directory " + output +
                               " was created by another task or user after the options were checked; it is left "
                               "as it is.");
    }
    throw cli::BaseException("Failed to create the output directory " + output + ": " + std::strerror(errno));
  }
  created_output_ = true;
  const std::string result_dir = task_param_["result_dir"].get<std::string>();
  for (const std::string& dir : {result_dir, TaskPaths(result_dir).data_dir()}) {
    if (!CreateOwnDir(dir)) {
      throw cli::BaseException("Failed to create the work directory " + dir + ": " + std::strerror(errno));
    }
  }
}

void MemAllocTasker::collect() {
  cli::perf_profile("collect", [this] { collect_stage(); });
}

void MemAllocTasker::collect_stage() {
  Output::info("collect start");
  mount_debugfs();
  run_sampling();
  umount_debugfs();
  Output::info("collect end");
}

void MemAllocTasker::mount_debugfs() {
  const DebugfsShare::Joined joined =
      debugfs_.join([] { return run_command({"mount", "-t", "debugfs", "debugfs", std::string(kDebugfs)}); });
  if (joined == DebugfsShare::Joined::kMountFailed) Output::error("Mount debugfs failed");
}

void MemAllocTasker::umount_debugfs() {
  switch (debugfs_.leave([] { return run_command({"umount", std::string(kDebugfs)}); })) {
    case DebugfsShare::Left::kUnmountFailed:
      Output::error("Umount debugfs failed");
      break;
    case DebugfsShare::Left::kHandedOver:
      Output::info("debugfs stays mounted at %s while another task uses it; it is unmounted after the last one",
                   std::string(kDebugfs));
      break;
    case DebugfsShare::Left::kKept:
      Output::warning("debugfs stays mounted at %s: %s, so whether another task still uses it cannot be told",
                      std::string(kDebugfs), debugfs_.lock_error());
      break;
    case DebugfsShare::Left::kNothing:
    case DebugfsShare::Left::kUnmounted:
      break;
  }
}

void MemAllocTasker::run_sampling() {
  const time_t started = time(nullptr);
  const std::string start_text = support::timestamp_to_timeformat(static_cast<double>(started));
  const SamplingResult result = MemwatchSampling(task_param_).memwatch_sampling_task();
  const TaskPaths paths(task_param_["result_dir"].get<std::string>());
  const bool saved = support::save_common_data(start_text, paths.data_dir());
  const int save_error = errno;
  if (cli::SignalFlag::sigquit_flag) return;
  if (result.status == 0 && !saved) {
    // The collection is not all there: it failed as a run whose records cannot be written.
    Output::error("cannot write " + paths.common_info_file() + ": " + std::strerror(save_error));
    throw cli::CollectFailed("Failed to execute the memalloc collection task, errcode: " +
                             std::string(SA_USAGE_CMD_OR_PROCESS_FAIL.code));
  }
  if (result.status != 0) {
    if (result.info == SA_USAGE_MEM_NOT_ENOUGH.code) {
      Output::error(
          "Failed to execute the memalloc collection task. The available memory is less than the required minimum "
          "memory space. Clear or increase the memory, and then run the task again.");
    }
    throw cli::CollectFailed("Failed to execute the memalloc collection task, errcode: " + result.info);
  }
  Output::info("exec_collect result is " + sampling_text(result) + "}");
}

void MemAllocTasker::report() {
  cli::perf_profile("report", [this] { report_stage(); });
}

void MemAllocTasker::report_stage() {
  Output::info("report start");
  Output::info("export start");
  // After a SIGTERM the base has finalized the task: its work directory is gone, and there
  // is nothing left to package.
  if (package_ && !terminated_) {
    const std::string archive = task_param_["output_dir"].get<std::string>() + ".tar";
    // A SIGTERM (or SIGHUP) that came while the archive was written is served before the
    // archive takes its name: it finalizes the task, which then leaves no archive.
    const auto still_wanted = [this] {
      cli::SignalQueue::dispatch();
      return !terminated_;
    };
    CliExportUtil exporter;
    const bool exported = exporter.export_task_info(task_param_, output_id_, still_wanted);
    // Then O holds the collection: finalize leaves it.
    output_kept_ = exporter.output_kept();
    if (exported) {
      Output::message("The report " + archive + " is generated successfully.\n" +
                      "To view summary report. you can run: travek report -i " + archive + "\n" +
                      "To view detail report. you can import the report to the WebUI or IDE to view details.");
    } else if (!terminated_) {
      // The user asked for the archive and has none: the task failed.
      set_return_code(1);
    }
  }
  Output::info("export end");
  Output::info("report end");
}

void MemAllocTasker::finalize() {
  Output::info("finalize start");
  umount_debugfs();
  remove_process_id_file();
  remove_output_dir();
  Output::info("finalize end");
}

void MemAllocTasker::remove_process_id_file() const {
  const std::string path = cli::path_join(tool_dir_, std::string(PROCESS_ID_FILE));
  if (!task_io::exists(path)) return;
  const std::optional<pid_t> pid = pid_in_file(path);
  // Another task may have launched the application it names: that file is not ours to
  // remove while its process runs elsewhere. A pid of no running process names nothing
  // anyone could stop.
  if (!pid || !(*pid == remembered_pid_ || !running(*pid) || runs_below_us(*pid))) return;
  unlink(path.c_str());
}

void MemAllocTasker::remove_output_dir() const {
  if (!created_output_ || output_kept_) return;
  // Only the directory this task made: not one put in its place meanwhile.
  RemoveOwnDir(task_param_["output_dir"].get<std::string>(), output_id_);
}

void MemAllocTasker::terminate_request(int) {
  terminate_requested_ = true;
  if (!record_built_) {
    // Before the work directories exist there is no collection to stop, and nowhere the
    // request's files belong.
    throw cli::CollectFailed("Failed to terminal the memalloc collection task, errcode: " +
                             std::string(SA_USAGE_STOP_PID_FAIL.code));
  }
  if (!task_io::exists(TaskPaths(task_param_["result_dir"].get<std::string>()).data_dir())) {
    // Already packaged: nothing of the collection is left to stop.
    Output::info("terminal ret is: " + sampling_text(SamplingResult{}) + ", 'data': {}}");
    return;
  }
  if (const std::optional<pid_t> app = pid_in_file(cli::path_join(tool_dir_, std::string(PROCESS_ID_FILE)));
      app && running(*app) && runs_below_us(*app)) {
    remembered_pid_ = *app;
  }
  task_param_["taskType"] = "terminate";
  const SamplingResult result = MemwatchSampling(task_param_).memwatch_sampling_task();
  if (result.status != 0) {
    throw cli::CollectFailed("Failed to terminal the memalloc collection task, errcode: " + result.info);
  }
  Output::info("terminal ret is: " + sampling_text(result) + ", 'data': {}}");
}

void MemAllocTasker::wait_for_children() const {
  const auto deadline = std::chrono::steady_clock::now() + kChildrenGrace;
  for (pid_t child : own_children()) {
    // The guard ends after this program, not before.
    if (child == debugfs_.guard_pid()) continue;
    // The stage children share this program's process group. A process that the
    // application moved into a session of its own, adopted here when its parent ended (this
    // process adopts the samplers' orphans), is none of them: it is not waited for.
    if (getpgid(child) != getpgrp()) continue;
    // Waited for without reaping: the stage that started the child reaps it, and until
    // then its pid cannot name another process.
    const UniqueFd fd = OpenPidFd(child);
    if (!fd) continue;
    pollfd ready{fd.get(), POLLIN, 0};
    for (;;) {
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      const int n = poll(&ready, 1, static_cast<int>(std::max<long long>(left.count(), 0)));
      if (n > 0 || (n < 0 && errno != EINTR)) break;
      if (n == 0) {
        kill(child, SIGKILL);
        break;
      }
    }
  }
}

void MemAllocTasker::inner_sigint_handler(int signum) {
  Output::info("Catch signal: %s", signum);
  terminate_request(signum);
}

void MemAllocTasker::inner_sigquit_handler(int signum) {
  Output::info("Catch signal: %s", signum);
  terminate_request(signum);
}

void MemAllocTasker::inner_sigterm_handler(int signum) {
  Output::info("Catch signal: %s", signum);
  terminated_ = true;
  // The base finalizes next and removes O: the collection must be over by then, or the
  // sampler and the application would run on and the sampler child write into O again.
  if (!terminate_requested_) terminate_request(signum);
  wait_for_children();
}

}  // namespace travek::memwatch
