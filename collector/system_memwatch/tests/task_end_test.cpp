// How a memalloc task ends, with real processes in a fake machine: killed or hung up, none
// of its processes runs on and debugfs is unmounted where it mounted it; a disk that fills
// up or an output path beyond its database's limit ends it with a clear failure and no
// archive; run without root, it says so first. allocwatch runs from a test tree beside the
// scenario collector (platform/bpf_memleak) that reports once a second, so that a whole
// task takes seconds; every process of a run holds the tree's path in its command line.
#include <gtest/gtest.h>
#include <grp.h>
#include <limits.h>
#include <poll.h>
#include <signal.h>
#include <sys/mount.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <functional>
#include <future>
#include <list>
#include <memory>
#include <thread>

#include <nlohmann/json.hpp>

#include "common/posix.h"
#include "db_query.h"
#include "live_processes.h"
#include "tar_reader.h"
#include "support/sqlite_db.h"
#include "testing/fake_machine.h"
#include "testing/testing.h"

namespace {

namespace fs = std::filesystem;
namespace tt = travek::testing;
using json = nlohmann::ordered_json;
using namespace std::chrono_literals;
using memwatch_test::DebugfsMounts;
using memwatch_test::MemberData;
using memwatch_test::ProcStat;
using memwatch_test::ReadTar;
using memwatch_test::RunningWith;
using memwatch_test::StatOf;
using memwatch_test::WaitFor;

constexpr const char* kFirstReport = "stacks with outstanding allocations";

// A test install tree: allocwatch of the stage beside the scenario collector under both
// sampler names and the kill script. Start() runs allocwatch's memalloc in a fake machine,
// leading a process group of its own.
class TaskTree {
 public:
  // What the child does before it becomes allocwatch: system calls only (the test runs
  // threads); false makes the run fail.
  using Prelude = std::function<bool()>;

  TaskTree() {
    fs::create_directories(tool);
    const fs::path stage_tool = tt::StageRoot() / "travekplugins/sys_diagnosis/components/tool";
    std::error_code ec;
    fs::create_hard_link(stage_tool / "allocwatch", tool / "allocwatch", ec);
    if (ec) fs::copy_file(stage_tool / "allocwatch", tool / "allocwatch");
    for (const char* name : {"libbpf_memleak", "leakwatch"}) fs::copy_file(MEMLEAK_SCENARIO, tool / name);
    fs::copy_file(stage_tool / "kill_process_diagnosis.sh", tool / "kill_process_diagnosis.sh");
    tt::WriteFile(tool / "memleak_scenario", "report\n");
  }
  ~TaskTree() {
    // A failed check leaves nothing running either.
    for (pid_t left : RunningWith(root.string())) kill(left, SIGKILL);
    if (run_.valid()) run_.wait();
  }
  TaskTree(const TaskTree&) = delete;
  TaskTree& operator=(const TaskTree&) = delete;

  struct How {
    Prelude prelude;
    // Words that come before allocwatch's command line (a shell that runs it).
    std::vector<std::string> wrapper;
    // The machine: by default one without the container marker, whose root (an overlay)
    // only root can enter.
    std::optional<tt::FakeMachine> machine;
  };

  // allocwatch memalloc with the options, as `how` says.
  void Start(const std::vector<std::string>& options, How how = {}) {
    Prelude prelude = std::move(how.prelude);
    const std::vector<std::string>& wrapper = how.wrapper;
    words_ = wrapper;
    words_.insert(words_.end(), {(tool / "allocwatch").string(), "memalloc"});
    words_.insert(words_.end(), options.begin(), options.end());
    for (auto& word : words_) argv_.push_back(word.data());
    argv_.push_back(nullptr);
    report_ = travek::OpenPipe();
    const int report_fd = report_->writeEnd.get();
    char* const* args = argv_.data();
    prelude_ = std::move(prelude);
    const Prelude* before = &prelude_;
    const tt::FakeMachine machine = how.machine.value_or(tt::FakeMachine{.dockerEnv = false, .writable = {root}});
    run_ = std::async(std::launch::async, [machine, report_fd, args, before, this] {
      return tt::RunInFakeMachine(machine, std::function<int()>([report_fd, args, before] {
                                    if (*before && !(*before)()) return 125;
                                    setpgid(0, 0);
                                    const pid_t self = getpid();
                                    if (write(report_fd, &self, sizeof self) != sizeof self) return 126;
                                    execv(args[0], args);
                                    return 127;
                                  }),
                                  {.cwd = root, .timeout = 120s});
    });
    pollfd ready{report_->readEnd.get(), POLLIN, 0};
    if (poll(&ready, 1, 30000) == 1 && read(report_->readEnd.get(), &pid, sizeof pid) == sizeof pid) {
      ns = memwatch_test::MountNamespaceOf(pid);
    }
  }
  tt::RunResult Finish() { return run_.get(); }

