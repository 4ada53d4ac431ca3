#include "memleak.h"

#include <bcc/BPF.h>
#include <bcc/bcc_proc.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <limits>

#include "bcc_maps.h"
#include "collector_common/install_paths.h"
#include "common/path_safety.h"
#include "common/spawn.h"
#include "console.h"
#include "evtrix_wrapper/ksym.h"
#include "app_group.h"
#include "merge.h"
#include "proc_stat.h"

namespace zelvo_utils {
namespace {

constexpr std::chrono::milliseconds kPollStep{100};

volatile sig_atomic_t g_interrupted = 0;

void OnInterrupt(int) { g_interrupted = 1; }

// SIGINT leaves the wait between reports (and only the wait); a SIGINT that the sampler
// inherited as ignored stays ignored.
class InterruptDuringWait {
 public:
  InterruptDuringWait() {
    struct sigaction current {};
    sigaction(SIGINT, nullptr, &current);
    if (current.sa_handler == SIG_IGN) return;
    struct sigaction onInt {};
    onInt.sa_handler = OnInterrupt;
    sigemptyset(&onInt.sa_mask);
    installed_ = sigaction(SIGINT, &onInt, &previous_) == 0;
  }
  ~InterruptDuringWait() {
    if (installed_) sigaction(SIGINT, &previous_, nullptr);
  }
  InterruptDuringWait(const InterruptDuringWait&) = delete;
  InterruptDuringWait& operator=(const InterruptDuringWait&) = delete;

 private:
  bool installed_ = false;
  struct sigaction previous_ {};
};

// Sleeps, returning early when a SIGINT arrived.
void SleepFor(std::chrono::milliseconds span) {
  timespec left{static_cast<time_t>(span.count() / 1000), static_cast<long>(span.count() % 1000) * 1000000L};
  while (!g_interrupted && nanosleep(&left, &left) != 0 && errno == EINTR) {
  }
}

// Waits up to one poll step or until the process behind the pid descriptor ends; returns
// whether it ended. A descriptor stays readable once its process has ended.
bool WaitStep(int pidfd) {
  if (pidfd < 0) {
    SleepFor(kPollStep);
    return false;
  }
  pollfd p{pidfd, POLLIN, 0};
  return poll(&p, 1, static_cast<int>(kPollStep.count())) > 0;
}

std::string Seconds(double value) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%.3f", value);
  return buf;
}

std::string Trim(const std::string& text) {
  const char* blanks = " \t\n\r\f\v";
  const std::size_t first = text.find_first_not_of(blanks);
  if (first == std::string::npos) return "";
  return text.substr(first, text.find_last_not_of(blanks) - first + 1);
}

double CpuSeconds(const timeval& tv) { return static_cast<double>(tv.tv_sec) + tv.tv_usec / 1e6; }

}  // namespace

bool WritePidFile(const std::string& path, pid_t pid) {
  std::string refused = travek::cli::check_path_soft_link(path);
  // A file that does not exist yet passes the check even under a linked directory, so the
  // directory is checked as well.
  if (refused.empty() && travek::cli::check_path_soft_link(std::filesystem::path(path).parent_path().string()) != "") {
    refused = path + " is link";
  }
  if (!refused.empty()) {
    Output::error_message(refused);
    return false;
  }
  travek::UniqueFd fd = travek::CreateOwnerOnlyFile(path, O_WRONLY | O_TRUNC);
  if (!fd) {
    Output::error_message("fail to write " + path);
    return false;
  }
  // An existing file keeps its old mode through O_CREAT; the pid file is owner-only.
  bool ok = fchmod(fd.get(), 0600) == 0;
  ok = ok && travek::WriteAll(fd.get(), std::to_string(pid));
  ok = fd.reset() && ok;
  if (!ok) Output::error_message("fail to write " + path);
  return ok;
}

std::int64_t IntervalMs(std::int64_t intervalSeconds) {
  // An interval too long for milliseconds waits as long as can be said, never wraps round
  // to no wait at all.
  constexpr std::int64_t kMaxSeconds = std::numeric_limits<std::int64_t>::max() / 1000;
  return intervalSeconds > kMaxSeconds ? std::numeric_limits<std::int64_t>::max() : intervalSeconds * 1000;
}

long PollCount(std::int64_t intervalSeconds, std::chrono::milliseconds lastBuild) {
  const std::int64_t intervalMs = IntervalMs(intervalSeconds);
  if (intervalMs <= lastBuild.count()) return 1;
  const std::int64_t rest = intervalMs - lastBuild.count();
  return static_cast<long>((rest + kPollStep.count() - 1) / kPollStep.count());
}

