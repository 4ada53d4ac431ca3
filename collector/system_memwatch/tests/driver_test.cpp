// The sampling driver end to end with real processes: a task program (memwatch_probe) runs
// from a test tree laid out like an install, beside a collector with the sampler's command
// line whose behaviour each test chooses (the scenario stand-in under both collector names)
// and the kill-script stand-in. Signals, pipes, pid files and the SQLite file are real.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <filesystem>
#include <functional>
#include <future>
#include <set>
#include <thread>

#include <nlohmann/json.hpp>

#include "common/spawn.h"
#include "memwatch/memwatch_sampling.h"
#include "testing/testing.h"
#include "db_query.h"
#include "leakwatch/report_layout.h"
#include "report_fixture.h"

namespace travek::memwatch {
void PrintTo(const SamplingResult& result, std::ostream* out) {
  *out << "{status " << result.status << ", info \"" << result.info << "\"}";
}
}  // namespace travek::memwatch

namespace fs = std::filesystem;
namespace tt = travek::testing;
using memwatch_test::Column;
using memwatch_test::Query;
using json = nlohmann::ordered_json;
using namespace std::chrono_literals;

namespace {

bool WaitFor(const std::function<bool()>& condition, std::chrono::milliseconds limit = 20s) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!condition()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(20ms);
  }
  return true;
}

// A process that has not ended (zombies have).
bool Alive(pid_t pid) {
  std::error_code ec;
  const fs::path stat = "/proc/" + std::to_string(pid) + "/stat";
  if (!fs::exists(stat, ec)) return false;
  const std::string text = tt::ReadFile(stat);
  const std::size_t close = text.rfind(')');
  return close != std::string::npos && close + 2 < text.size() && text[close + 2] != 'Z' && text[close + 2] != 'X';
}

pid_t ParentOf(pid_t pid) {
  const std::string text = tt::ReadFile("/proc/" + std::to_string(pid) + "/stat");
  return std::stoi(text.substr(text.rfind(')') + 4));
}

// A test tree: <root>/Travek/.../tool with the probe, the collector under both names and the
// kill script; the task's output directory <root>/out.
class Tree {
 public:
  explicit Tree(const std::string& scenario) {
    fs::create_directories(tool);
    const auto copy = [&](const fs::path& from, const std::string& name) {
      fs::copy_file(from, tool / name, fs::copy_options::overwrite_existing);
      fs::permissions(tool / name, fs::perms(0755));
    };
    copy(MEMWATCH_PROBE, "memwatch_probe");
    copy(MEMLEAK_SCENARIO, "libbpf_memleak");
    copy(MEMLEAK_SCENARIO, "leakwatch");
    copy(tt::StageRoot() / "travekplugins/sys_diagnosis/components/tool/kill_process_diagnosis.sh",
         "kill_process_diagnosis.sh");
    tt::WriteFile(tool / "memleak_scenario", scenario + "\n");
    fs::create_directories(data.parent_path());
  }

  // The memory task's record: attach to this test process, interval 1, the given changes.
  json Record(const json& changes = json::object()) const {
    json record = {{"app_dir", ""},
                   {"app_param", ""},
                   {"collect_size", ""},
                   {"collect_stack", ""},
                   {"diagnostic_target", "Attach to Process"},
                   {"process_pid", static_cast<int>(getpid())},
                   {"diagnostic_type", {"usage"}},
                   {"duration", ""},
                   {"interval", ""},
                   {"kill_process", ""},
                   {"logLevel", "WARNING"},
                   {"max", nullptr},
                   {"min", nullptr},
                   {"output_dir", out.string()},
                   {"result_dir", (out / "memorydiagnostic").string()},
                   {"sampling_delay", ""},
                   {"stop_exception", ""},
                   {"taskType", "start"},
                   {"topN", 5},
                   {"usage_duration", 2},
                   {"usage_interval", 1},
                   {"user_name", "root"}};
    for (const auto& [key, value] : changes.items()) record[key] = value;
    return record;
  }
  json Launch(const json& changes = json::object()) const {
    json record = Record({{"diagnostic_target", "Launch Application"},
                          {"process_pid", -1},
                          {"app_dir", "/bin/sleep 60"},
                          {"workload", {"/bin/sleep", "60"}}});
    for (const auto& [key, value] : changes.items()) record[key] = value;
    return record;
  }