  // The task's data directory while it runs.
  fs::path Data() const { return out / "memorydiagnostic/data"; }
  bool WaitForFirstReport() const {
    return WaitFor(
        [&] {
          std::error_code ec;
          const fs::path spool = Data() / "sampler_output.txt";
          return fs::exists(spool, ec) && tt::ReadFile(spool).find(kFirstReport) != std::string::npos;
        },
        30s);
  }
  pid_t PidIn(const fs::path& file) const {
    std::error_code ec;
    return fs::exists(file, ec) ? std::atoi(tt::ReadFile(file).c_str()) : -1;
  }

  tt::TempDir dir{"memalloc-end"};
  fs::path root = fs::canonical(dir.path());
  fs::path tool = root / "Travek/travekplugins/sys_diagnosis/components/tool";
  fs::path out = root / "out";
  pid_t pid = -1;        // allocwatch, which leads its process group
  travek::UniqueFd ns;   // its mount namespace, held open

 private:
  std::vector<std::string> words_;
  std::vector<char*> argv_;
  std::optional<travek::Pipe> report_;
  Prelude prelude_;
  std::future<tt::RunResult> run_;
};

// Running processes whose command line starts with the program's path.
std::vector<pid_t> RunningProgram(const std::string& root, const std::string& program) {
  std::vector<pid_t> found;
  for (pid_t pid : RunningWith(root)) {
    std::string cmdline;
    try {
      cmdline = tt::ReadFile("/proc/" + std::to_string(pid) + "/cmdline");
    } catch (const std::exception&) {
      continue;
    }
    if (cmdline.starts_with(program + '\0')) found.push_back(pid);
  }
  return found;
}

// A shell that starts the command after these words, writes its pid to `pid_file`, waits
// for it, then prints how many debugfs mounts its mount namespace holds ("debugfs-mounts:
// N") and ends as the command did (a killed command as 128+N): once the fake machine has
// ended, whatever it had mounted is gone, so that is told from inside. Before it counts it
// waits up to `settle` for debugfs to be gone: a guard unmounts after the task has ended. A
// hang-up of its process group does not end the shell itself.
std::vector<std::string> ThenCountMounts(const fs::path& pid_file, std::chrono::seconds settle = 0s) {
  return {"/bin/sh", "-c",
          "f=$1 n=$2; shift 2; \"$@\" & p=$!; trap '' HUP; echo $p >\"$f\"; wait $p; rc=$?; "
          "i=0; while [ $i -lt $n ] && grep -q ' - debugfs ' /proc/self/mountinfo; do sleep 0.1; i=$((i+1)); done; "
          "echo \"debugfs-mounts: $(grep -c ' - debugfs ' /proc/self/mountinfo)\"; exit $rc",
          "sh", pid_file.string(), std::to_string(settle.count() * 10)};
}

// Killed outright or hung up, in every way the task can be: it ends within 10 s, and 10 s
// later none of its processes runs (not allocwatch, its sampler child, the sampler, the
// application or its children, not even a sampler that was stopped) and the debugfs it
// mounted is unmounted in its mount namespace (by the task, or by its guard once it was
// killed: told from inside, by the shell that runs it). Where it could clean up, its work
// directory and process_id.txt are gone too. A process that the application moved into a
// session of its own is not the task's to stop, nor to wait for.
TEST(TaskLifetime, NothingOfAKilledOrHungUpTaskRunsOn) {
  TRAVEK_REQUIRE_ROOT();
  enum class Target { kAllocwatch, kSampler, kGroup };
  enum class Workload {
    kSteady,  // leaks on its own
    kFamily,  // with children in its group
    kDaemon,  // leaves behind a process in a session of its own, and ends
  };
  struct Case {
    const char* name;
    Target target;
    int signo;
    int exit_code;  // -1: killed (the shell ends with 128+N)
    std::string text;
    bool cleaned;
    Workload workload = Workload::kSteady;
    // SIGSTOP to the sampler first. The task then runs as a service would start it, in a
    // session of its own: no process outside its process group continues a stopped member
    // when the group is left without its leader.
    bool sampler_stopped = false;
  };
  const Case cases[] = {
      {"SIGHUP to allocwatch", Target::kAllocwatch, SIGHUP, 0, "[INFO]Catch signal: 1\n", true},
      {"SIGKILL to allocwatch", Target::kAllocwatch, SIGKILL, -1, "", false},
      // The application has children in its group, which the task stops when the killed
      // sampler could not.
      {"SIGKILL to the sampler", Target::kSampler, SIGKILL, 1,
       "[ERROR]Failed to execute the memalloc collection task, errcode: 5001133606\n", true, Workload::kFamily},
      {"SIGHUP to the process group", Target::kGroup, SIGHUP, 0, "[INFO]Catch signal: 1\n", true},
      {"SIGTERM to allocwatch, its sampler stopped", Target::kAllocwatch, SIGTERM, 0, "[INFO]Catch signal: 15\n",
       true, Workload::kSteady, true},
      {"SIGHUP to allocwatch, its workload daemonized", Target::kAllocwatch, SIGHUP, 0, "[INFO]Catch signal: 1\n",
       true, Workload::kDaemon},
  };
  // All at once: each waits seconds for its first report.
  std::list<TaskTree> trees;
  for (const Case& c : cases) {
    TaskTree& tree = trees.emplace_back();
    std::vector<std::string> words = {"-l", "1", "-d", "60", "-o", tree.out.string()};
    switch (c.workload) {
      case Workload::kFamily:
        tt::WriteFile(tree.root / "done", "");
        words.insert(words.end(), {LEAK_FIXTURE, "family", (tree.root / "done").string(), "3"});
        break;
      case Workload::kDaemon:
        words.insert(words.end(), {"/usr/bin/setsid", "-f", STEADY_LEAK, "60", tree.root.string()});
        break;
      case Workload::kSteady:
        words.insert(words.end(), {STEADY_LEAK, "60", tree.root.string()});
        break;
    }
    TaskTree::How how{.wrapper = ThenCountMounts(tree.root / "task.pid", 10s)};
    if (c.sampler_stopped) how.prelude = [] { return setsid() > 0; };
    tree.Start(words, std::move(how));
  }
  auto tree = trees.begin();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TaskTree& t = *tree++;
    ASSERT_GT(t.pid, 0);
    ASSERT_TRUE(t.ns);
    ASSERT_TRUE(t.WaitForFirstReport());
    ASSERT_EQ(DebugfsMounts(t.ns.get()), 1) << "the task mounted debugfs";
    const pid_t allocwatch = t.PidIn(t.root / "task.pid");
    const pid_t sampler = t.PidIn(t.Data() / "leak_pid.txt");
    const pid_t app = t.PidIn(t.tool / "process_id.txt");
    ASSERT_GT(allocwatch, 0);
    ASSERT_GT(sampler, 0);
    ASSERT_GT(app, 0);
    std::vector<pid_t> daemon;
    if (c.workload == Workload::kDaemon) {
      ASSERT_TRUE(WaitFor([&] { return (daemon = RunningProgram(t.root.string(), STEADY_LEAK)).size() == 1; }, 10s));
    }
    if (c.sampler_stopped) {
      ASSERT_EQ(kill(sampler, SIGSTOP), 0);
      ASSERT_TRUE(WaitFor([&] { return StatOf(sampler).value_or(ProcStat{}).state == 'T'; }, 5s));
    }
    // The shell leads the process group that allocwatch runs in.
    const pid_t target =
        c.target == Target::kAllocwatch ? allocwatch : c.target == Target::kSampler ? sampler : -t.pid;
    ASSERT_EQ(kill(target, c.signo), 0);
    const auto signalled = std::chrono::steady_clock::now();
    const tt::RunResult r = t.Finish();
    EXPECT_LT(std::chrono::steady_clock::now() - signalled, 10s) << "the task took so long to end";
    EXPECT_NE(r.out.find("debugfs-mounts: 0\n"), std::string::npos) << r.out;
    EXPECT_TRUE(WaitFor([&] { return RunningWith(t.root.string()) == daemon; },
                        std::chrono::duration_cast<std::chrono::milliseconds>(
                            10s - (std::chrono::steady_clock::now() - signalled))))
        << "running: " << RunningWith(t.root.string()).size();
    if (c.exit_code < 0) {
      EXPECT_EQ(r.exitCode, 128 + c.signo) << r.out << r.err;
    } else {
      EXPECT_EQ(r.exitCode, c.exit_code) << r.out << r.err;
    }
    EXPECT_NE((r.out + r.err).find(c.text), std::string::npos) << r.out << r.err;
    if (c.cleaned) {
      EXPECT_FALSE(fs::exists(t.out));
      EXPECT_FALSE(fs::exists(t.tool / "process_id.txt"));
    }
  }
}