BccTool::BccTool(CommandLine common, BpfSource source) : common_(std::move(common)), source_(std::move(source)) {}

BccTool::~BccTool() = default;

int BccTool::enter() {
  try {
    timed("_bcc_init", [this] { _bcc_init(); });
    timed("_command_run", [this] { _command_run(); });
    timed("_do_attach", [this] { _do_attach(); });
    timed("_output", [this] { _output(); });
    return 0;
  } catch (const std::exception& failure) {
    Output::error_message(failure.what());
    _clean();
    return 1;
  }
}

void BccTool::timed(const std::string& name, const std::function<void()>& step) {
  const auto start = std::chrono::steady_clock::now();
  rusage before {};
  if (common_.profile) getrusage(RUSAGE_SELF, &before);
  step();
  if (common_.profile) {
    rusage after {};
    getrusage(RUSAGE_SELF, &after);
    const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    Output::message("================" + name + " profile================\n" + "wall " + Seconds(wall) +
                    "s, user " + Seconds(CpuSeconds(after.ru_utime) - CpuSeconds(before.ru_utime)) +
                    "s, system " + Seconds(CpuSeconds(after.ru_stime) - CpuSeconds(before.ru_stime)) + "s");
  }
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  Output::debug_message(name + " running time: " + Seconds(seconds) + "s.");
}

void BccTool::_bcc_init() {
  if (common_.debug) {
    for (const auto& line : OptionDebugLines(common_.args)) Output::debug_message(line);
  }
  _init_subclass();
}

void BccTool::_command_run() {
  if (mode_ == TraceMode::kApp) {
    const std::string command = Trim(*common_.command);
    Output::message("\nExecuting \"" + command + "\" and tracing the resulting process.");
    std::vector<std::string> argv;
    try {
      argv = SplitShellWords(command);
    } catch (const std::exception& bad) {
      throw ToolFailure("cmd:" + command + " " + bad.what());
    }
    if (argv.empty()) throw ToolFailure("cmd:" + command + " has no program");
    std::optional<travek::Pipe> in = travek::OpenPipe();
    if (!in) throw ToolFailure(std::string("pipe failed: ") + std::strerror(errno));
    travek::SpawnSpec request;
    request.argv = argv;
    request.searchPath = true;
    request.in = travek::Stream::Fd(in->readEnd.get());
    // Never the sampler's own output: the memory task parses that as the report.
    request.out = travek::Stream::Null();
    request.err = travek::Stream::Null();
    // Detached from the terminal's signals: a Ctrl+C ends the sampler's wait, and the
    // sampler then stops the application itself.
    request.newSession = true;
    request.ignoredSignals = {SIGINT, SIGQUIT};
    // A sampler killed outright cannot stop the application itself: it takes it along.
    request.parentDeathSignal = SIGKILL;
    // Held before its exec until every probe is attached (_do_attach): an allocation made
    // while its free is not yet watched would stay outstanding for ever.
    std::optional<travek::HeldChild> held = travek::SpawnHeld(request);
    if (!held) throw ToolFailure("fail to execute " + command + ": " + std::strerror(errno));
    const pid_t pid = held->pid();
    held_app_ = std::move(held);
    app_.emplace(pid);
    leakwatch::SetLaunchedGroup(pid);
    // From here on, however the sampler ends, the application's group ends with it.
    leakwatch::InstallGroupStopOnTermination();
    app_stdin_ = std::move(in->writeEnd);
    pid_ = pid;
    _record_pid(pid, "process_id.txt");
    return;  // its exe is the program's only once it is released
  }
  print_exe_path();
}

void BccTool::print_exe_path() const {
  if (pid_ == -1) return;
  std::error_code ec;
  const auto exe = std::filesystem::read_symlink("/proc/" + std::to_string(pid_) + "/exe", ec);
  if (!ec) Output::debug_message("exe_path: " + exe.string());
}

void BccTool::_record_pid(pid_t pid, const std::string& fileName) {
  std::error_code ec;
  const auto exe = std::filesystem::canonical("/proc/self/exe", ec);
  const std::string dir = ec ? std::string(".") : exe.parent_path().string();
  WritePidFile(travek::cli::path_join(dir, fileName), pid);
}