  tt::RunResult Run(const json& record, tt::RunOptions options = {}) {
    tt::WriteFile(root / "param.json", record.dump());
    options.timeout = 60s;
    tt::RunResult run = tt::Run(
        {(tool / "memwatch_probe").string(), (root / "param.json").string(), (root / "result.json").string()}, options);
    // The children's exit codes are nobody's verdict: a sanitizer's report in one shows here.
    for (const char* report : {"Sanitizer", "runtime error:"}) {
      EXPECT_EQ(run.err.find(report), std::string::npos) << run.err;
    }
    return run;
  }
  std::future<tt::RunResult> Start(const json& record, tt::RunOptions options = {}) {
    return std::async(std::launch::async, [this, record, options] { return Run(record, options); });
  }

  json Result(const std::string& suffix = "") const { return json::parse(tt::ReadFile(root / ("result.json" + suffix))); }
  bool Has(const std::string& name) const { return fs::exists(data / name); }
  std::string Data(const std::string& name) const { return tt::ReadFile(data / name); }
  json Status() const { return json::parse(Data("task_status.json")); }
  pid_t SamplerPid() const {
    return WaitFor([&] { return Has("leak_pid.txt") && !Data("leak_pid.txt").empty(); }) ? std::stoi(Data("leak_pid.txt"))
                                                                                         : -1;
  }
  // Waits until the sampler has printed its n-th report (the spool grows as it runs).
  bool WaitForReport(int n) const {
    return WaitFor([&] {
      return Has("sampler_output.txt") &&
             Data("sampler_output.txt").find("Summary Report-" + std::to_string(n)) != std::string::npos;
    });
  }
  std::string ProgramPath() const { return fs::canonical(tool / "libbpf_memleak").string(); }
  // A shell script in place of the collector, under both names.
  void Collector(const std::string& script) const {
    for (const char* name : {"libbpf_memleak", "leakwatch"}) {
      tt::WriteFile(tool / name, "#!/bin/sh\n" + script, 0755);
    }
  }

  tt::TempDir root{"memwatch-driver"};
  fs::path tool = root / "Travek/travekplugins/sys_diagnosis/components/tool";
  fs::path out = root / "out";
  fs::path data = out / "memorydiagnostic/data";
};

// A live process that is none of the task's, stopped at the end of the test.
class Bystander {
 public:
  Bystander() : pid_(travek::Spawn({.argv = {"/bin/sleep", "30"}})) { EXPECT_GT(pid_, 0); }
  ~Bystander() {
    kill(pid_, SIGKILL);
    travek::WaitExit(pid_);
  }
  Bystander(const Bystander&) = delete;
  Bystander& operator=(const Bystander&) = delete;
  pid_t pid() const { return pid_; }

 private:
  pid_t pid_;
};

json Result(int status, const std::string& info) { return json{{"status", status}, {"info", info}}; }

std::string StatusText(const std::string& code, const std::string& detail, const std::string& success) {
  return code.empty() ? R"({"error_info_list": [], "success_info": ")" + success + "\"}"
                      : R"({"error_info_list": [{")" + code + R"(": [[")" + detail + R"("]]}], "success_info": ")" +
                            success + "\"}";
}