// A disk that fills up during the task: at every size, either a complete archive and a
// success, or a clear failure (the reason printed, exit code 1) that leaves nothing on that
// disk: neither O nor O.tar nor a piece of either. The disk is a tmpfs of the task's mount
// namespace; a shell there reports what it holds at the end and copies out an archive.
TEST(TaskOutcome, FullDiskIsAClearFailureWithoutArchive) {
  TRAVEK_REQUIRE_ROOT();
  const std::string script =
      "size=$1 disk=$2 copy=$3; shift 3; mount -t tmpfs -o size=$size,mode=0755 tmpfs \"$disk\" || exit 99; "
      "\"$@\"; rc=$?; echo \"disk-holds: [$(ls -A \"$disk\" | tr '\\n' ' ')]\"; "
      "[ -f \"$disk/out.tar\" ] && cp \"$disk/out.tar\" \"$copy\"; exit $rc";
  // Full at task_status.json, at the stack tables and at common_info; room enough.
  const std::vector<std::string> sizes = {"16k", "32k", "48k", "96k", "8m"};
  std::list<TaskTree> trees;
  for (const std::string& size : sizes) {
    TaskTree& tree = trees.emplace_back();
    const fs::path disk = tree.root / "disk";
    fs::create_directory(disk);
    tree.out = disk / "out";
    tree.Start({"-d", "2", "-i", "1", "--package", "-o", tree.out.string()},
               {.wrapper = {"/bin/sh", "-c", script, "sh", size, disk.string(), (tree.root / "copy.tar").string()}});
  }
  int succeeded = 0, failed = 0;
  auto tree = trees.begin();
  for (const std::string& size : sizes) {
    SCOPED_TRACE(size);
    TaskTree& t = *tree++;
    const tt::RunResult r = t.Finish();
    const std::string archive = t.out.string() + ".tar";
    if (r.exitCode == 0) {
      ++succeeded;
      EXPECT_NE(r.out.find("The report " + archive + " is generated successfully."), std::string::npos) << r.out;
      EXPECT_NE(r.out.find("disk-holds: [out.tar ]"), std::string::npos) << r.out;
      // Complete: every member, and a database with its tables and rows.
      const std::vector<memwatch_test::TarEntry> members = ReadTar(t.root / "copy.tar");
      EXPECT_EQ(memwatch_test::LayoutOf(members), memwatch_test::ResultArchiveLayout("out"));
      tt::WriteFile(t.root / "inner.tar.gz", MemberData(members, "out.tar.gz"));
      const std::vector<memwatch_test::TarEntry> inner = ReadTar(t.root / "inner.tar.gz");
      const std::string data = "out/memorydiagnostic/data/";
      EXPECT_EQ(json::parse(MemberData(inner, data + "task_status.json"))["success_info"], "0100090003");
      EXPECT_NE(json::parse(MemberData(inner, data + "report.json")).get<std::string>().find("Summary Report-2"),
                std::string::npos);
      tt::WriteFile(t.root / "memwatch.db", MemberData(inner, data + "memwatch.db"));
      EXPECT_EQ(memwatch_test::Column(t.root / "memwatch.db", "SELECT count(*) FROM mem_stack_data"),
                std::vector<std::string>{"1"});
      EXPECT_EQ(memwatch_test::Column(t.root / "memwatch.db", "SELECT count(*) FROM common_info"),
                std::vector<std::string>{"1"});
      continue;
    }
    EXPECT_EQ(r.exitCode, 1) << r.out << r.err;
    // The reason, in the words of the system or of SQLite.
    EXPECT_TRUE(r.err.find("No space left on device") != std::string::npos ||
                r.err.find("database or disk is full") != std::string::npos)
        << r.err;
    EXPECT_EQ(r.out.find("is generated successfully"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("disk-holds: []"), std::string::npos) << r.out;
    EXPECT_FALSE(fs::exists(t.root / "copy.tar"));
    EXPECT_NE(r.err.find("[ERROR]Failed to execute the memalloc collection task, errcode: 5001133606\n"),
              std::string::npos)
        << r.err;
    ++failed;
  }
  // The sizes reach both outcomes (a disk that fills while the archive is written is the
  // result archive's test).
  EXPECT_GT(failed, 0);
  EXPECT_GT(succeeded, 0);
}

// An output path whose database path would pass SQLite's limit is refused before anything
// is made (the task could collect but never store), and so is an output name too long for
// the work directory's archive N.tar.gz; a path or a name at its limit gives a whole result
// (the archives' temporary names included).
TEST(TaskOutcome, OutputPathNearTheDatabaseLimit) {
  TRAVEK_REQUIRE_ROOT();
  const std::size_t below = std::string("/memorydiagnostic/data/memwatch.db").size();
  const std::size_t longest = travek::support::max_db_path_length() - below;
  const std::size_t longest_name = NAME_MAX - std::string(".tar.gz").size();
  const auto path_refusal = [&](std::size_t length) {
    return "[ERROR]The output path is too long (" + std::to_string(length) +
           " characters): the task's database below it allows at most " + std::to_string(longest) + ".\n";
  };
  const auto name_refusal = [&](std::size_t length) {
    return "[ERROR]The output name is too long (" + std::to_string(length) +
           " characters): the archives named after it with --package allow at most " + std::to_string(longest_name) +
           ".\n";
  };
  struct Case {
    std::size_t length;  // of the path, or
    std::size_t name;    // of its last component, in a short parent (0: the path's length counts)
    std::string refusal;  // empty: a whole result
  };
  const Case cases[] = {{longest, 0, ""},
                        {longest + 1, 0, path_refusal(longest + 1)},
                        {4070, 0, path_refusal(4070)},
                        {0, longest_name, ""},
                        {0, longest_name + 1, name_refusal(longest_name + 1)}};
  std::list<TaskTree> trees;
  for (const Case& c : cases) {
    TaskTree& tree = trees.emplace_back();
    fs::path parent = tree.root / "long";
    while (c.name == 0 && parent.string().size() + 1 + 200 < c.length) parent /= std::string(180, 'p');
    fs::create_directories(parent);
    tree.out = parent / std::string(c.name != 0 ? c.name : c.length - parent.string().size() - 1, 'o');
    if (c.name == 0) {
      ASSERT_EQ(tree.out.string().size(), c.length);
    }
    tree.Start({"-d", "2", "-i", "1", "--package", "-o", tree.out.string()});
  }
  auto tree = trees.begin();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name != 0 ? "name of " + std::to_string(c.name) : "path of " + std::to_string(c.length));
    TaskTree& t = *tree++;
    const tt::RunResult r = t.Finish();
    if (!c.refusal.empty()) {
      EXPECT_EQ(r.exitCode, 1) << r.out << r.err;
      EXPECT_NE(r.err.find(c.refusal), std::string::npos) << r.err;
      EXPECT_TRUE(tt::NamesIn(t.out.parent_path()).empty());
      continue;
    }
    EXPECT_EQ(r.exitCode, 0) << r.out << r.err;
    const std::vector<memwatch_test::TarEntry> members = ReadTar(t.out.string() + ".tar");
    const std::string name = t.out.filename().string();
    tt::WriteFile(t.root / "inner.tar.gz", MemberData(members, name + ".tar.gz"));
    tt::WriteFile(t.root / "memwatch.db",
                  MemberData(ReadTar(t.root / "inner.tar.gz"), name + "/memorydiagnostic/data/memwatch.db"));
    EXPECT_EQ(memwatch_test::Column(t.root / "memwatch.db", "SELECT count(*) FROM mem_stack_data"),
              std::vector<std::string>{"1"});
    EXPECT_EQ(tt::NamesIn(t.out.parent_path()), std::vector<std::string>{name + ".tar"});
  }
}

