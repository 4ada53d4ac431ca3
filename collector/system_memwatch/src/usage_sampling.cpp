#include "memwatch/usage_sampling.h"

#include <signal.h>
#include <time.h>
#include <unistd.h>


#include <algorithm>
#include <array>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <limits>
#include <map>
#include <sstream>
#include <system_error>

#include "collector_common/output.h"
#include "common/posix.h"
#include "common/terminal_text.h"
#include "support/file_logger.h"
#include "memwatch/error_filter.h"
#include "memwatch/logger_util.h"
#include "memwatch/mem_data_storage.h"
#include "memwatch/report_parser.h"
#include "memwatch/sampler_process.h"
#include "task_io.h"

namespace travek::memwatch {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::ordered_json;
using cli::Output;

constexpr std::string_view kHashFull = "Hash map is full.";
constexpr std::string_view kNoMemory = "Cannot allocate memory";
// The sampler programs of an install: the chosen one may exec the other.
constexpr std::array<std::string_view, 2> kSamplerNames = {"libbpf_memleak", "leakwatch"};

// The run's own log in D; a null logger when it cannot be made there.
std::shared_ptr<support::Logger> collection_logger(const std::string& log_dir) {
  try {
    return support::file_log::init_log("collection.log", log_dir);
  } catch (const support::file_log::LogInitError&) {
    return std::make_shared<support::NullLog>("collection");
  }
}

json fresh_status() { return json{{"error_info_list", json::array()}, {"success_info", ""}}; }

void ignore_interrupts() {
  signal(SIGINT, SIG_IGN);
  signal(SIGQUIT, SIG_IGN);
}

std::string link_target(const std::string& path) {
  std::error_code ec;
  const fs::path target = fs::read_symlink(path, ec);
  return ec ? std::string() : target.string();
}

// The state, parent and session of a process; none when it is gone, or when it has ended
// (a zombie) unless `ended_too`.
std::optional<task_io::ProcessState> ids_of(pid_t pid, bool ended_too = false) {
  const std::optional<task_io::ProcessState> state = task_io::process_state(pid);
  if (!state || state->state == 'X' || (state->state == 'Z' && !ended_too)) return std::nullopt;
  return state;
}

// MemAvailable in GB, else MemFree + Buffers + Cached, else -1.
double available_memory_gb() {
  std::optional<std::string> info = task_io::read_text("/proc/meminfo");
  if (!info) return -1;
  std::map<std::string, double> kb;
  std::istringstream lines(*info);
  for (std::string key; lines >> key;) {
    double value = 0;
    lines >> value;
    kb[key] = value;
    lines.ignore(std::numeric_limits<std::streamsize>::max(), '\n');
  }
  if (kb.count("MemAvailable:")) return kb["MemAvailable:"] / 1048576;
  if (kb.count("MemFree:") && kb.count("Buffers:") && kb.count("Cached:")) {
    return (kb["MemFree:"] + kb["Buffers:"] + kb["Cached:"]) / 1048576;
  }
  return -1;
}

constexpr std::array<std::string_view, 1> kTabs = {"\t"};

constexpr std::string_view kErrorMark = "[ERROR]";

// One line of the sampler's error output without its colours and surrounding blanks; with
// `marked`, set when the sampler marked it as an error, whose mark is then left out too.
std::string clean_line(std::string_view raw, bool* marked = nullptr) {
  std::string line;
  for (std::size_t i = 0; i < raw.size(); ++i) {
    if (raw[i] == '\x1b' && i + 1 < raw.size() && raw[i + 1] == '[') {
      for (i += 2; i < raw.size() && (raw[i] < 0x40 || raw[i] > 0x7e); ++i) {
      }
      continue;
    }
    line += raw[i];
  }
  std::string_view text(line);
  const auto trim = [&] {
    while (!text.empty() && std::isspace(static_cast<unsigned char>(text.front()))) text.remove_prefix(1);
    while (!text.empty() && std::isspace(static_cast<unsigned char>(text.back()))) text.remove_suffix(1);
  };
  trim();
  const bool is_error = text.starts_with(kErrorMark);
  if (is_error) text.remove_prefix(kErrorMark.size());
  if (marked != nullptr) *marked = is_error;
  trim();
  return std::string(text);
}

// The last line of the sampler's error output that holds text, without its colours and
// its "[ERROR]" mark, other control characters shown as escapes; empty when there is none.
std::string last_words(const std::string& err) {
  for (std::size_t end = err.size(); end > 0;) {
    const std::size_t newline = err.rfind('\n', end - 1);
    const std::size_t start = newline == std::string::npos ? 0 : newline + 1;
    if (const std::string text = clean_line(std::string_view(err).substr(start, end - start)); !text.empty()) {
      return TerminalEscaped(text, kTabs);
    }
    end = start == 0 ? 0 : start - 1;
  }
  return "";
}

// The lines that the sampler marked as errors, in order and cleaned as above: what it says
// of its target (an application that ended with a failure, say).
std::vector<std::string> error_lines(const std::string& err) {
  std::vector<std::string> lines;
  for (std::size_t start = 0; start < err.size();) {
    const std::size_t end = std::min(err.find('\n', start), err.size());
    bool marked = false;
    const std::string text = clean_line(std::string_view(err).substr(start, end - start), &marked);
    if (marked && !text.empty()) lines.push_back(TerminalEscaped(text, kTabs));
    start = end + 1;
  }
  return lines;
}

// How the sampler failed, for the console: the status and error file keep only a code,
// and go with the work directory. A sampler that gives up says why last; what one ended by
// a signal said last is no reason (BCC's notes, say).
std::string sampler_failure_text(const ExitStatus& status, const std::string& err) {
  if (!status.exited) {
    return "The sampler was ended by signal " + std::to_string(status.signal) + " (" + strsignal(status.signal) + ")";
  }
  std::string text = "The sampler ended with exit status " + std::to_string(status.code);
  if (const std::string words = last_words(err); !words.empty()) text += ": " + words;
  return text;
}

// Why a sampler that outlived its bound was stopped.
std::string overrun_text(long long duration, const SamplerBound& bound, bool killed) {
  const auto seconds = [](std::chrono::milliseconds span) {
    return std::to_string(std::chrono::duration_cast<std::chrono::seconds>(span).count());
  };
  std::string text = "The sampler was still running " + seconds(bound.allowance) + " s after its duration of " +
                     std::to_string(duration) + " s and its reports were due, and was stopped";
  if (killed) text += "; it outlived SIGTERM by " + seconds(bound.kill_grace) + " s and was killed";
  return text;
}

std::string three_decimals(double seconds) {
  char text[64];
  std::snprintf(text, sizeof text, "%.3fs", seconds);
  return text;
}

}  // namespace

