// The task "memalloc" of allocwatch (reached through "travek doctor memalloc"): its parser
// and its tasker. The tasker checks the kernel, builds the task parameters record, creates
// the work directories O, O/memorydiagnostic and O/memorydiagnostic/data (each made by this
// task, never taken over), runs one sampling collection through the sampling driver with
// debugfs mounted (shared with the install's other tasks, see DebugfsShare), packages O into
// O.tar with --package, and removes O at the end, unless a step of the packing failed (a
// full disk, O.tar's name taken by another file): then O keeps the collection.
//
// Signals (through the tasker base): the first SIGINT or SIGQUIT becomes a terminate request
// for the running collection, whose results are still stored and packaged. Every SIGTERM
// (and SIGHUP, taken for one) makes that same request (once) before the base finalizes, and
// waits until the task's children have ended, so that nothing of the task outlives the
// finalize; the report stage then packages nothing, with or without --package, and an
// archive being written when the signal came is dropped before it takes its name. Killed
// outright, the task still leaves nothing running (its children have parent-death signals)
// and the debugfs it mounted unmounted (its guard); its work directory O stays then.
//
// With --package, an output named db.json is an option error: the archive holds the result's
// directory of that name and the task description db.json beside it, so no packing could
// ever succeed. The task needs root: without, it says so before it tries anything. An output path too long
// for the task's database, with --package an output name too long for the archive named
// after it, and sampler settings that the sampler run would refuse are refused before
// anything is created.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "collector_common/parsers.h"
#include "collector_common/tasker.h"
#include "common/path_safety.h"
#include "memwatch/debugfs_guard.h"

namespace travek::memwatch {

class MemAllocArgsParser : public cli::BaseArgsParser {
 public:
  static constexpr std::string_view TASK = "memalloc";
  static constexpr std::string_view OUTPUT = "output";
  static constexpr std::string_view DURATION = "duration";
  static constexpr std::string_view INTERVAL = "interval";
  static constexpr std::string_view TOP = "top";
  static constexpr std::string_view MIN_SIZE = "min_size";
  static constexpr std::string_view MAX_SIZE = "max_size";
  static constexpr std::string_view PID = "pid";
  static constexpr std::string_view WORKLOAD = "workload";
  // The largest 32-bit signed integer: "until the application ends".
  static constexpr long long DEFAULT_DURATION = 2147483647;

  // The default output path is fixed here: the working directory and the local time.
  MemAllocArgsParser();
  const std::string& default_output() const { return default_output_; }
  std::optional<std::string> refused_combination() const override;

 protected:
  void add_arguments(cli::FormatParser& parser) override;

 private:
  std::string default_output_;
};

class MemAllocTasker : public cli::BaseTasker {
 public:
  static constexpr std::string_view TASKER = "memalloc";

  explicit MemAllocTasker(cli::BaseArgsParser& parser);

  cli::BaseArgsParser& args_parser() override { return parser(); }
  void initialize() override;
  void collect() override;
  void analysis() override {}
  void report() override;
  void finalize() override;
  void inner_sigterm_handler(int signum) override;
  void inner_sigint_handler(int signum) override;
  void inner_sigquit_handler(int signum) override;

  const nlohmann::ordered_json& task_param() const { return task_param_; }

 private:
  // The record from the options; the work directories only once they exist.
  nlohmann::ordered_json make_task_param(bool with_dirs);
  void check_output_length();
  void check_sampler_settings();
  void build_task_param();
  void create_work_dirs();
  void collect_stage();
  void report_stage();
  void run_sampling();
  void mount_debugfs();
  void umount_debugfs();
  void terminate_request(int signum);
  void wait_for_children() const;
  void remove_process_id_file() const;
  void remove_output_dir() const;

  nlohmann::ordered_json task_param_;
  bool package_ = false;
  // This task's application, once a terminate request has seen it running.
  pid_t remembered_pid_ = -1;
  // O was made by this task (not found existing), so finalize may remove it; which
  // directory it made.
  bool created_output_ = false;
  FileId output_id_;
  // The export left O with the collection in it (the archive's name was taken).
  bool output_kept_ = false;
  bool record_built_ = false;
  bool terminate_requested_ = false;
  // A SIGTERM arrived: the base finalizes the task then, so no package is made.
  bool terminated_ = false;
  std::string tool_dir_;
  // debugfs, shared with the other tasks of the install.
  DebugfsShare debugfs_;
};

}  // namespace travek::memwatch