// Without root the task says so in its first line, before it tries anything.
TEST(TaskOutcome, WithoutRootItSaysSoFirst) {
  TRAVEK_REQUIRE_ROOT();
  TaskTree tree;
  const fs::path open_dir = tree.root / "open";
  fs::create_directory(open_dir);
  fs::permissions(open_dir, fs::perms::all);
  for (fs::path at = tree.root; at != at.root_path(); at = at.parent_path()) {
    std::error_code ec;
    fs::permissions(at, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                            fs::perms::others_read | fs::perms::others_exec, fs::perm_options::add, ec);
  }
  tree.Start({"-d", "2", "-o", (open_dir / "out").string(), "--package"},
             {.prelude =
                  [] {
                    constexpr uid_t kNobody = 65534;
                    return setgroups(0, nullptr) == 0 && setgid(kNobody) == 0 && setuid(kNobody) == 0;
                  },
              .machine = tt::FakeMachine{}});
  const tt::RunResult r = tree.Finish();
  EXPECT_EQ(r.exitCode, 1) << r.out << r.err;
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err.substr(0, r.err.find('\n') + 1),
            "\x1b[31m[ERROR]travek doctor memalloc needs root privileges: run it as the root user.\n")
      << r.err;
  EXPECT_TRUE(tt::NamesIn(open_dir).empty());
}