TEST(DriverRun, NormalRunFillsTheTablesAndKeepsTheTaskInfo) {
  Tree tree("report");
  const tt::RunResult run = tree.Run(tree.Record());
  ASSERT_EQ(run.exitCode, 0) << run.err;
  EXPECT_EQ(tree.Result(), Result(0, ""));
  EXPECT_EQ(tree.Data("task_status.json"), StatusText("", "", "0100090003"));
  EXPECT_EQ(tree.Data("task_info.conf"), "usage\n");
  for (const char* gone : {"leak_pid.txt", "error.txt", "stop_flag.txt", "sampler_output.txt"}) {
    EXPECT_FALSE(tree.Has(gone)) << gone;
  }
  EXPECT_EQ(tree.Data("usage.txt"), "1,2," + tree.ProgramPath());
  struct stat st {};
  ASSERT_EQ(stat((tree.data / "usage.txt").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  const fs::path db = tree.data / "memwatch.db";
  EXPECT_EQ(Query(db, "SELECT stack_id, increase_count, show_count, max_time_id FROM mem_stack_data"),
            (std::vector<std::vector<std::string>>{{"7", "2", "2", "1"}}));
  EXPECT_EQ(Query(db, "SELECT time_id, alloc_size FROM mem_stack_time_data ORDER BY time_id"),
            (std::vector<std::vector<std::string>>{{"0", "4096"}, {"1", "8192"}}));
  EXPECT_EQ(Query(db, "SELECT count(*) FROM common_info").at(0).at(0), "1");
  EXPECT_NE(tree.Data("report.json").find("Memory Allocate Summary Report-2"), std::string::npos);
  // The sampler's output is echoed as it comes.
  EXPECT_NE(run.out.find("Memory Allocate Summary Report-2"), std::string::npos) << run.out;
}

// A collector that could not record some allocations says so in a line of its own in its
// reports: the console shows it as the collector wrote it, report.json (what `travek report`
// prints) keeps it, and the stacks of every interval still reach the tables.
TEST(DriverRun, AllocationsNotCountedAreShownAndTheStacksStillStored) {
  namespace fx = travek::memwatch::fixture;
  Tree tree("report");
  const fx::Stack first = fx::MakeStack(7, 4096), second = fx::MakeStack(7, 8192);
  const std::string output = fx::AttachLine(getpid()) + fx::WithLostLine(fx::Report(0, {first}), 3, 4, true) +
                             fx::WithLostLine(fx::Report(1, {second}), 3, 4, true);
  tt::WriteFile(tree.root / "output", output);
  tree.Collector("exec cat '" + (tree.root / "output").string() + "'\n");
  const tt::RunResult run = tree.Run(tree.Record());
  ASSERT_EQ(run.exitCode, 0) << run.err;
  EXPECT_EQ(tree.Result(), Result(0, ""));
  const std::string lost = leakwatch::layout::lost_allocations_line(3, 4);
  ASSERT_EQ(lost, "Allocations not counted: 7 (stack did not fit the stack map: 3, map full: 4)");
  EXPECT_NE(run.out.find("\x1b[38m" + lost + "\n"), std::string::npos) << run.out;
  EXPECT_EQ(json::parse(tree.Data("report.json")).get<std::string>(), output);
  EXPECT_EQ(run.err.find("err is"), std::string::npos) << run.err;
  const fs::path db = tree.data / "memwatch.db";
  EXPECT_EQ(Query(db, "SELECT stack_id, increase_count, show_count, max_time_id FROM mem_stack_data"),
            (std::vector<std::vector<std::string>>{{"7", "2", "2", "1"}}));
  EXPECT_EQ(Query(db, "SELECT time_id, alloc_size FROM mem_stack_time_data ORDER BY time_id"),
            (std::vector<std::vector<std::string>>{{"0", "4096"}, {"1", "8192"}}));
}

// common_info's data size counts report.json but not the sampler's spooled output (the
// same text again), which is gone before the size is taken.
TEST(DriverRun, DataSizeLeavesTheSpoolOut) {
  Tree tree("chatty");
  ASSERT_EQ(tree.Run(tree.Record()).exitCode, 0);
  EXPECT_EQ(tree.Result(), Result(0, ""));
  EXPECT_FALSE(tree.Has("sampler_output.txt"));
  std::uintmax_t counted = 0;  // the size rule over what the run left
  for (const auto& entry : fs::recursive_directory_iterator(tree.out / "memorydiagnostic")) {
    const std::string name = entry.path().filename().string();
    if (entry.is_regular_file() && name.find(".log") == std::string::npos &&
        name.find("common_info") == std::string::npos) {
      counted += entry.file_size();
    }
  }
  const std::uintmax_t report = fs::file_size(tree.data / "report.json");
  ASSERT_GT(report, 65536u);
  const std::string size = Query(tree.data / "memwatch.db", "SELECT size FROM common_info").at(0).at(0);
  ASSERT_TRUE(size.ends_with(" MB")) << size;
  // The database grows by the common_info table after the size is taken, so the size may
  // be a little below what is left; the spool would put it a whole report above.
  EXPECT_LE(std::stod(size) * 1048576, static_cast<double>(counted) + 1048.576) << size << " of " << counted;
}

// Collectors that fail or end too early: the outcome codes, the status entries, which task
// files each leaves, and how a failed collector ended, as the console shows it.
TEST(DriverRun, SamplerOutcomeTable) {
  const struct {
    std::string scenario;
    json changes;
    json result;
    std::string status;        // task_status.json; each "#" stands for a digit
    std::string error_file;    // "" when none
    bool usage_written;
    std::string printed;       // the sampler's end on the console; "" when none
    std::string script = {};   // a collector of the test's own in place of the scenario
  } cases[] = {
      {"hash_full", {}, Result(0, ""), StatusText("", "", "5001092314"), "", true, ""},
      {"nomem", {}, Result(1, "5001133609"),
       // Written by the task files' one-line writer: \u escapes for what is not ASCII or printable.
       StatusText("5001132600", R"(OSError: [Errno 12] Cannot allocate memory (m\u00e9moire): acc_allocs\u001b[0m)", ""),
       "5001133609\n", false,
       // Its last words, without their colours.
       "The sampler ended with exit status 1: OSError: [Errno 12] Cannot allocate memory (m\u00e9moire): "
       "/sys/fs/bpf/memleak/acc_allocs\n"},
      {"crash", {}, Result(1, "5001133606"), StatusText("5001132600", "", ""), "5001133606\n", false,
       "The sampler was ended by signal 6 (Aborted)\n"},
      {"silent", {{"usage_duration", 10}}, Result(1, "5001133607"),
       StatusText("5001133608", "0.###s", "0100090002"),
       "5001133607\n", true, ""},
      // Its eBPF build takes longer than the shortest run, and then it finds its application
      // ended: the run is too short all the same, since only the time after its first line
      // counts, and what it said of the application is shown.
      {"slow build", {{"usage_duration", 10}}, Result(1, "5001133607"),
       StatusText("5001133608", "0.###s", "0100090002"), "5001133607\n", true,
       "cmd:/bin/false run error;error code: 1;error info:\n",
       "sleep 6\n"
       "printf '\\033[38m\\nExecuting \"/bin/false\" and tracing the resulting process.\\n\\033[0m'\n"
       "printf '\\033[31m[ERROR] cmd:/bin/false run error;error code: 1;error info: \\n\\033[0m' >&2\n"},
      {"report", {{"usage_interval", 0}}, Result(1, "5001132302"), StatusText("5001132302", "", ""), "5001132302\n",
       false, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.scenario + " " + c.changes.dump());
    Tree tree(c.scenario);
    if (!c.script.empty()) tree.Collector(c.script);
    const tt::RunResult run = tree.Run(tree.Record(c.changes));
    ASSERT_EQ(run.exitCode, 0) << run.err;
    EXPECT_EQ(tree.Result(), c.result);
    const std::string status = tree.Data("task_status.json");
    const auto fits = [](char got, char want) {
      return want == '#' ? std::isdigit(static_cast<unsigned char>(got)) != 0 : got == want;
    };
    EXPECT_TRUE(status.size() == c.status.size() && std::equal(status.begin(), status.end(), c.status.begin(), fits))
        << status;
    EXPECT_EQ(tree.Has("error.txt") ? tree.Data("error.txt") : "", c.error_file);
    EXPECT_EQ(tree.Has("usage.txt"), c.usage_written);
    EXPECT_FALSE(tree.Has("sampler_output.txt"));
    // Pid files stay after a failure, for whoever looks into it.
    EXPECT_EQ(tree.Has("leak_pid.txt"), c.result["status"] == 1 && c.scenario != "report");
    if (c.printed.empty()) {
      EXPECT_EQ(run.err.find("The sampler "), std::string::npos) << run.err;
    } else {
      EXPECT_NE(run.err.find("[ERROR]" + c.printed), std::string::npos) << run.err;
    }
    if (c.scenario == "hash_full") {
      EXPECT_NE(run.err.find("Hash map is full."), std::string::npos) << run.err;
    }
    if (c.result["info"] == "5001133607") {
      // A run too short for a report still leaves its usage record and common_info.
      EXPECT_EQ(tree.Data("usage.txt"), "1,0," + tree.ProgramPath());
      EXPECT_EQ(Query(tree.data / "memwatch.db", "SELECT count(*) FROM common_info").at(0).at(0), "1");
      EXPECT_TRUE(Query(tree.data / "memwatch.db", "SELECT name FROM sqlite_master WHERE name = 'mem_stack_data'").empty());
    }
    if (c.scenario == "report") {
      EXPECT_NE(run.err.find("interval input invalid"), std::string::npos) << run.err;
    }
  }
}

TEST(DriverRun, SamplerThatCannotStartIsAFailure) {
  Tree tree("report");
  fs::remove(tree.tool / "libbpf_memleak");
  fs::remove(tree.tool / "leakwatch");
  ASSERT_EQ(tree.Run(tree.Record()).exitCode, 0);
  EXPECT_EQ(tree.Result(), Result(1, "5001133606"));
  EXPECT_EQ(tree.Data("task_status.json"),
            StatusText("5001132600", "cannot start libbpf_memleak: No such file or directory", ""));
  EXPECT_EQ(tree.Data("error.txt"), "5001133606\n");
}

// A sampler that never ends (stuck in a symbol lookup, say) holds the task no longer than
// its duration and the allowance for its last report: then it is stopped, and the run is a
// failed one that says why.
TEST(DriverRun, SamplerThatHangsIsStoppedWithinItsBound) {
  Tree tree("hang");
  const auto started = std::chrono::steady_clock::now();
  const tt::RunResult run = tree.Run(tree.Record({{"usage_duration", 1}}));
  const auto took = std::chrono::steady_clock::now() - started;
  ASSERT_EQ(run.exitCode, 0) << run.err;
  // 1 s of duration and 15 s for the last report, counted from the sampler's first line.
  EXPECT_GT(took, 16s);
  EXPECT_LT(took, 25s);
  const std::string reason =
      "The sampler was still running 15 s after its duration of 1 s and its reports were due, and was stopped";
  EXPECT_EQ(tree.Result(), Result(1, "5001133606"));
  EXPECT_EQ(tree.Data("task_status.json"), StatusText("5001132600", reason, ""));
  EXPECT_EQ(tree.Data("error.txt"), "5001133606\n");
  EXPECT_NE(run.err.find(reason), std::string::npos) << run.err;
}

TEST(DriverRun, ErrorFileFromOutsideStopsTheRun) {
  Tree tree("hang");
  auto run = tree.Start(tree.Record({{"usage_duration", 600}}));
  const pid_t sampler = tree.SamplerPid();
  ASSERT_GT(sampler, 0);
  const auto written = std::chrono::steady_clock::now();
  tt::WriteFile(tree.data / "error.txt", "5001131013\n", 0600);
  ASSERT_EQ(run.wait_for(30s), std::future_status::ready);
  const auto took = std::chrono::steady_clock::now() - written;
  EXPECT_LT(took, 4s) << "the watcher looks once a second";
  EXPECT_EQ(run.get().exitCode, 0);
  EXPECT_EQ(tree.Result(), Result(1, "5001131013"));
  // The start child was stopped through the kill script, the sampler after it.
  EXPECT_TRUE(WaitFor([&] { return !Alive(sampler); }, 5s));
}

TEST(DriverRun, StartChildKilledBySignalIsAFailure) {
  Tree tree("hang");
  auto run = tree.Start(tree.Record({{"usage_duration", 600}}));
  const pid_t sampler = tree.SamplerPid();
  ASSERT_GT(sampler, 0);
  ASSERT_EQ(kill(ParentOf(sampler), SIGKILL), 0);
  ASSERT_EQ(run.wait_for(30s), std::future_status::ready);
  EXPECT_EQ(tree.Result(), Result(1, "5001133606"));
  EXPECT_EQ(tree.Data("error.txt"), "5001133606\n");
  EXPECT_TRUE(WaitFor([&] { return !Alive(sampler); }, 5s));
}

TEST(DriverTerminate, DuringStartStopsSamplerAndApplication) {
  Tree tree("report");
  auto run = tree.Start(tree.Launch({{"usage_duration", 60}}));
  ASSERT_TRUE(tree.WaitForReport(1));
  const pid_t sampler = tree.SamplerPid();
  const pid_t app = std::stoi(tt::ReadFile(tree.tool / "process_id.txt"));
  const pid_t probe = getpgid(ParentOf(sampler));
  ASSERT_EQ(kill(probe, SIGINT), 0);  // the task program alone, not its group
  ASSERT_EQ(run.wait_for(30s), std::future_status::ready);
  EXPECT_EQ(run.get().exitCode, 0);
  EXPECT_EQ(tree.Result(".terminate"), Result(0, ""));
  EXPECT_EQ(tree.Result(), Result(0, ""));
  EXPECT_TRUE(tree.Has("stop_flag.txt"));
  EXPECT_EQ(tree.Data("task_status.json"), StatusText("", "", "0100090005"));
  EXPECT_FALSE(tree.Has("error.txt"));
  EXPECT_FALSE(tree.Has("leak_pid.txt"));
  EXPECT_FALSE(Alive(sampler));
  EXPECT_TRUE(WaitFor([&] { return !Alive(app); }, 5s));
  EXPECT_FALSE(Query(tree.data / "memwatch.db", "SELECT stack_id FROM mem_stack_data").empty());
}

// A terminate whose cancel found no leak_pid.txt yet left stop_flag.txt: the run stops its
// sampler as soon as it has recorded it, instead of running for the whole duration.
TEST(DriverTerminate, BeforeTheSamplerPidIsRecorded) {
  Tree tree("hang");
  fs::create_directories(tree.data);
  tt::WriteFile(tree.data / "stop_flag.txt", "", 0600);
  const auto started = std::chrono::steady_clock::now();
  ASSERT_EQ(tree.Run(tree.Record({{"usage_duration", 600}})).exitCode, 0);
  EXPECT_LT(std::chrono::steady_clock::now() - started, 20s);
  const pid_t sampler = std::stoi(tree.Data("leak_pid.txt"));
  EXPECT_FALSE(Alive(sampler));
  // Stopped before its first report: a run too short, stopped by the user.
  EXPECT_EQ(tree.Result(), Result(1, "5001133607"));
  EXPECT_EQ(tree.Data("task_status.json"), StatusText("", "", "0100090005"));
}

TEST(DriverTerminate, CtrlCToTheProcessGroup) {
  Tree tree("report");
  auto run = tree.Start(tree.Launch({{"usage_duration", 60}}));
  ASSERT_TRUE(tree.WaitForReport(2));
  const pid_t sampler = tree.SamplerPid();
  const pid_t start_child = ParentOf(sampler);
  const pid_t app = std::stoi(tt::ReadFile(tree.tool / "process_id.txt"));
  ASSERT_EQ(kill(-getpgid(start_child), SIGINT), 0);
  ASSERT_EQ(run.wait_for(30s), std::future_status::ready);
  EXPECT_EQ(run.get().exitCode, 0);
  EXPECT_EQ(tree.Result(".terminate"), Result(0, ""));
  EXPECT_EQ(tree.Result(), Result(0, ""));
  EXPECT_FALSE(tree.Has("error.txt"));
  EXPECT_EQ(tree.Data("task_status.json"), StatusText("", "", "0100090005"));
  for (pid_t pid : {sampler, start_child}) EXPECT_FALSE(Alive(pid)) << pid;
  EXPECT_TRUE(WaitFor([&] { return !Alive(app); }, 5s)) << "the application outlived the task";
}

TEST(DriverTerminate, StaleProcessIdFileSparesAnUnrelatedProcess) {
  Tree tree("report");
  const Bystander bystander;
  auto run = tree.Start(tree.Record({{"usage_duration", 60}}));
  ASSERT_TRUE(tree.WaitForReport(1));
  // Written during the run, naming a live process that is not the task's.
  tt::WriteFile(tree.tool / "process_id.txt", std::to_string(bystander.pid()), 0600);
  ASSERT_EQ(kill(getpgid(ParentOf(tree.SamplerPid())), SIGINT), 0);
  ASSERT_EQ(run.wait_for(30s), std::future_status::ready);
  EXPECT_EQ(tree.Result(), Result(0, ""));
  EXPECT_TRUE(Alive(bystander.pid()));
}

// A failed run stops the pids of leak_pid.txt; one that runs no sampler program (a pid of
// an earlier run, reused since) is left alone. Nothing of the task writes
// exception_pid.txt: none of its pids that is not the task's own is signalled either.
TEST(DriverRun, StaleSamplerPidSparesAnUnrelatedProcess) {
  for (const char* file : {"leak_pid.txt", "exception_pid.txt"}) {
    SCOPED_TRACE(file);
    Tree tree("nomem");
    const Bystander bystander;
    fs::create_directories(tree.data);
    tt::WriteFile(tree.data / file, std::to_string(bystander.pid()) + "\n", 0600);
    ASSERT_EQ(tree.Run(tree.Record()).exitCode, 0);
    EXPECT_EQ(tree.Result(), Result(1, "5001133609"));
    EXPECT_TRUE(Alive(bystander.pid()));
  }
}

// Signal state and descriptors of the start child and of the sampler: SIGTERM at its
// default, SIGQUIT ignored, SIGINT caught by the start child (it stops the sampler) and
// ignored by the sampler, nothing blocked, and no end of the task program's signal pipe.
TEST(DriverRun, ChildrenSignalStateAndDescriptors) {
  Tree tree("hang");
  auto run = tree.Start(tree.Record({{"usage_duration", 600}}));
  const pid_t sampler = tree.SamplerPid();
  ASSERT_GT(sampler, 0);
  const pid_t start_child = ParentOf(sampler);
  const pid_t probe = ParentOf(start_child);
  const auto mask = [](pid_t pid, const std::string& field) {
    const std::string status = tt::ReadFile("/proc/" + std::to_string(pid) + "/status");
    const std::size_t at = status.find(field + ":\t");
    return std::stoull(status.substr(at + field.size() + 2, 16), nullptr, 16);
  };
  const auto bit = [](int signo) { return 1ULL << (signo - 1); };
  for (pid_t pid : {start_child, sampler}) {
    EXPECT_EQ(mask(pid, "SigBlk"), 0u) << pid;
    EXPECT_EQ(mask(pid, "SigIgn") & bit(SIGTERM), 0u) << pid;
    EXPECT_EQ(mask(pid, "SigCgt") & bit(SIGTERM), 0u) << pid;
    EXPECT_NE(mask(pid, "SigIgn") & bit(SIGQUIT), 0u) << pid;
  }
  EXPECT_NE(mask(start_child, "SigCgt") & bit(SIGINT), 0u);
  EXPECT_NE(mask(sampler, "SigIgn") & bit(SIGINT), 0u);
  // The task program's own pipes beyond its standard streams are its signal pipe.
  const auto pipes = [](pid_t pid, bool beyond_standard) {
    std::set<std::string> found;
    for (const auto& entry : fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd")) {
      if (beyond_standard && std::stoi(entry.path().filename().string()) <= 2) continue;
      std::error_code ec;
      const std::string target = fs::read_symlink(entry.path(), ec).string();
      if (target.starts_with("pipe:")) found.insert(target);
    }
    return found;
  };
  const std::set<std::string> signal_pipe = pipes(probe, true);
  EXPECT_FALSE(signal_pipe.empty());
  for (pid_t pid : {start_child, sampler}) {
    for (const std::string& pipe : pipes(pid, false)) EXPECT_EQ(signal_pipe.count(pipe), 0u) << pid << " " << pipe;
  }
  tt::WriteFile(tree.data / "error.txt", "5001133606\n", 0600);
  ASSERT_EQ(run.wait_for(30s), std::future_status::ready);
}

TEST(DriverRun, NarrowConsoleWrapsFrameLines) {
  Tree tree("report");
  tt::RunOptions options;
  options.setEnv["COLUMNS"] = "40";
  const tt::RunResult run = tree.Run(tree.Record({{"usage_duration", 1}}), options);
  ASSERT_EQ(run.exitCode, 0) << run.err;
  const std::string frame = "0x0000000000401136        leak_in_scenario+0x1d [scenario] [" + std::string(60, 's') + ".c:42]";
  std::string wrapped = frame.substr(0, 40) + "\n";
  for (std::size_t at = 40; at < frame.size(); at += 14) wrapped += std::string(26, ' ') + frame.substr(at, 14) + "\n";
  EXPECT_NE(run.out.find(wrapped), std::string::npos) << run.out;
  // Only the echo is wrapped: the report keeps the sampler's own line.
  EXPECT_NE(tree.Data("report.json").find(frame + "\\n"), std::string::npos);
}

TEST(Classifier, ErrorTextTable) {
  using travek::memwatch::classify_error_text;
  using travek::memwatch::SamplingResult;
  const struct {
    std::string text;
    SamplingResult result;
  } cases[] = {
      {"5001133606\n", {1, "5001133606"}},
      {"kill 1234, -15,\n5001133607\n", {1, "5001133607"}},
      {"1234 -15,\n", {0, ""}},
      {"kill 1234 -15\n", {1, "kill 1234 -15\n;"}},
      {"first failure\nsecond\n5001131013\nlater\n", {1, "5001131013"}},
      {"first failure\nsecond\n", {1, "first failure\n;second\n;"}},
      {"  ZirIzozeruva.Common.Error  \n5001133606\n", {1, "ZirIzozeruva.Common.Error"}},
      {"Password wrong\n", {1, "Password wrong"}},
      {"MemoryDiagnostics failed\n", {1, "MemoryDiagnostics failed"}},
      {"no line end", {1, "no line end;"}},
      // The file exists, so the collection failed, even without a line.
      {"", {1, ""}},
  };
  for (const auto& c : cases) EXPECT_EQ(classify_error_text(c.text), c.result) << c.text;
}

}  // namespace
