// The sampler of the diagnostic type "usage". The sampling driver runs `start_task` and
// `cancel_task` each in a child process of its own; both report only through the task files
// of the data directory D.
//
// start_task: checks the parameters, runs the sampler program (leakwatch, or
// libbpf_memleak on a kernel with BTF) with the command line of get_cmd, echoes its output,
// records the outcome in task_status.json and error.txt, has the report parsed into the
// stack tables of memwatch.db, and writes usage.txt and the common_info table. A failure's
// code reaches error.txt last, so that the driver's watcher, which stops the child once
// error.txt exists, never cuts the child off before its records are written. Every record
// is checked: the first that cannot be written (a full disk, say) ends the run as a failed
// one, printed with its reason, with the code 5001133606 in error.txt; when even error.txt
// cannot be written, the child ends with a non-zero exit status, which the driver reads.
//
// cancel_task: stops the application that the sampler launched and the sampler itself with
// SIGTERM (and a SIGCONT, so that a stopped one takes it). Only processes that are still this task's are signalled: a sampler pid only
// while it runs the sampler program, the application's pid (from the process_id.txt that
// all tasks of the install share) only while it is the child of this task's sampler, or
// the sampler's orphan that the task's main process adopted; a pid that has ended counts as
// stopped.
#pragma once

#include <sys/types.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "memwatch/env_check.h"
#include "memwatch/mem_public_sampling.h"
#include "memwatch/task_files.h"
#include "memwatch/usage_params.h"
#include "support/logger.h"

namespace travek::memwatch {

class MemUsageSampling : public MemPublicSampling {
 public:
  // `task_param` is the driver's record and must outlive this object (the driver adds keys
  // to it later). `tool_dir`: where the sampler programs and process_id.txt lie.
  explicit MemUsageSampling(const nlohmann::ordered_json& task_param, std::string tool_dir = executable_dir());

  void start_task();
  void cancel_task();

  // The parameters as the record holds them now, and the command line they give.
  void read_params();
  std::vector<std::string> get_cmd();
  // Prints the failure's text; false when a check fails.
  bool check_params();

  // The sampler program this object runs (chosen on first use).
  const CollectorProgram& collector() { return choice_.get_collect_type(); }
  // Whether the process runs one of the sampler programs of the tool directory.
  bool is_sampler_process(pid_t pid) const;
  // Whether the process is the application that one of these sampler pids launched (run
  // in a cancel child of the task's main process).
  bool is_launched_application(pid_t pid, const std::vector<pid_t>& sampler_pids) const;
  // Whether the process, ended or not, is an application whose sampler ended before it,
  // adopted by this process (the task's main process): its child, leading a session of its
  // own. Until this process reaps it, its pid names nothing else.
  bool is_adopted_application(pid_t pid) const;
  const std::string& tool_dir() const { return tool_dir_; }

 private:
  struct Failure {
    std::string_view code;     // for error.txt
    std::string_view entry;    // for task_status.json
    std::string detail;
  };
  void record_status_entry(std::string_view code, const std::string& detail);
  // False (errno set, logged) when task_status.json could not be written.
  bool write_status();
  // `write_failure` receives the first record of the run that could not be written.
  bool run(std::optional<Failure>& failure, std::string* err, double* sampled_seconds,
           std::optional<std::string>* write_failure);

  const nlohmann::ordered_json& task_param_;
  std::string tool_dir_;
  CollectorChoice choice_;
  UsageParams params_;
  TaskPaths paths_;
  nlohmann::ordered_json status_;
  std::shared_ptr<support::Logger> log_;
  std::shared_ptr<support::Logger> storage_log_;
};

// Decimal pids, one per line; lines that are not whole numbers are skipped (and logged).
std::vector<pid_t> read_pid_lines(const std::string& path, support::Logger* log);

}  // namespace travek::memwatch