void BccTool::_do_attach() {
  if (mode_ == TraceMode::kKernel) {
    for (const auto& row : source_.kprobe_func_list) {
      const ebpf::StatusTuple status = bpf_->attach_kprobe(
          row.event, row.handler, 0, row.isReturn ? BPF_PROBE_RETURN : BPF_PROBE_ENTRY);
      if (!status.ok() && !row.mayFail) throw ToolFailure(status.msg());
    }
    Output::message("\nAttaching to kernel allocators, Ctrl+C to quit.\n");
    return;
  }
  Output::message("Attaching to pid " + std::to_string(pid_) + ", Ctrl+C to quit.\n");
  const auto key = static_cast<std::uint32_t>(pid_);
  if (pid_namespace_) {
    // The kernel's id of the target is not known here: its first event enters it into
    // fork_parent, found by its id in the sampler's namespace.
    auto seed = bpf_->get_array_table<std::uint32_t>("launch_seed");
    const ebpf::StatusTuple status = seed.update_value(0, key);
    if (!status.ok()) throw ToolFailure("launch_seed: " + status.msg());
  } else {
    auto forkParent = bpf_->get_hash_table<std::uint32_t, std::uint32_t>("fork_parent");
    const ebpf::StatusTuple status = forkParent.update_value(key, key);
    if (!status.ok()) throw ToolFailure("fork_parent: " + status.msg());
    if (mode_ == TraceMode::kApp) {
      // Held before its exec, the application has its one task yet.
      auto liveTasks = bpf_->get_hash_table<std::uint32_t, std::uint32_t>("live_tasks");
      const ebpf::StatusTuple counted = liveTasks.update_value(key, 1);
      if (!counted.ok()) throw ToolFailure("live_tasks: " + counted.msg());
    }
  }
  // BCC's C++ interface needs the object's path; a bare library name is looked up the way
  // the dynamic loader would find it.
  std::string object = common_.obj;
  if (object.find('/') == std::string::npos) {
    char* found = bcc_procutils_which_so(object.c_str(), mode_ == TraceMode::kApp ? 0 : pid_);
    if (found != nullptr) {
      object = found;
      bcc_procutils_free(found);
    }
  }
  const pid_t scope = mode_ == TraceMode::kApp ? -1 : pid_;
  for (const auto& row : source_.uprobe_func_list) {
    const ebpf::StatusTuple status = bpf_->attach_uprobe(
        object, row.function, row.handler, 0, row.isReturn ? BPF_PROBE_RETURN : BPF_PROBE_ENTRY, scope);
    if (!status.ok() && !row.mayFail) throw ToolFailure(status.msg());
  }
  if (held_app_) {
    const bool ran = held_app_->Release();
    const int why = errno;
    held_app_.reset();
    if (!ran) throw ToolFailure("fail to execute " + Trim(*common_.command) + ": " + std::strerror(why));
    print_exe_path();
  }
}

void BccTool::_output() {
  for (int k = 0; k < common_.count; ++k) {
    if (stop_) break;
    TargetState state = TargetState::kRunning;
    g_interrupted = 0;
    {
      InterruptDuringWait interruptible;
      timed("_monitor_status", [&] { state = _monitor_status(); });
    }
    if (g_interrupted) break;
    if (state == TargetState::kEnded) stop_ = true;
    timed("_print_outstanding", [&] { _print_outstanding(k); });
  }
  timed("_clean", [this] { _clean(); });
}

BccTool::TargetState BccTool::_monitor_status() {
  const long polls = PollCount(common_.interval, last_build_);
  const std::string duration = Seconds(static_cast<double>(last_build_.count()) / 1000.0);
  if (IntervalMs(common_.interval) <= last_build_.count()) {
    Output::warning_message("print_time: " + duration + " is longer than interval: " +
                            std::to_string(common_.interval) + "!");
  }
  Output::debug_message("print_time: " + duration + "s, poll times: " + std::to_string(polls));
  if (mode_ == TraceMode::kApp) return poll_application(polls);
  if (pid_ != -1) return poll_pid(polls);
  SleepFor(std::chrono::milliseconds(IntervalMs(common_.interval)));
  Output::debug_message("Kernel trace.");
  return TargetState::kRunning;
}

BccTool::TargetState BccTool::poll_application(long polls) {
  for (long i = 0; i < polls; ++i) {
    if (check_application() == TargetState::kEnded) return TargetState::kEnded;
    WaitStep(app_->fd());
    if (g_interrupted) return TargetState::kRunning;
  }
  Output::debug_message("The application still exists.");
  return TargetState::kRunning;
}