// The task's debugfs guard: a child of allocwatch leading a process group of its own.
pid_t GuardOf(const TaskTree& t, pid_t allocwatch) {
  for (pid_t pid : RunningWith(t.root.string())) {
    const std::optional<ProcStat> stat = StatOf(pid);
    if (stat && stat->parent == allocwatch && stat->group == pid) return pid;
  }
  return -1;
}

// A guard that dies (killed, or taken by the OOM killer) is no reason to fail: the task
// finishes with its archive and unmounts the debugfs it mounted itself.
TEST(TaskLifetime, AKilledGuardLeavesTheTaskToFinish) {
  TRAVEK_REQUIRE_ROOT();
  TaskTree t;
  const fs::path pid_file = t.root / "task.pid";
  t.Start({"-d", "60", "-i", "1", "--package", "-o", t.out.string(), STEADY_LEAK, "60", t.root.string()},
          {.wrapper = ThenCountMounts(pid_file)});
  ASSERT_GT(t.pid, 0);
  ASSERT_TRUE(t.WaitForFirstReport());
  ASSERT_EQ(DebugfsMounts(t.ns.get()), 1) << "the task mounted debugfs";
  const pid_t allocwatch = t.PidIn(pid_file);
  pid_t guard = -1;
  ASSERT_TRUE(WaitFor([&] { return (guard = GuardOf(t, allocwatch)) > 0; }, 5s));
  ASSERT_EQ(kill(guard, SIGKILL), 0);
  ASSERT_TRUE(WaitFor([&] { return !memwatch_test::Running(guard); }, 5s));
  // Ctrl+C: the collection ends early, and is stored and packaged.
  ASSERT_EQ(kill(allocwatch, SIGINT), 0);
  const tt::RunResult r = t.Finish();
  EXPECT_EQ(r.exitCode, 0) << r.out << r.err;
  EXPECT_NE(r.out.find("The report " + t.out.string() + ".tar is generated successfully."), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("debugfs-mounts: 0\n"), std::string::npos) << r.out;
  EXPECT_EQ(memwatch_test::LayoutOf(ReadTar(t.out.string() + ".tar")), memwatch_test::ResultArchiveLayout("out"));
  EXPECT_FALSE(fs::exists(t.out));
}

