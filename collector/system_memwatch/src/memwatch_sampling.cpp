#include "memwatch/memwatch_sampling.h"

#include <signal.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <system_error>
#include <thread>

#include "collector_common/install_paths.h"
#include "collector_common/output.h"
#include "collector_common/signals.h"
#include "common/kill.h"
#include "common/path_safety.h"
#include "common/posix.h"
#include "memwatch/logger_util.h"
#include "task_io.h"

namespace travek::memwatch {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::ordered_json;
using namespace std::chrono_literals;

constexpr std::string_view kUsage = "usage";
constexpr std::string_view kException = "mem_exception";

json fresh_status() { return json{{"error_info_list", json::array()}, {"success_info", ""}}; }

std::string trimmed(std::string_view text) {
  while (!text.empty() && std::isspace(static_cast<unsigned char>(text.front()))) text.remove_prefix(1);
  while (!text.empty() && std::isspace(static_cast<unsigned char>(text.back()))) text.remove_suffix(1);
  return std::string(text);
}

std::vector<std::string_view> words_of(std::string_view line) {
  std::vector<std::string_view> words;
  for (std::size_t at = 0; at < line.size();) {
    while (at < line.size() && std::isspace(static_cast<unsigned char>(line[at]))) ++at;
    std::size_t end = at;
    while (end < line.size() && !std::isspace(static_cast<unsigned char>(line[end]))) ++end;
    if (end > at) words.push_back(line.substr(at, end - at));
    at = end;
  }
  return words;
}

// Shared by a start and its detached watcher: the watcher holds the lock while it tests the
// error watch and signals, so the driver, once it has cleared the watch and taken the lock,
// knows that no signal of the watcher can reach a child it reaps.
struct WatchState {
  std::mutex lock;
};

// The logger is borrowed: the watcher logs only while the watch is on, and the start that
// owns the logger clears the watch (under the lock) before it returns. So what the thread
// still owns when it ends, perhaps while the program exits, needs no other object.
void watch_error_file(std::shared_ptr<WatchState> state, std::string error_file, std::vector<pid_t> children,
                      support::Logger* log) {
  for (;;) {
    {
      const std::lock_guard<std::mutex> guard(state->lock);
      if (!MemwatchSampling::error_watch()) return;
      if (task_io::exists(error_file)) {
        for (pid_t child : children) {
          log->warning("error file found, stopping child %d", child);
          if (const int rc = common::system_kill(child, "15"); rc != 0) {
            log->error("failed to stop child %d: %d", child, rc);
          }
        }
      }
    }
    std::this_thread::sleep_for(1s);
  }
}

// Waits until the child has ended, leaving it unreaped; signals are handled meanwhile.
void wait_ended(pid_t pid) {
  ChildWatch watch(pid);
  while (!task_io::ended_unreaped(pid)) {
    if (watch.fd() >= 0) {
      cli::wait_readable(watch.fd(), std::chrono::milliseconds::max());
    } else {
      cli::sleep_for(100ms);
    }
  }
}

}  // namespace

SamplingResult classify_error_text(const std::string& text) {
  SamplingResult result;
  // The file exists, so the collection failed, even when it holds no line.
  if (text.empty()) result.status = 1;
  for (std::size_t start = 0; start < text.size();) {
    const std::size_t end = text.find('\n', start);
    const std::string line = text.substr(start, end == std::string::npos ? std::string::npos : end - start + 1);
    start = end == std::string::npos ? text.size() : end + 1;
    const std::vector<std::string_view> words = words_of(line);
    if (words.size() >= 2) {
      std::string_view second = words[1];
      while (!second.empty() && second.front() == ',') second.remove_prefix(1);
      while (!second.empty() && second.back() == ',') second.remove_suffix(1);
      if (second == "-15") continue;
    }
    if (line.find("MemoryDiagnostics") != std::string::npos || line.find("Password") != std::string::npos ||
        line.find("ZirIzozeruva") != std::string::npos || std::isdigit(static_cast<unsigned char>(line[0]))) {
      result.status = 1;
      result.info = trimmed(line);
      return result;
    }
    result.status = 1;
    result.info += line + ";";
  }
  return result;
}

std::atomic<bool>& MemwatchSampling::error_watch() {
  static std::atomic<bool> watch{true};
  return watch;
}

MemwatchSampling::MemwatchSampling(const json& task_param, std::string tool_dir)
    : task_param_(task_param),
      paths_(task_param.value("result_dir", std::string())),
      status_(fresh_status()),
      log_(LoggerUtil::init_log(MEMWATCH_LOG, LoggerUtil::collector_log_dir())) {
  task_param_["pid_file"] = paths_.pid_file();
  usage_ = std::make_unique<MemUsageSampling>(task_param_, std::move(tool_dir));
  start_ops_.emplace(kUsage, [this] { usage_->start_task(); });
  cancel_ops_.emplace(kUsage, [this] { usage_->cancel_task(); });
}

