// The whole road from the installed tree on real eBPF, in a fake machine (an accepted
// processor, no container marker): `travek doctor memalloc` through libdoctor, bin/memalloc,
// allocwatch, libbpf_memleak and leakwatch back to an exit code, then `travek report -i`
// through libdoctor, bin/memalloc_report and allocwatch memalloc-report. The stage's tool
// directory is shared with the real tree, so that process_id.txt is seen where it lies.
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <functional>
#include <future>
#include <sstream>
#include <thread>
#include <tuple>

#include <nlohmann/json.hpp>

#include "common/posix.h"
#include "common/spawn.h"
#include "db_query.h"
#include "live_processes.h"
#include "doctor/veltrin_ids.h"
#include "memwatch/task_files.h"
#include "tar_reader.h"
#include "testing/fake_machine.h"
#include "testing/testing.h"

namespace {

namespace fs = std::filesystem;
namespace tt = travek::testing;
using json = nlohmann::ordered_json;
using namespace std::chrono_literals;
using memwatch_test::MemberData;
using memwatch_test::ReadTar;
using memwatch_test::Running;
using memwatch_test::RunningWith;
using memwatch_test::WaitFor;

fs::path Travek() { return tt::StageRoot() / "travek/travek"; }
fs::path ToolDir() { return tt::StageRoot() / "travekplugins/sys_diagnosis/components/tool"; }

tt::FakeMachine Machine(const fs::path& work) {
  return {.midrEl1 = std::string(doctor::kVeltrinMidrTable[0]) + "\n",
          .dockerEnv = false,
          .writable = {work, tt::StageRoot()}};
}

std::vector<pid_t> PidsIn(const fs::path& file) {
  std::vector<pid_t> pids;
  std::error_code ec;
  if (!fs::exists(file, ec)) return pids;
  std::istringstream lines(tt::ReadFile(file));
  for (long long pid; lines >> pid;) pids.push_back(static_cast<pid_t>(pid));
  return pids;
}

std::string SuccessMessage(const fs::path& out) {
  return "\x1b[38mThe report " + out.string() + ".tar is generated successfully.\n" +
         "To view summary report. you can run: travek report -i " + out.string() + ".tar\n" +
         "To view detail report. you can import the report to the WebUI or IDE to view details.\n\x1b[0m";
}

// The work directory archive inside O.tar, unpacked as the report task does.
std::vector<memwatch_test::TarEntry> InnerMembers(const fs::path& archive, const fs::path& scratch) {
  const std::string name = archive.stem().string();
  tt::WriteFile(scratch, MemberData(ReadTar(archive), name + ".tar.gz"));
  return ReadTar(scratch);
}

class RoadTest : public ::testing::Test {
 protected:
  void SetUp() override {
    TRAVEK_REQUIRE_ROOT();
    base = fs::canonical(dir.path());
    out = base / "out";
    marker = "road-" + std::to_string(getpid()) + "-" + ::testing::UnitTest::GetInstance()->current_test_info()->name();
  }

  // The task's data directory while it runs.
  fs::path Data() const { return out / "memorydiagnostic/data"; }