// Whether debugfs is mounted is judged at its mount point, and what a task did not mount
// is not its to unmount: one mounted elsewhere does not count (the task mounts its own and
// unmounts only that), one already at the mount point stays as it is.
TEST(SharedDebugfs, OnlyTheMountPointCounts) {
  TRAVEK_REQUIRE_ROOT();
  struct Case {
    const char* where;  // below the tree's root, or the mount point itself
    int while_running;  // debugfs mounts seen while the task runs
  };
  const Case cases[] = {{"elsewhere", 2}, {"/sys/kernel/debug", 1}};
  std::list<TaskTree> trees;
  std::list<std::string> points;
  for (const Case& c : cases) {
    TaskTree& tree = trees.emplace_back();
    const std::string& point =
        points.emplace_back(c.where[0] == '/' ? std::string(c.where) : (tree.root / c.where).string());
    fs::create_directories(point);
    const char* at = point.c_str();
    tree.Start({"-d", "60", "-i", "1", "-o", tree.out.string()},
               {.prelude = [at] { return mount("debugfs", at, "debugfs", 0, nullptr) == 0; },
                .wrapper = ThenCountMounts(tree.root / "task.pid")});
  }
  auto tree = trees.begin();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.where);
    TaskTree& t = *tree++;
    ASSERT_GT(t.pid, 0);
    ASSERT_TRUE(t.WaitForFirstReport());
    EXPECT_EQ(DebugfsMounts(t.ns.get()), c.while_running);
    ASSERT_EQ(kill(t.PidIn(t.root / "task.pid"), SIGINT), 0);
    const tt::RunResult r = t.Finish();
    EXPECT_EQ(r.exitCode, 0) << r.out << r.err;
    EXPECT_EQ(r.err.find("debugfs failed"), std::string::npos) << r.err;
    EXPECT_NE(r.out.find("debugfs-mounts: 1\n"), std::string::npos) << r.out;
  }
}