SamplingResult MemwatchSampling::memwatch_sampling_task() {
  SamplingResult result;
  try {
    make_dirs(paths_.data_dir());
  } catch (const std::system_error& failure) {
    log_->error("%s", failure.what());
  }
  task_param_["error_file"] = paths_.error_file();
  const std::string type = task_param_.value("taskType", std::string());
  if (type == "start") {
    result = start();
  } else if (type == "stop") {
    result = stop();
  } else if (type == "terminate") {
    result = terminate();
  } else {
    result = {1, "Unsupported task type: " + type, json::object()};
  }
  if (result.status != 0) log_->warning("check launcher application path auth failed, info:%s.", result.info);
  return result;
}

pid_t MemwatchSampling::fork_child(const std::string& type, const Operation& operation) {
  std::fflush(nullptr);
  const pid_t pid = cli::fork_stage_child();
  if (pid == 0) {
    int code = 0;
    try {
      operation();
    } catch (const std::exception& failure) {
      log_->error("%s child failed: %s", type, failure.what());
      code = 1;
    } catch (...) {
      code = 1;
    }
    std::fflush(nullptr);
    _exit(code);
  }
  if (pid < 0) log_->error("cannot start the %s child: %s", type, std::strerror(errno));
  return pid;
}

SamplingResult MemwatchSampling::start() {
  // The application a sampler launched outlives a sampler ended by SIGTERM; it then comes
  // to this process rather than to init, so that a terminate still knows it for this
  // task's, even after the start child has ended.
  if (prctl(PR_SET_CHILD_SUBREAPER, 1) != 0) log_->warning("cannot adopt the samplers' orphans");
  std::vector<std::string> types;
  if (const auto it = task_param_.find("diagnostic_type"); it != task_param_.end() && it->is_array()) {
    for (const auto& type : *it) {
      if (type.is_string()) types.push_back(type.get<std::string>());
    }
  }
  std::string task_info;
  for (const auto& type : types) task_info += type + "\n";
  if (!task_io::write_text(paths_.task_info_file(), task_info)) {
    // Without it no terminate could find the collection: none is started. The reason goes
    // to the console too: the code alone tells nothing of it.
    const std::string failure = "cannot write " + paths_.task_info_file() + ": " + std::strerror(errno);
    log_->error("%s", failure);
    cli::Output::error(failure);
    return record_failure(SA_USAGE_CMD_OR_PROCESS_FAIL.code);
  }

  bool unstarted = false;
  for (const auto& type : types) {
    const auto op = start_ops_.find(type);
    if (op == start_ops_.end()) {
      log_->warning("Unsupported diagnostic type to start: %s", type);
      continue;
    }
    const pid_t pid = fork_child(type, op->second);
    if (pid > 0) {
      children_.push_back(pid);
    } else {
      unstarted = true;
    }
  }
  auto state = std::make_shared<WatchState>();
  std::thread(watch_error_file, state, paths_.error_file(), children_, log_.get()).detach();

  const bool wait_all = std::find(types.begin(), types.end(), kException) != types.end();
  std::vector<pid_t> waited = children_;
  if (!wait_all && waited.size() > 1) waited.resize(1);
  for (pid_t pid : waited) wait_ended(pid);
  error_watch() = false;
  { const std::lock_guard<std::mutex> guard(state->lock); }
  bool crashed = false;
  bool failed = unstarted;
  for (pid_t pid : waited) {
    const std::optional<ExitStatus> end = WaitExit(pid);
    if (end && !end->exited) {
      log_->warning("child %d ended by signal %d", pid, end->signal);
      crashed = true;
    } else if (end && end->code != 0) {
      // It could not record how its run ended (its records could not be written).
      log_->warning("child %d ended with %d", pid, end->code);
      failed = true;
    }
  }
  stop_orphaned_applications();
  // A child that was not started, that failed to record its end, or that died by a signal
  // that no stop explains, failed without recording it.
  if (failed || (crashed && !task_io::exists(paths_.stop_flag_file()))) {
    stop_failed_samplers();
    return record_failure(SA_USAGE_CMD_OR_PROCESS_FAIL.code);
  }

  if (task_io::exists(paths_.stop_flag_file())) {
    status_["success_info"] = std::string(TERM_COLLECT_IN_ADVANCE.code);
    if (!task_io::write_json(paths_.task_status_file(), status_)) {
      log_->error("cannot write %s: %s", paths_.task_status_file(), std::strerror(errno));
      stop_failed_samplers();
      return record_failure(SA_USAGE_CMD_OR_PROCESS_FAIL.code);
    }
  }
  if (task_io::exists(paths_.error_file())) {
    stop_failed_samplers();
    return classify_error_file();
  }
  remove_pid_files();
  return {};
}