BccTool::TargetState BccTool::check_application() {
  if (!app_ || app_reported_) {
    Output::message("");
    return TargetState::kEnded;
  }
  const travek::ChildWatch::State state = app_->Check();
  if (state == travek::ChildWatch::State::kRunning) return TargetState::kRunning;
  app_reported_ = true;
  leakwatch::ForgetLaunchedLeader();
  Output::debug_message("Application has ended");
  const int code = state == travek::ChildWatch::State::kEnded ? app_->status().SignedCode() : 0;
  if (code != 0) {
    Output::error_message("cmd:" + Trim(*common_.command) + " run error;error code: " + std::to_string(code) +
                          ";error info: ");
  }
  return TargetState::kEnded;
}

BccTool::TargetState BccTool::poll_pid(long polls) {
  const travek::UniqueFd pidfd = travek::OpenPidFd(pid_);
  // A process that has ended but is not yet reaped by its parent keeps its /proc entry, and
  // its descriptor no longer blocks: from then on each poll sleeps its full step. (It counts
  // as ended anyway; a main thread that ended while others run does not.)
  bool exited = false;
  for (long i = 0; i < polls; ++i) {
    if (leakwatch::LiveTaskOf(pid_) < 0) {
      Output::debug_message("PID " + std::to_string(pid_) + " has ended");
      return TargetState::kEnded;
    }
    if (exited) {
      SleepFor(kPollStep);
    } else {
      exited = WaitStep(pidfd.get());
    }
    if (g_interrupted) return TargetState::kRunning;
  }
  Output::debug_message("The pid " + std::to_string(pid_) + " still exists.");
  return TargetState::kRunning;
}

void BccTool::_print_outstanding(int k) {
  const auto start = std::chrono::steady_clock::now();
  try {
    _deal_bpf_data(k);
  } catch (const std::exception& failure) {
    Output::error_message(failure.what());
  }
  last_build_ = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
}

void BccTool::_clean() {
  if (!app_) return;
  if (app_->Check() == travek::ChildWatch::State::kRunning) {
    Output::debug_message("The application still exists, ready to kill.");
  }
  // The application leads its own group; what it started stays in that group and must end
  // with it, also when the application itself has already ended.
  const leakwatch::GroupStop stop = leakwatch::StopGroup(app_->pid(), leakwatch::kGroupGrace);
  if (stop.termErrno != 0) Output::debug_message(std::string("killpg SIGTERM: ") + std::strerror(stop.termErrno));
  if (stop.killErrno != 0) Output::debug_message(std::string("killpg SIGKILL: ") + std::strerror(stop.killErrno));
  if (app_->WaitFor(leakwatch::kGroupGrace) == travek::ChildWatch::State::kRunning) {
    // It left its group (setpgid) and so escaped the group's signals.
    kill(app_->pid(), SIGKILL);
    app_->WaitFor(std::chrono::milliseconds::max());
  }
  leakwatch::SetLaunchedGroup(-1);
}

bool BccTool::target_ended() const {
  switch (mode_) {
    case TraceMode::kKernel:
      return false;
    case TraceMode::kPid:
      return leakwatch::LiveTaskOf(pid_) < 0;
    case TraceMode::kApp:
      // Its group: what the application started goes on after it, and is stopped with it.
      return !leakwatch::GroupHasLiveMembers(pid_);
  }
  return false;
}

}  // namespace zelvo_utils