std::vector<pid_t> read_pid_lines(const std::string& path, support::Logger* log) {
  std::vector<pid_t> pids;
  std::optional<std::string> text = task_io::read_text(path);
  if (!text) return pids;
  for (const std::string& line : task_io::split_lines(*text)) {
    if (line.empty()) continue;
    if (std::optional<pid_t> pid = task_io::parse_pid(line)) {
      pids.push_back(*pid);
    } else if (log != nullptr) {
      log->warning("%s holds a line that is no pid: %s", path, line);
    }
  }
  return pids;
}

MemUsageSampling::MemUsageSampling(const json& task_param, std::string tool_dir)
    : task_param_(task_param),
      tool_dir_(std::move(tool_dir)),
      choice_(tool_dir_),
      paths_(task_param.value("result_dir", std::string())),
      status_(fresh_status()),
      log_(LoggerUtil::init_log(MEM_USAGE_LOG, LoggerUtil::collector_log_dir())),
      storage_log_(LoggerUtil::init_log(MEM_CONSUME_LOG, LoggerUtil::collector_log_dir())) {}

void MemUsageSampling::read_params() { params_ = read_usage_params(task_param_); }

std::vector<std::string> MemUsageSampling::get_cmd() { return usage_command(params_, collector().path); }

bool MemUsageSampling::check_params() {
  if (std::optional<std::string> failure = check_usage_params(params_)) {
    Output::error(*failure);
    log_->error("%s", *failure);
    return false;
  }
  return true;
}

bool MemUsageSampling::is_sampler_process(pid_t pid) const {
  const std::string exe = link_target("/proc/" + std::to_string(pid) + "/exe");
  if (exe.empty()) return false;
  for (std::string_view name : kSamplerNames) {
    std::error_code ec;
    const fs::path program = fs::canonical(fs::path(tool_dir_) / name, ec);
    if (!ec && program.string() == exe) return true;
  }
  return false;
}

bool MemUsageSampling::is_launched_application(pid_t pid, const std::vector<pid_t>& sampler_pids) const {
  const std::optional<task_io::ProcessState> ids = ids_of(pid);
  if (!ids) return false;  // gone
  if (std::find(sampler_pids.begin(), sampler_pids.end(), ids->parent) != sampler_pids.end()) return true;
  // A sampler ended by SIGTERM leaves its application to the task's main process, which
  // adopts the sampler's orphans (see MemwatchSampling); the sampler starts it in a session
  // of its own, which no other child of the task leads.
  return ids->parent == getppid() && ids->session == pid;
}

bool MemUsageSampling::is_adopted_application(pid_t pid) const {
  const std::optional<task_io::ProcessState> ids = ids_of(pid, true);
  return ids && ids->parent == getpid() && ids->session == pid;
}