SamplingResult MemwatchSampling::record_failure(std::string_view code) {
  // A data directory that is gone was removed by the task's finalize (a SIGTERM or SIGHUP
  // while the children were stopped): the appender would make it again, and the task's
  // output with it, which nobody would then remove.
  if (!task_io::exists(paths_.error_file()) && task_io::exists(paths_.data_dir())) {
    try {
      _write_msg(paths_.error_file(), code);
    } catch (const std::system_error& failure) {
      log_->error("%s", failure.what());
    }
  }
  SamplingResult result = classify_error_file();
  // An error.txt that could be created but not written (a full disk) tells nothing more.
  if (result.info.empty()) result = {1, std::string(code), json::object()};
  return result;
}

void MemwatchSampling::stop_orphaned_applications() {
  for (pid_t pid : read_pid_lines(cli::path_join(usage_->tool_dir(), std::string(PROCESS_ID_FILE)), log_.get())) {
    if (!usage_->is_adopted_application(pid)) continue;
    // Its pid stays this process's until it is reaped here: the group it leads can be no
    // other's.
    log_->warning("stopping the process group of application %d, which outlived its sampler", pid);
    if (killpg(pid, SIGKILL) != 0 && errno != ESRCH) log_->error("cannot stop group %d: %s", pid, std::strerror(errno));
    WaitExit(pid);
  }
}

void MemwatchSampling::stop_failed_samplers() {
  for (pid_t pid : read_pid_lines(paths_.pid_file(), log_.get())) {
    if (!usage_->is_sampler_process(pid)) {
      log_->info("PID %d has ended or runs no sampler; not signalled", pid);
      continue;
    }
    if (const int rc = common::system_kill(pid, "15"); rc != 0) {
      log_->error("failed to stop PID %d: %d", pid, rc);
    } else {
      kill(pid, SIGCONT);  // a stopped sampler would keep the SIGTERM pending
    }
  }
  // Nothing of this task writes exception_pid.txt: a pid there is signalled only when it
  // names a process of this task (one that runs below it), never any process at all.
  for (pid_t pid : read_pid_lines(paths_.exception_pid_file(), log_.get())) {
    if (!task_io::runs_below(pid, getpid())) {
      log_->info("PID %d has ended or is not this task's; not signalled", pid);
      continue;
    }
    if (const int rc = common::system_kill(pid, "15"); rc != 0) log_->error("failed to stop PID %d: %d", pid, rc);
  }
}

void MemwatchSampling::remove_pid_files() {
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(paths_.data_dir(), ec)) {
    const std::string name = entry.path().filename().string();
    if (!name.ends_with("_pid.txt")) continue;
    log_->warning("remove %s", name);
    std::error_code removed;
    fs::remove(entry.path(), removed);
  }
}

SamplingResult MemwatchSampling::classify_error_file() {
  return classify_error_text(task_io::read_text(paths_.error_file()).value_or(""));
}

SamplingResult MemwatchSampling::terminate() {
  if (!task_io::write_text(paths_.stop_flag_file(), "")) log_->error("cannot create %s", paths_.stop_flag_file());
  return cancel();
}

SamplingResult MemwatchSampling::stop() {
  SamplingResult result = cancel();
  std::error_code ec;
  fs::remove(paths_.task_status_file(), ec);
  return result;
}

SamplingResult MemwatchSampling::cancel() {
  error_watch() = false;
  const std::optional<std::string> task_info = task_io::read_text(paths_.task_info_file());
  if (!task_info) {
    // No collection was started here: there is nothing this request could stop.
    log_->error("cannot read %s", paths_.task_info_file());
    return {1, std::string(SA_USAGE_STOP_PID_FAIL.code), json::object()};
  }
  std::vector<pid_t> children;
  for (const std::string& piece : task_io::split_lines(*task_info)) {
    const auto op = cancel_ops_.find(piece);
    if (piece.empty() || op == cancel_ops_.end()) {
      log_->warning("Unsupported diagnostic type to cancel: %s", piece);
      continue;
    }
    if (const pid_t pid = fork_child(piece, op->second); pid > 0) {
      children.push_back(pid);
    } else {
      return record_failure(SA_USAGE_STOP_PID_FAIL.code);  // nothing was stopped
    }
  }
  bool failed = false;
  for (pid_t pid : children) {
    ExitStatus end;
    if (cli::wait_child(pid, &end) && !end.Succeeded()) failed = true;
  }
  // A cancel child that ended otherwise could not record what it did.
  if (failed) return record_failure(SA_USAGE_STOP_PID_FAIL.code);
  if (task_io::exists(paths_.error_file())) return classify_error_file();
  log_->info("Normal Terminate");
  return {};
}

}  // namespace travek::memwatch