// Two tasks run by a shell in one fake machine: the first mounts debugfs, the second starts
// once the first collects; each writes its pid beside its output, and neither ends before
// the test stops it. At the end the shell prints how each ended and, once none is left at
// the mount point or after 5 s, how many debugfs mounts its namespace holds.
const std::string kTwoTasks =
    "a=$1 b=$2; shift 2; \"$@\" -d 60 -o \"$a\" >\"$a.log\" 2>&1 & p=$!; echo $p >\"$a.pid\"; "
    "until [ -e \"$a/memorydiagnostic/data/sampler_output.txt\" ] || ! kill -0 $p 2>/dev/null; do sleep 0.1; done; "
    "\"$@\" -d 60 -o \"$b\" >\"$b.log\" 2>&1 & q=$!; echo $q >\"$b.pid\"; "
    "wait $p; echo \"first: $?\"; wait $q; echo \"second: $?\"; "
    "i=0; while grep -q ' - debugfs ' /proc/self/mountinfo && [ $i -lt 50 ]; do sleep 0.1; i=$((i+1)); done; "
    "echo \"debugfs-mounts: $(grep -c ' - debugfs ' /proc/self/mountinfo)\"";

// The first task ends (Ctrl+C) or is killed outright while the second samples, or ends once
// its guard was killed: the debugfs that the first mounted stays for the second (the first
// leaves it to its guard, or to a new one), and is unmounted once the second has ended too.
TEST(SharedDebugfs, TheFirstToEndLeavesItToTheOther) {
  TRAVEK_REQUIRE_ROOT();
  struct Case {
    int signo;  // to the first
    const char* first_ended;
    bool guard_killed_first = false;
  };
  const Case cases[] = {{SIGINT, "first: 0\n"}, {SIGKILL, "first: 137\n"}, {SIGINT, "first: 0\n", true}};
  std::list<TaskTree> trees;
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    TaskTree& tree = trees.emplace_back();
    tree.Start({"-l", "1", "-i", "1"},
               {.wrapper = {"/bin/sh", "-c", kTwoTasks, "sh", (tree.root / "first").string(),
                            (tree.root / "second").string()}});
  }
  auto tree = trees.begin();
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.signo) + (c.guard_killed_first ? " after its guard was killed" : ""));
    TaskTree& t = *tree++;
    const fs::path first = t.root / "first";
    const fs::path second = t.root / "second";
    ASSERT_GT(t.pid, 0);
    ASSERT_TRUE(WaitFor([&] { return fs::exists(second / "memorydiagnostic/data/sampler_output.txt"); }, 30s));
    const pid_t first_task = t.PidIn(first.string() + ".pid");
    if (c.guard_killed_first) {
      pid_t guard = -1;
      ASSERT_TRUE(WaitFor([&] { return (guard = GuardOf(t, first_task)) > 0; }, 5s));
      ASSERT_EQ(kill(guard, SIGKILL), 0);
      ASSERT_TRUE(WaitFor([&] { return !memwatch_test::Running(guard); }, 5s));
    }
    ASSERT_EQ(kill(first_task, c.signo), 0);
    if (c.signo == SIGKILL) {
      // Its processes end at once; its guard would unmount right after.
      std::this_thread::sleep_for(2s);
    } else {
      ASSERT_TRUE(WaitFor([&] { return !fs::exists(first); }, 30s)) << "the first task did not end";
    }
    // The second still samples, and its tracing is still there.
    EXPECT_TRUE(fs::exists(second / "memorydiagnostic/data"));
    EXPECT_EQ(DebugfsMounts(t.ns.get()), 1);
    ASSERT_EQ(kill(t.PidIn(second.string() + ".pid"), SIGINT), 0);
    const tt::RunResult r = t.Finish();
    EXPECT_NE(r.out.find(std::string(c.first_ended) + "second: 0\ndebugfs-mounts: 0\n"), std::string::npos)
        << r.out << r.err;
    const std::string logs = tt::ReadFile(first.string() + ".log") + tt::ReadFile(second.string() + ".log");
    if (c.signo == SIGINT) {
      EXPECT_NE(logs.find("debugfs stays mounted at /sys/kernel/debug while another task uses it"), std::string::npos)
          << logs;
    }
    EXPECT_EQ(logs.find("debugfs failed"), std::string::npos) << logs;
  }
}