void MemUsageSampling::record_status_entry(std::string_view code, const std::string& detail) {
  status_["error_info_list"].push_back(json{{std::string(code), json::array({json::array({detail})})}});
}

bool MemUsageSampling::write_status() {
  if (task_io::write_json(paths_.task_status_file(), status_)) return true;
  const int error = errno;
  log_->error("cannot write %s: %s", paths_.task_status_file(), std::strerror(error));
  errno = error;
  return false;
}

bool MemUsageSampling::run(std::optional<Failure>& failure, std::string* err, double* sampled_seconds,
                           std::optional<std::string>* write_failure) {
  const std::vector<std::string> argv = get_cmd();
  log_->info("sampler command: %s", argv.front());
  SamplerRun request{.argv = argv, .stdout_spool = paths_.sampler_output_file()};
  // Checked before the run: integers, the interval 1 to 60 s and the duration at least that.
  const long long duration = params_.duration.value_or(0);
  // Beyond some ten thousand years there is nothing to bound (nor milliseconds to count it in).
  constexpr long long kLongestBounded = 1LL << 38;
  if (duration < kLongestBounded) {
    request.bound = SamplerBound{.duration = std::chrono::seconds(duration),
                                 .interval = std::chrono::seconds(params_.interval.value_or(0)),
                                 .reports = params_.count};
  }
  request.on_started = [this, write_failure](pid_t pid) {
    try {
      _write_msg(paths_.pid_file(), std::to_string(pid));
    } catch (const std::system_error& error) {
      // No terminate could find it, and the run's records could not be kept either: it
      // is stopped at once.
      log_->error("%s", error.what());
      if (!*write_failure) *write_failure = error.what();
      return true;
    }
    // A terminate that came before the pid was recorded found nothing to stop.
    return task_io::exists(paths_.stop_flag_file());
  };
  const SamplerOutcome outcome = run_sampler(request);
  *err = outcome.err;
  *sampled_seconds = outcome.sampled_seconds;
  if (!outcome.spool_error.empty() && !*write_failure) *write_failure = outcome.spool_error;
  std::string_view code = SA_USAGE_CMD_OR_PROCESS_FAIL.code;
  std::string detail = outcome.err;
  switch (outcome.end) {
    case SamplerOutcome::End::kNotStarted:
      log_->error("%s", outcome.start_error);
      Output::error(outcome.start_error);
      detail = outcome.start_error;
      break;
    case SamplerOutcome::End::kTimedOut:
      log_->error("Subprocess timed out");
      Output::error("The sampler did not end in time once its output had ended, and was killed");
      break;
    case SamplerOutcome::End::kOverran: {
      detail = overrun_text(duration, *request.bound, outcome.killed);
      log_->error("%s", detail);
      Output::error(detail);
      break;
    }
    case SamplerOutcome::End::kEnded: {
      const ExitStatus& status = outcome.status;
      if (status.Succeeded() || (!status.exited && status.signal == SIGTERM) || outcome.stopped_by_us) return true;
      log_->error("the sampler ended with %d", status.SignedCode());
      Output::error(sampler_failure_text(status, outcome.err));
      if (outcome.err.find(kNoMemory) != std::string::npos) {
        log_->error("available memory: %.3f GB", available_memory_gb());
        code = SA_USAGE_MEM_NOT_ENOUGH.code;
      }
      break;
    }
  }
  failure = Failure{code, SA_USAGE_RUN_FAIL.code, error_info_filter(detail)};
  return false;
}