  tt::TempDir dir{"memalloc-road"};
  fs::path base;
  fs::path out;
  std::string marker;
};

TEST_F(RoadTest, AttachWithPackageThenReport) {
  const pid_t fixture = travek::Spawn({.argv = {STEADY_LEAK, "90", marker}, .in = travek::Stream::Null()});
  ASSERT_GT(fixture, 0);
  // The task mounts debugfs for the sampler and unmounts it at the end: a watcher in the
  // namespace sees it mounted meanwhile, the shell sees none afterwards.
  const std::string script =
      "(i=0; while [ $i -lt 2400 ]; do grep -q ' - debugfs ' /proc/self/mountinfo && { echo debugfs-mounted; break; }; "
      "sleep 0.1; i=$((i+1)); done) & w=$!; \"$@\"; rc=$?; kill $w 2>/dev/null; wait $w 2>/dev/null; "
      "echo debugfs-left: $(grep -c ' - debugfs ' /proc/self/mountinfo); exit $rc";
  const tt::RunResult r = tt::RunInFakeMachine(
      Machine(base),
      {"/bin/sh", "-c", script, "sh", Travek().string(), "doctor", "memalloc", "-p", std::to_string(fixture), "-d", "3",
       "-i", "1", "-o", out.string(), "--package"},
      {.cwd = base, .timeout = 240s});
  kill(fixture, SIGTERM);
  travek::WaitExit(fixture);
  ASSERT_EQ(r.exitCode, 0) << r.out << r.err;
  EXPECT_NE(r.out.find(SuccessMessage(out)), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("debugfs-mounted"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("debugfs-left: 0"), std::string::npos) << r.out;

  EXPECT_FALSE(fs::exists(out));
  const fs::path archive = base / "out.tar";
  ASSERT_TRUE(fs::exists(archive));
  EXPECT_EQ(tt::ModeOf(archive), 0400u);
  const std::vector<memwatch_test::TarEntry> members = ReadTar(archive);
  EXPECT_EQ(memwatch_test::LayoutOf(members), memwatch_test::ResultArchiveLayout("out"));
  EXPECT_EQ(MemberData(members, "out/report.ini"), "[report]\nplugin = doctor\ntask = memalloc\ntype = \n\n");

  const std::vector<memwatch_test::TarEntry> inner = InnerMembers(archive, base / "inner.tar.gz");
  const std::string data = "out/memorydiagnostic/data/";
  const std::string usage = MemberData(inner, data + "usage.txt");
  EXPECT_EQ(usage, "1,3," + fs::canonical(ToolDir() / "libbpf_memleak").string());
  EXPECT_EQ(MemberData(members, "db.json"), R"({
    "package_type": "bare",
    "task_record_infos": [
        {
            "analysisTarget": "Attach to Process",
            "analysisType": "memory_diagnostic",
            "diagnosticType": [
                "usage"
            ],
            "taskname": "out",
            "min": null,
            "max": null,
            "topN": 5,
            "usage_duration": 3,
            "usage_interval": 1,
            "process_pid": )" + std::to_string(fixture) + R"(,
            "appDir": "",
            "appParameters": ""
        }
    ],
    "version": "26.2.RC1"
})");
  EXPECT_EQ(json::parse(MemberData(inner, data + "task_status.json"))["success_info"], "0100090003");
  tt::WriteFile(base / "memwatch.db", MemberData(inner, data + "memwatch.db"));
  const fs::path db = base / "memwatch.db";
  EXPECT_EQ(memwatch_test::Column(db, "SELECT count(*) FROM mem_stack_data WHERE stack_name LIKE 'leak_steadily+%'"),
            std::vector<std::string>{"1"});
  // The leak grows: seen in every interval, and more outstanding in the last than the first.
  EXPECT_EQ(memwatch_test::Column(db, "SELECT show_count FROM mem_stack_data WHERE stack_name LIKE 'leak_steadily+%'"),
            std::vector<std::string>{"3"});
  EXPECT_EQ(memwatch_test::Column(db, "SELECT (SELECT alloc_size FROM mem_stack_time_data t WHERE t.stack_id = "
                                      "s.stack_id AND time_id = 2) > (SELECT alloc_size FROM mem_stack_time_data t "
                                      "WHERE t.stack_id = s.stack_id AND time_id = 0) FROM mem_stack_data s WHERE "
                                      "stack_name LIKE 'leak_steadily+%'"),
            std::vector<std::string>{"1"});
  EXPECT_EQ(memwatch_test::Column(db, "SELECT count(*) FROM common_info"), std::vector<std::string>{"1"});

  // The report of that run, printed by the report road in the directory of the archive.
  const std::string report = json::parse(MemberData(inner, data + "report.json")).get<std::string>();
  EXPECT_NE(report.find("Memory Allocate Summary Report-3"), std::string::npos);
  const tt::RunResult shown = tt::Run({Travek().string(), "report", "-i", "out.tar"}, {.cwd = base});
  EXPECT_EQ(shown.exitCode, 0) << shown.err;
  EXPECT_NE(shown.out.find("\x1b[38m" + report + "\n\x1b[0m"), std::string::npos) << shown.out;
  EXPECT_TRUE(fs::exists(base / "out/report.ini"));
  EXPECT_TRUE(fs::exists(base / "out/memorydiagnostic/data/memwatch.db"));
  EXPECT_FALSE(fs::exists(base / "out/memorydiagnostic/data/report.json"));
  EXPECT_FALSE(fs::exists(base / "db.json"));
  EXPECT_FALSE(fs::exists(base / "out.tar.gz"));
}

TEST_F(RoadTest, LaunchWithoutPackageLeavesNothing) {
  // debugfs is mounted already: the task neither mounts nor unmounts it.
  const std::string script =
      "mount -t debugfs debugfs /sys/kernel/debug || exit 99; \"$@\"; rc=$?; "
      "echo debugfs-left: $(grep -c ' - debugfs ' /proc/self/mountinfo); exit $rc";
  const tt::RunResult r = tt::RunInFakeMachine(
      Machine(base),
      {"/bin/sh", "-c", script, "sh", Travek().string(), "doctor", "memalloc", "-l", "1", "-p",
       std::to_string(getpid()), "-d", "3", "-o", out.string(), STEADY_LEAK, "30", marker},
      {.cwd = base, .timeout = 240s});
  ASSERT_EQ(r.exitCode, 0) << r.out << r.err;
  EXPECT_NE(r.err.find("[WARNING]Both -p and workload parameters exist, the workload parameter is preferentially used."),
            std::string::npos)
      << r.err;
  EXPECT_NE(r.out.find("[INFO]exec_collect result is {'status': 0, 'info': ''}"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("debugfs-left: 1"), std::string::npos) << r.out;
  EXPECT_TRUE(fs::is_empty(base));
  EXPECT_FALSE(fs::exists(ToolDir() / "process_id.txt"));
  EXPECT_EQ(RunningWith(marker), std::vector<pid_t>{});
}

// A program that ends at once: the sampler builds its eBPF program for longer than the
// shortest run, but only the time after its first line counts, so the run is too short for
// a report; why the program ended, as the sampler says it, is on the console.
TEST_F(RoadTest, ProgramThatEndsAtOnceIsARunTooShort) {
  const tt::RunResult r = tt::RunInFakeMachine(
      Machine(base), {Travek().string(), "doctor", "memalloc", "-o", out.string(), "/usr/bin/false"},
      {.cwd = base, .timeout = 240s});
  EXPECT_EQ(r.exitCode, 1) << r.out << r.err;
  EXPECT_NE(r.err.find("[ERROR]cmd:/usr/bin/false run error;error code: 1;error info:\n"), std::string::npos)
      << r.err;
  EXPECT_NE(r.err.find("[ERROR]Failed to execute the memalloc collection task, errcode: 5001133607\n"),
            std::string::npos)
      << r.err;
  EXPECT_EQ(r.err.find("5001131013"), std::string::npos) << r.err;
  EXPECT_TRUE(fs::is_empty(base));
  EXPECT_FALSE(fs::exists(ToolDir() / "process_id.txt"));
}

// The task run inside a pid namespace of its own with /proc mounted for it (a container
// that is not Docker's): the pids it sees are not the kernel's, and still it finds the leak
// of the program it launches and of the process it attaches to, in every interval. With the
// parent's /proc left in place, where those pids name other processes, it refuses at once.
TEST_F(RoadTest, InsideAPidNamespaceTheLeaksAreFound) {
  const fs::path launched = base / "launched", attached = base / "attached", refused = base / "refused";
  const std::string script =
      "t=$1; s=$2; a=$3; b=$4; m=$5; c=$6; "
      "unshare -pf \"$t\" doctor memalloc -d 3 -i 1 -o \"$c\" --package \"$s\" 30 \"$m\" >\"$c.log\" 2>&1; "
      "echo $? >\"$c.rc\"; "
      "unshare -pf --mount-proc \"$t\" doctor memalloc -d 3 -i 1 -o \"$a\" --package \"$s\" 30 \"$m\" "
      ">\"$a.log\" 2>&1 & x=$!; "
      "unshare -pf --mount-proc /bin/sh -c '\"$1\" 30 \"$4\" & \"$2\" doctor memalloc -p $! -d 3 -i 1 -o \"$3\" --package' "
      "sh \"$s\" \"$t\" \"$b\" \"$m\" >\"$b.log\" 2>&1 & y=$!; "
      "wait $x; echo $? >\"$a.rc\"; wait $y; echo $? >\"$b.rc\"";
  const tt::RunResult r = tt::RunInFakeMachine(
      Machine(base),
      {"/bin/sh", "-c", script, "sh", Travek().string(), STEADY_LEAK, launched.string(), attached.string(), marker,
       refused.string()},
      {.cwd = base, .timeout = 240s});
  ASSERT_EQ(r.exitCode, 0) << r.out << r.err;
  const std::string refusal = tt::ReadFile(refused.string() + ".log");
  EXPECT_EQ(tt::ReadFile(refused.string() + ".rc"), "1\n") << refusal;
  EXPECT_NE(refusal.find("[ERROR]memalloc tasks inside a pid namespace need /proc mounted for that namespace\n"),
            std::string::npos)
      << refusal;
  EXPECT_FALSE(fs::exists(refused));
  for (const fs::path& run : {launched, attached}) {
    SCOPED_TRACE(run.filename().string());
    const std::string log = tt::ReadFile(run.string() + ".log");
    ASSERT_EQ(tt::ReadFile(run.string() + ".rc"), "0\n") << log;
    const std::string name = run.filename().string();
    const std::vector<memwatch_test::TarEntry> inner =
        InnerMembers(base / (name + ".tar"), base / (name + "-inner.tar.gz"));
    const fs::path db = base / (name + ".db");
    tt::WriteFile(db, MemberData(inner, name + "/memorydiagnostic/data/memwatch.db"));
    EXPECT_EQ(memwatch_test::Column(db, "SELECT show_count FROM mem_stack_data WHERE stack_name LIKE 'leak_steadily+%'"),
              std::vector<std::string>{"3"})
        << log;
  }
  EXPECT_EQ(RunningWith(marker), std::vector<pid_t>{});
}

// Two tasks on one output started at once: one has the output (its own samples in its
// archive); the other stops, at the option check or when it finds the output made by the
// first after that check, and takes nothing of it away.
TEST_F(RoadTest, TwoTasksOnOneOutputNeverMix) {
  std::vector<pid_t> fixtures;
  for (const char* which : {"-one", "-two"}) {
    fixtures.push_back(travek::Spawn({.argv = {STEADY_LEAK, "90", marker + which}, .in = travek::Stream::Null()}));
    ASSERT_GT(fixtures.back(), 0);
  }
  const fs::path same = base / "same";
  const fs::path logs = base / "logs";
  fs::create_directories(same);
  fs::create_directories(logs);
  const fs::path shared = same / "out";
  const std::string script =
      "t=$1; o=$2; l=$3; "
      "\"$t\" doctor memalloc -p \"$4\" -d 3 -o \"$o\" --package >\"$l/one.out\" 2>\"$l/one.err\" & a=$!; "
      "\"$t\" doctor memalloc -p \"$5\" -d 3 -o \"$o\" --package >\"$l/two.out\" 2>\"$l/two.err\" & b=$!; "
      "wait $a; echo \"$?\" >\"$l/one.rc\"; wait $b; echo \"$?\" >\"$l/two.rc\"";
  const tt::RunResult r = tt::RunInFakeMachine(
      Machine(base),
      {"/bin/sh", "-c", script, "sh", Travek().string(), shared.string(), logs.string(), std::to_string(fixtures[0]),
       std::to_string(fixtures[1])},
      {.cwd = base, .timeout = 240s});
  for (pid_t fixture : fixtures) {
    kill(fixture, SIGTERM);
    travek::WaitExit(fixture);
  }
  ASSERT_EQ(r.exitCode, 0) << r.out << r.err;
  const std::vector<std::string> runs = {"one", "two"};
  std::vector<std::size_t> won;
  for (std::size_t i = 0; i < runs.size(); ++i) {
    if (tt::ReadFile(logs / (runs[i] + ".rc")) == "0\n") won.push_back(i);
  }
  ASSERT_EQ(won.size(), 1u) << tt::ReadFile(logs / "one.err") << tt::ReadFile(logs / "two.err");
  const std::size_t winner = won.front();
  const std::size_t loser = 1 - winner;
  EXPECT_NE(tt::ReadFile(logs / (runs[winner] + ".out")).find(SuccessMessage(shared)), std::string::npos);
  const std::string lost = tt::ReadFile(logs / (runs[loser] + ".err"));
  const std::string lost_rc = tt::ReadFile(logs / (runs[loser] + ".rc"));
  if (lost_rc == "1\n") {
    EXPECT_NE(lost.find("[ERROR]The output directory " + shared.string() +
                        " was created by another task or user after the options were checked; it is left as it is."),
              std::string::npos)
        << lost;
  } else {
    EXPECT_EQ(lost_rc, "2\n") << lost;
    EXPECT_NE(lost.find("Failed to create output file: " + shared.string() + " is a directory."), std::string::npos)
        << lost;
  }
  // The archive holds the winner's collection: its process, its three intervals.
  EXPECT_EQ(tt::NamesIn(same), std::vector<std::string>{"out.tar"});
  const std::vector<memwatch_test::TarEntry> members = ReadTar(same / "out.tar");
  EXPECT_EQ(json::parse(MemberData(members, "db.json"))["task_record_infos"][0]["process_pid"], fixtures[winner]);
  const std::vector<memwatch_test::TarEntry> inner = InnerMembers(same / "out.tar", base / "inner.tar.gz");
  EXPECT_EQ(MemberData(inner, "out/memorydiagnostic/data/usage.txt").substr(0, 4), "1,3,");
}

// A run on the fake machine started in a process group of its own, which the test can
// signal while it runs.
class SignalledRoad : public RoadTest {
 protected:
  std::future<tt::RunResult> Start(const std::vector<std::string>& options) {
    words = {Travek().string(), "doctor", "memalloc", "-l", "1", "-d", "30", "-o", out.string()};
    words.insert(words.end(), options.begin(), options.end());
    words.insert(words.end(), {STEADY_LEAK, "60", marker});
    for (auto& w : words) argv.push_back(w.data());
    argv.push_back(nullptr);
    report = travek::OpenPipe();
    const int report_fd = report->writeEnd.get();
    char* const* args = argv.data();
    auto run = std::async(std::launch::async, [this, report_fd, args] {
      // Only system calls between the fork and the exec.
      return tt::RunInFakeMachine(Machine(base), std::function<int()>([report_fd, args] {
                                    setpgid(0, 0);
                                    const pid_t self = getpid();
                                    if (write(report_fd, &self, sizeof self) != sizeof self) return 126;
                                    execv(args[0], args);
                                    return 127;
                                  }),
                                  {.cwd = base, .timeout = 240s});
    });
    pollfd ready{report->readEnd.get(), POLLIN, 0};
    if (poll(&ready, 1, 60000) == 1) {
      if (read(report->readEnd.get(), &group, sizeof group) != sizeof group) group = -1;
    }
    return run;
  }

  // Waits until the sampler has printed its first report, noting the sampler and the
  // application it launched.
  bool WaitForFirstReport() {
    const fs::path spool = Data() / std::string(travek::memwatch::task_file::SAMPLER_OUTPUT.name);
    const bool reported = WaitFor(
        [&] {
          std::error_code ec;
          return fs::exists(spool, ec) &&
                 tt::ReadFile(spool).find("stacks with outstanding allocations") != std::string::npos;
        },
        180s);
    samplers = PidsIn(Data() / "leak_pid.txt");
    applications = RunningWith(marker);
    return reported;
  }

  // Nothing of the task runs any more: no sampler, no application, no child of either.
  void ExpectNothingLeft() {
    for (pid_t pid : samplers) EXPECT_FALSE(Running(pid)) << "sampler " << pid;
    for (pid_t pid : applications) EXPECT_FALSE(Running(pid)) << "application " << pid;
    EXPECT_EQ(RunningWith(marker), std::vector<pid_t>{});
    EXPECT_EQ(RunningWith(out.string()), std::vector<pid_t>{});
  }

  // SIGTERM to allocwatch once the sampler has reported, then what is left of the task.
  void SigtermMidRun(const std::vector<std::string>& options);

  std::vector<std::string> words;
  std::vector<char*> argv;
  std::optional<travek::Pipe> report;
  pid_t group = -1;
  std::vector<pid_t> samplers;
  std::vector<pid_t> applications;
};

TEST_F(SignalledRoad, CtrlCStopsTheCollectionAndStillPackages) {
  auto run = Start({"--package"});
  ASSERT_GT(group, 0);
  ASSERT_TRUE(WaitForFirstReport());
  EXPECT_FALSE(samplers.empty());
  EXPECT_FALSE(applications.empty());
  ASSERT_EQ(kill(-group, SIGINT), 0);
  const auto signalled = std::chrono::steady_clock::now();
  const tt::RunResult r = run.get();
  // Far less than the 29 s of sampling that were left.
  EXPECT_LT(std::chrono::steady_clock::now() - signalled, 20s);
  ASSERT_EQ(r.exitCode, 0) << r.out << r.err;
  EXPECT_NE(r.out.find("[INFO]Catch signal: 2\n"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find(SuccessMessage(out)), std::string::npos) << r.out;
  const std::vector<memwatch_test::TarEntry> inner = InnerMembers(base / "out.tar", base / "inner.tar.gz");
  EXPECT_EQ(json::parse(MemberData(inner, "out/memorydiagnostic/data/task_status.json")),
            json::parse(R"({"error_info_list": [], "success_info": "0100090005"})"));
  EXPECT_FALSE(fs::exists(out));
  EXPECT_FALSE(fs::exists(ToolDir() / "process_id.txt"));
  ExpectNothingLeft();
}

// SIGTERM finalizes the task: with or without --package, nothing of it is left, and no
// export is tried on the work directory that finalize removed.
TEST_F(SignalledRoad, SigtermEndsEverythingOfTheTask) {
  for (const bool package : {false, true}) {
    SCOPED_TRACE(package ? "--package" : "no --package");
    SigtermMidRun(package ? std::vector<std::string>{"--package"} : std::vector<std::string>{});
  }
}

void SignalledRoad::SigtermMidRun(const std::vector<std::string>& options) {
  words.clear();
  argv.clear();
  group = -1;
  auto run = Start(options);
  ASSERT_GT(group, 0);
  ASSERT_TRUE(WaitForFirstReport());
  // The task program is travek's child (libdoctor forks it; bin/memalloc execs allocwatch).
  std::vector<pid_t> allocwatch;
  for (pid_t pid : RunningWith(out.string())) {
    const std::string stat = tt::ReadFile("/proc/" + std::to_string(pid) + "/stat");
    if (std::stoi(stat.substr(stat.rfind(')') + 4)) == group) allocwatch.push_back(pid);
  }
  ASSERT_EQ(allocwatch.size(), 1u);
  ASSERT_EQ(kill(allocwatch[0], SIGTERM), 0);
  const auto signalled = std::chrono::steady_clock::now();
  // The sampler and the application end with the request, not with the duration.
  EXPECT_TRUE(WaitFor(
      [&] {
        return std::none_of(samplers.begin(), samplers.end(), Running) &&
               std::none_of(applications.begin(), applications.end(), Running);
      },
      15s));
  const tt::RunResult r = run.get();
  EXPECT_LT(std::chrono::steady_clock::now() - signalled, 20s);
  EXPECT_EQ(r.exitCode, 0) << r.out << r.err;
  EXPECT_NE(r.out.find("[INFO]Catch signal: 15\n"), std::string::npos) << r.out;
  EXPECT_EQ(r.err.find("[ERROR]"), std::string::npos) << r.err;
  EXPECT_EQ(r.err.find("[WARNING]"), std::string::npos) << r.err;
  EXPECT_TRUE(fs::is_empty(base));
  EXPECT_FALSE(fs::exists(ToolDir() / "process_id.txt"));
  ExpectNothingLeft();
}

// The terminal closes: SIGHUP to the whole process group (travek, allocwatch, its sampler
// child and the sampler; the application leads a session of its own). travek itself ends
// by it; the task takes it for a SIGTERM: 10 s later nothing of it runs, its work
// directory, process_id.txt and archive are gone, and debugfs is unmounted in the mount
// namespace it was mounted in.
TEST_F(SignalledRoad, HangUpOfTheWholeGroupLeavesNothing) {
  auto run = Start({"--package"});
  ASSERT_GT(group, 0);
  const travek::UniqueFd ns = memwatch_test::MountNamespaceOf(group);
  ASSERT_TRUE(ns);
  ASSERT_TRUE(WaitForFirstReport());
  ASSERT_EQ(memwatch_test::DebugfsMounts(ns.get()), 1);
  ASSERT_EQ(kill(-group, SIGHUP), 0);
  const auto signalled = std::chrono::steady_clock::now();
  run.get();
  EXPECT_TRUE(WaitFor(
      [&] {
        return RunningWith(marker).empty() && RunningWith(out.string()).empty() &&
               memwatch_test::DebugfsMounts(ns.get()) == 0;
      },
      std::chrono::duration_cast<std::chrono::milliseconds>(10s - (std::chrono::steady_clock::now() - signalled))));
  ExpectNothingLeft();
  EXPECT_TRUE(fs::is_empty(base));
  EXPECT_FALSE(fs::exists(ToolDir() / "process_id.txt"));
}

}  // namespace