// A result archive whose name another file took during the run (another user in a sticky
// /tmp, say) loses nothing: the task fails with the packing's reason and says where the
// collection is, which stays in the output directory.
TEST(TaskOutcome, ATakenArchiveNameKeepsTheCollection) {
  TRAVEK_REQUIRE_ROOT();
  TaskTree t;
  t.Start({"-d", "60", "-i", "1", "--package", "-o", t.out.string()});
  ASSERT_GT(t.pid, 0);
  ASSERT_TRUE(t.WaitForFirstReport());
  const fs::path archive = t.out.string() + ".tar";
  tt::WriteFile(archive, "somebody's");
  // Ctrl+C: the collection ends early and is packaged.
  ASSERT_EQ(kill(t.pid, SIGINT), 0);
  const tt::RunResult r = t.Finish();
  EXPECT_EQ(r.exitCode, 1) << r.out << r.err;
  EXPECT_NE(r.err.find("[ERROR]Package file failed: File exists: '" + archive.string() + "'\n"), std::string::npos)
      << r.err;
  EXPECT_NE(r.err.find("[ERROR]The collection is kept in " + t.out.string() + ": "), std::string::npos) << r.err;
  EXPECT_EQ(r.out.find("is generated successfully"), std::string::npos) << r.out;
  EXPECT_EQ(tt::ReadFile(archive), "somebody's");
  EXPECT_EQ(tt::NamesIn(t.out), (std::vector<std::string>{"db.json", "out", "out.tar.gz"}));
  tt::WriteFile(t.root / "inner.tar.gz", tt::ReadFile(t.out / "out.tar.gz"));
  tt::WriteFile(t.root / "memwatch.db",
                MemberData(ReadTar(t.root / "inner.tar.gz"), "out/memorydiagnostic/data/memwatch.db"));
  EXPECT_EQ(memwatch_test::Column(t.root / "memwatch.db", "SELECT count(*) FROM mem_stack_data"),
            std::vector<std::string>{"1"});
}

// Sampler settings that the sampler run would refuse are refused before anything is made
// (no work directory, no debugfs, no lock), in the sampler run's words and with its code.
TEST(TaskOutcome, RefusedSettingsMakeNothing) {
  TRAVEK_REQUIRE_ROOT();
  struct Case {
    std::vector<std::string> options;
    std::string refusal;
  };
  const Case cases[] = {
      {{"-i", "5", "-d", "3"}, "[ERROR]-i/--interval parameter:5 should less than -d/--duration:3.\n"},
      {{"-z", "100", "-Z", "50"}, "[ERROR]max_size must be greater than or equal to min_size\n"},
  };
  std::list<TaskTree> trees;
  for (const Case& c : cases) {
    TaskTree& tree = trees.emplace_back();
    std::vector<std::string> options = {"-l", "1", "--package", "-o", tree.out.string()};
    options.insert(options.end(), c.options.begin(), c.options.end());
    tree.Start(options);
  }
  auto tree = trees.begin();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.refusal);
    TaskTree& t = *tree++;
    const tt::RunResult r = t.Finish();
    EXPECT_EQ(r.exitCode, 1) << r.out << r.err;
    EXPECT_NE(r.err.find(c.refusal), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("[ERROR]Failed to execute the memalloc collection task, errcode: 5001132302\n"),
              std::string::npos)
        << r.err;
    EXPECT_EQ(r.out.find("initialize start"), std::string::npos) << r.out;
    EXPECT_EQ(r.out.find("collect start"), std::string::npos) << r.out;
    EXPECT_EQ(tt::NamesIn(t.root), (std::vector<std::string>{"Travek"}));
    EXPECT_FALSE(fs::exists(t.tool / ".debugfs.lock"));
  }
}

// On a disk already full, the task's first file (task_info.conf) cannot be written: the
// reason reaches the console, not the log alone.
TEST(TaskOutcome, AFullDiskAtTheFirstFileSaysWhy) {
  TRAVEK_REQUIRE_ROOT();
  TaskTree t;
  const fs::path disk = t.root / "disk";
  fs::create_directory(disk);
  t.out = disk / "out";
  const std::string script =
      "disk=$1; shift; mount -t tmpfs -o size=16k,mode=0755 tmpfs \"$disk\" || exit 99; "
      "head -c 16384 /dev/zero >\"$disk/filler\"; \"$@\"";
  t.Start({"-d", "2", "-i", "1", "--package", "-o", t.out.string()},
          {.wrapper = {"/bin/sh", "-c", script, "sh", disk.string()}});
  const tt::RunResult r = t.Finish();
  EXPECT_EQ(r.exitCode, 1) << r.out << r.err;
  EXPECT_NE(r.err.find("[ERROR]cannot write " + (t.out / "memorydiagnostic/data/task_info.conf").string() +
                       ": No space left on device\n"),
            std::string::npos)
      << r.err;
  EXPECT_NE(r.err.find("[ERROR]Failed to execute the memalloc collection task, errcode: 5001133606\n"),
            std::string::npos)
      << r.err;
}

}  // namespace