void MemUsageSampling::start_task() {
  ignore_interrupts();
  const auto started = std::chrono::steady_clock::now();
  const time_t start_time = time(nullptr);
  std::shared_ptr<support::Logger> collection = collection_logger(paths_.collection_log_dir());
  collection->critical("Collection start");
  read_params();

  // The code that error.txt receives, last of all.
  std::optional<std::string_view> error_code;
  // The first of the run's records that could not be written. Unless a failure came
  // before, it decides the outcome: a result that is not all there is no result.
  std::optional<std::string> write_failure;
  const auto wrote = [&](bool written, const std::string& path) {
    if (!written && !write_failure) write_failure = "cannot write " + path + ": " + std::strerror(errno);
    return written;
  };
  const auto remove_spool = [&] {
    std::error_code ec;
    fs::remove(paths_.sampler_output_file(), ec);
  };
  const auto finish = [&] {
    remove_spool();
    if (write_failure && !error_code) {
      Output::error(*write_failure);
      log_->error("%s", *write_failure);
      record_status_entry(SA_USAGE_RUN_FAIL.code, error_info_filter(*write_failure));
      write_status();  // may fail as well: error.txt, or else this child's exit status, tells
      error_code = SA_USAGE_CMD_OR_PROCESS_FAIL.code;
    }
    if (error_code) _write_msg(paths_.error_file(), *error_code);
  };

  if (!check_params()) {
    record_status_entry(SA_USAGE_PARAM_INVALID.code, "");
    wrote(write_status(), paths_.task_status_file());
    error_code = SA_USAGE_PARAM_INVALID.code;
    finish();
    return;
  }
  std::optional<Failure> failure;
  std::string err;
  double sampled_seconds = 0;
  if (!run(failure, &err, &sampled_seconds, &write_failure)) {
    record_status_entry(failure->entry, failure->detail);
    wrote(write_status(), paths_.task_status_file());
    error_code = failure->code;
    finish();
    return;
  }
  if (write_failure) return finish();

  std::string_view success = APP_FINISH.code;
  const double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  if (err.find(kHashFull) != std::string::npos) {
    Output::error(std::string(kHashFull));
    success = SU_HASH_FULL.code;
  } else if (elapsed >= static_cast<double>(params_.duration.value_or(0))) {
    success = SUCCESS_TIME_OUT.code;
  } else if (task_io::exists(paths_.stop_flag_file())) {
    success = TERM_COLLECT_IN_ADVANCE.code;
  }
  status_["success_info"] = std::string(success);
  if (!wrote(write_status(), paths_.task_status_file())) return finish();
  collection->critical("Get all process finished");

  const ParseResult parse = LeakReportParser(log_, storage_log_).handle_result(paths_.sampler_output_file(), paths_.data_dir());
  // report.json holds the output now; the spool must not count in common_info's data size.
  remove_spool();
  if (!parse.write_error.empty()) {
    write_failure = parse.write_error;
    return finish();
  }
  if (!parse.parsed) {
    // The time the sampler sampled counts, from its first line to its last: not the build
    // of its eBPF program before, nor the release of its probes after.
    const double shortest = static_cast<double>(std::max<long long>(params_.interval.value_or(0), 5));
    if (parse.pieces < static_cast<std::size_t>(params_.count) + 1 && sampled_seconds < shortest) {
      // Why it ended so soon is what the sampler said of its target (its application's
      // exit status, say); the status and error file keep only the codes.
      for (const std::string& line : error_lines(err)) Output::error(line);
      record_status_entry(SA_USAGE_RUN_SHORT.code, three_decimals(sampled_seconds));
      error_code = SA_USAGE_RUN_TOO_SHORT.code;
    } else {
      record_status_entry(SA_USAGE_RUN_BBC_FAIL.code, "");
      error_code = SA_USAGE_RUN_BBC_FAIL.code;
    }
    wrote(write_status(), paths_.task_status_file());
  }
  const std::string usage = std::to_string(params_.interval.value_or(0)) + "," + std::to_string(parse.intervals_seen) +
                            "," + collector().path;
  if (!wrote(task_io::write_text(paths_.usage_file(), usage), paths_.usage_file())) return finish();
  try {
    write_common_info(paths_.db_file(), start_time, time(nullptr));
  } catch (const std::exception& error) {
    if (!write_failure) write_failure = "cannot write the common_info table of " + paths_.db_file() + ": " + error.what();
    return finish();
  }
  log_->critical("task is completed!");
  collection->critical("Collection finished");
  finish();
}

void MemUsageSampling::cancel_task() {
  ignore_interrupts();
  int status = 0;
  std::string info;
  const std::vector<pid_t> samplers = read_pid_lines(paths_.pid_file(), log_.get());
  const auto stop = [&](pid_t pid, bool ours) {
    if (!ours) {
      // Ended, or no longer this task's process: there is nothing of ours to stop, and no
      // signal whose outcome could count.
      log_->info("PID %d has ended or is not this task's; not signalled", pid);
      return;
    }
    if (Terminate(pid) || errno == ESRCH) {
      status = 0;
      info += " Stop succeeded, PID " + std::to_string(pid) + ";";
    } else {
      status = 1;
      info += " Stop failed, PID " + std::to_string(pid) + "; Error: " + std::strerror(errno);
    }
  };
  for (pid_t pid : read_pid_lines(tool_dir_ + "/" + std::string(PROCESS_ID_FILE), log_.get())) {
    stop(pid, is_launched_application(pid, samplers));
  }
  for (pid_t pid : samplers) stop(pid, is_sampler_process(pid));
  log_->info("cancel: %s", info);
  if (status == 1) {
    record_status_entry(SA_USAGE_STOP_PID_FAIL.code, "");
    write_status();
    _write_msg(paths_.error_file(), SA_USAGE_STOP_PID_FAIL.code);
  }
}

}  // namespace travek::memwatch
