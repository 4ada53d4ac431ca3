// The life of one sampler run: compile and load the eBPF program, launch the application or
// take the given process, attach the probes, print one report per interval until the count
// is reached, the target ends or the run is stopped, and clean up.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>

#include "common/posix.h"
#include "common/spawn.h"
#include "memleak_source.h"
#include "options.h"
#include "report.h"

namespace ebpf {
class BPF;
}

namespace zelvo_utils {

using leakwatch::BpfSource;
using leakwatch::TraceMode;

// A failure that ends the run early with exit status 1; its text goes to standard error.
class ToolFailure : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Writes "process_id.txt"-style pid files: refused when the path is or lies under a symbolic
// link, otherwise created or truncated with mode 0600 without following a link. Prints the
// error line itself; returns whether the file was written.
bool WritePidFile(const std::string& path, pid_t pid);

// The number of 0.1 s polls of one wait: the rest of the interval after the last build,
// rounded up, counted in whole milliseconds; 1 when the build took the whole interval.
long PollCount(std::int64_t intervalSeconds, std::chrono::milliseconds lastBuild);
// The interval in milliseconds, the largest number for intervals beyond it.
std::int64_t IntervalMs(std::int64_t intervalSeconds);

class BccTool {
 public:
  BccTool(CommandLine common, BpfSource source);
  virtual ~BccTool();
  BccTool(const BccTool&) = delete;
  BccTool& operator=(const BccTool&) = delete;

  // Runs the whole life cycle; returns the exit status.
  virtual int enter();

 protected:
  enum class TargetState { kRunning, kEnded };

  void _bcc_init();
  virtual void _init_subclass() {}
  void _command_run();
  void _do_attach();
  void _output();
  TargetState _monitor_status();
  void _print_outstanding(int k);
  virtual void _deal_bpf_data(int /*k*/) {}
  void _clean();
  void _record_pid(pid_t pid, const std::string& fileName);

  // Runs a step with the timing wrappers (debug timing outermost, then the profiler).
  void timed(const std::string& name, const std::function<void()>& step);
  bool target_ended() const;

  CommandLine common_;
  BpfSource source_;
  bool stop_ = false;
  bool kernel_trace_ = true;
  std::unique_ptr<ebpf::BPF> bpf_;
  pid_t pid_ = -1;
  TraceMode mode_ = TraceMode::kKernel;
  std::optional<travek::ChildWatch> app_;  // the launched application, if any
  std::optional<travek::HeldChild> held_app_;  // it, until the probes are attached
  // The sampler's pid namespace when it is not the initial one.
  std::optional<travek::PidNamespaceId> pid_namespace_;
  travek::UniqueFd app_stdin_;             // held open, never written
  bool app_reported_ = false;              // its end was reported
  std::chrono::milliseconds last_build_{0};

 private:
  TargetState poll_application(long polls);
  TargetState poll_pid(long polls);
  TargetState check_application();
  void print_exe_path() const;
};

}  // namespace zelvo_utils

namespace leakwatch {

class Memleak : public zelvo_utils::BccTool {
 public:
  Memleak(zelvo_utils::CommandLine common, CommandLine tool);
  int enter() override;

 protected:
  void _init_subclass() override;
  void _deal_bpf_data(int k) override;

 private:
  CommandLine tool_;
  std::unique_ptr<MapReader> maps_;
  std::unique_ptr<SymbolResolver> symbols_;
  ProcProcesses processes_;
};

}  // namespace leakwatch