namespace leakwatch {
namespace {

BpfSource MemleakBpfSource() {
  BpfSource source;
  source.source = MemleakSource::source;
  source.uprobe_func_list = MemleakSource::uprobe_func_list;
  return source;
}

std::string LocalTimeNow() {
  const time_t now = time(nullptr);
  tm local {};
  localtime_r(&now, &local);
  char buf[32];
  strftime(buf, sizeof buf, "%Y/%m/%d %H:%M:%S", &local);
  return buf;
}

}  // namespace

Memleak::Memleak(zelvo_utils::CommandLine common, CommandLine tool)
    : BccTool(std::move(common), MemleakBpfSource()), tool_(std::move(tool)) {}

int Memleak::enter() {
  try {
    timed("_bcc_init", [this] { _bcc_init(); });
    travek::ksym::record_kernel();
    timed("_command_run", [this] { _command_run(); });
    timed("_do_attach", [this] { _do_attach(); });
    timed("_output", [this] { _output(); });
    // The probes go first: in launch mode they trap every process's allocator calls, the
    // sampler's own frees of its symbol tables included.
    maps_.reset();
    bpf_.reset();
    travek::ksym::destroy();
    return 0;
  } catch (const std::exception& failure) {
    zelvo_utils::Output::error_message(failure.what());
    // An application this run launched does not outlive a failed run.
    _clean();
    return 1;
  }
}

void Memleak::_init_subclass() {
  if (std::optional<std::string> refused = CheckOptions(common_, tool_)) throw zelvo_utils::ToolFailure(*refused);
  mode_ = ChooseTraceMode(common_);
  kernel_trace_ = mode_ == TraceMode::kKernel;
  pid_ = static_cast<pid_t>(common_.pid);
  pid_namespace_ = travek::NestedPidNamespace();
  // Pids of this namespace read through another namespace's /proc would name other processes:
  // their stacks would go unresolved and every report would be empty.
  if (pid_namespace_ && !travek::ProcOfOwnPidNamespace()) {
    throw zelvo_utils::ToolFailure("tracing inside a pid namespace needs /proc mounted for that namespace");
  }
  ProgramSettings settings;
  settings.mode = mode_;
  settings.targetPid = pid_;
  settings.pidNamespace = pid_namespace_;
  settings.workaroundMissingFree = tool_.wa_missing_free;
  settings.sampleRate = tool_.sample_rate;
  settings.pageSize = sysconf(_SC_PAGESIZE);
  settings.minSize = tool_.min_size;
  settings.maxSize = tool_.max_size;
  if (kernel_trace_) settings.kernelEvents = OfferedKernelEvents({"/sys/kernel/tracing", "/sys/kernel/debug/tracing"});
  source_.kernel_source = MemleakSource::KernelSourceFor(settings.kernelEvents);

  bpf_ = std::make_unique<ebpf::BPF>();
  const ebpf::StatusTuple loaded = bpf_->init(BuildProgramText(settings), {"-O2", "-funroll-loops"});
  if (!loaded.ok()) throw zelvo_utils::ToolFailure(loaded.msg());
  std::vector<std::string> tracepoints = {"task:task_newtask", "sched:sched_process_exit"};
  for (const auto& event : settings.kernelEvents) tracepoints.push_back("kmem:" + event);
  for (const auto& tracepoint : tracepoints) {
    std::string handler = "tracepoint__" + tracepoint;
    handler.replace(handler.find(':'), 1, "__");
    const ebpf::StatusTuple attached = bpf_->attach_tracepoint(tracepoint, handler);
    if (!attached.ok()) throw zelvo_utils::ToolFailure(attached.msg());
  }
  maps_ = std::make_unique<BccMaps>(*bpf_);
  symbols_ = std::make_unique<KsymResolver>();
}

void Memleak::_deal_bpf_data(int k) {
  const std::vector<AccEntry> entries = maps_->acc_allocs();
  std::vector<MergedStack> merged = AccumulatePercpuData(entries, *maps_);
  KernelStacks kernel;
  ProcessTable& processes = kernel_trace_ ? static_cast<ProcessTable&>(kernel) : processes_;
  ProcessesOnce once(processes);
  for (const auto& entry : entries) {
    if (entry.pid != 0 && !once.live_task(static_cast<int>(entry.pid))) maps_->forget(entry.stack_id, entry.pid);
  }
  std::vector<OwnedStack> owned = CombineOwners(merged, once);
  const std::vector<OwnedStack> selected = SelectTop(std::move(owned), tool_.top);
  const LostAllocations lost = maps_->lost_allocations();
  // The build looks again: a process may end while it runs.
  const std::optional<std::vector<StackInfo>> stacks =
      BuildStacks(selected, *maps_, *symbols_, processes, [this] { return target_ended(); });
  if (stacks) {
    for (const auto& write : FormatReport(k, LocalTimeNow(), *stacks, stop_, lost)) {
      zelvo_utils::Output::write(write.kind, write.text);
    }
  } else {
    zelvo_utils::Output::debug_message("The target ended while report " + std::to_string(k + 1) +
                                       " was built: it is left out.");
  }
  if (zelvo_utils::Output::debug()) {
    std::int64_t records = 0;
    for (const auto& entry : entries) {
      for (const auto& share : entry.per_cpu) records += share.alloc_count;
    }
    zelvo_utils::Output::debug_message("record_count: " + std::to_string(records));
  }
}

}  // namespace leakwatch
