// The memalloc task before it collects: the task parameters record its options give, the
// option errors of the installed allocwatch, and the container refusal on a fake machine
// that has the container marker.
#include <gtest/gtest.h>
#include <unistd.h>

#include <signal.h>

#include <filesystem>
#include <functional>
#include <map>
#include <memory>

#include <nlohmann/json.hpp>

#include "collector_common/cli_builder.h"
#include "collector_common/signals.h"
#include "common/posix.h"
#include "common/spawn.h"
#include "memwatch/env_check.h"
#include "doctor/veltrin_ids.h"
#include "memwatch/memalloc_task.h"
#include "testing/fake_machine.h"
#include "testing/testing.h"

namespace {

namespace fs = std::filesystem;
namespace tt = travek::testing;
namespace cli = travek::cli;
using json = nlohmann::ordered_json;
using travek::memwatch::MemAllocArgsParser;
using travek::memwatch::MemAllocTasker;

fs::path Allocwatch() { return tt::StageRoot() / "travekplugins/sys_diagnosis/components/tool/allocwatch"; }

// The record as the tasker builds it when constructed (work directories not yet known).
TEST(MemAllocRecord, OptionsGiveTheRecordInItsOrder) {
  tt::TempDir dir("memalloc-record");
  const std::string out = (fs::canonical(dir.path()) / "out").string();
  const std::string pid = std::to_string(getpid());
  const std::string program = fs::canonical("/proc/self/exe").string();
  const auto record = [](const json& changes) {
    json r = {{"app_dir", ""},         {"app_param", ""},        {"collect_size", ""},
              {"collect_stack", ""},   {"diagnostic_target", "Attach to Process"},
              {"process_pid", -1},     {"diagnostic_type", {"usage"}},
              {"duration", ""},        {"interval", ""},         {"kill_process", ""},
              {"logLevel", "WARNING"}, {"max", nullptr},         {"min", nullptr},
              {"output_dir", ""},      {"result_dir", ""},       {"sampling_delay", ""},
              {"stop_exception", ""},  {"taskType", "start"},    {"topN", 5},
              {"usage_duration", 2147483647}, {"usage_interval", 1}, {"user_name", "root"}};
    for (const auto& [key, value] : changes.items()) r[key] = value;
    return r;
  };
  struct Case {
    const char* what;
    std::vector<std::string> words;
    json expected;
  };
  const std::vector<Case> cases = {
      {"defaults: the kernel's allocators", {"memalloc", "-o", out}, record({})},
      {"attach",
       {"memalloc", "-p", pid, "-Z", "64", "-t", "9", "-i", "2", "-d", "10", "-o", out},
       record({{"process_pid", getpid()}, {"max", 64}, {"topN", 9}, {"usage_duration", 10}, {"usage_interval", 2}})},
      // The workload wins over -p; its words are kept apart too, one of them holding a blank.
      {"launch",
       {"memalloc", "-p", pid, "-z", "16", "-o", out, program, "-x", "a b"},
       record({{"app_dir", program + " -x a b"},
               {"diagnostic_target", "Launch Application"},
               {"min", 16},
               {"workload", {program, "-x", "a b"}}})},
  };
  const cli::TaskTable table = {cli::make_task_entry<MemAllocArgsParser, MemAllocTasker>(false)};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    cli::CliBuilder builder(c.words, table);
    builder.build();
    const auto* tasker = dynamic_cast<MemAllocTasker*>(builder.tasker());
    ASSERT_NE(tasker, nullptr);
    EXPECT_EQ(tasker->task_param().dump(), c.expected.dump());
  }
  EXPECT_TRUE(tt::NamesIn(dir.path()).empty());
}

TEST(MemAllocOptions, HelpAndRefusedValues) {
  tt::TempDir dir("memalloc-options");
  const fs::path base = fs::canonical(dir.path());
  const tt::RunResult help = tt::Run({Allocwatch().string(), "memalloc", "-h"});
  EXPECT_EQ(help.exitCode, 0);
  for (const char* text :
       {"travek doctor memalloc - Run a command to collect and analyze the memory allocate task,\n"
        "    and generate report, which records the analysis result.",
        "travek doctor memalloc [-h] [-l {0,1,2,3}] [--package] [-o <file>] [-d <sec>] [-i <sec>] [-t n] [-z <byte>] "
        "[-Z <byte>] [-p PID] [workload workload...]",
        "By default, the name is memalloc-YMD-HMS.", "-p PID", "-Z <byte>, --max-size <byte>",
        "Specify workload parameters: contains the application and application parameters."}) {
    EXPECT_NE(help.out.find(text), std::string::npos) << text << "\n" << help.out;
  }
  EXPECT_EQ(help.out.find("--verbose"), std::string::npos);

  tt::WriteFile(base / "taken.tar", "somebody's");
  struct Case {
    std::vector<std::string> options;
    std::string message;
  };
  const std::vector<Case> cases = {
      {{"-o", (base / "taken").string()}, "A file with the same name as " + (base / "taken.tar").string() + " already exists."},
      {{"-i", "61"}, "argument -i/--interval: 61 should be less than or equal to 60."},
      {{"-t", "4"}, "argument -t/--top: 4 should be greater than or equal to 5."},
      {{"-z", "0"}, "argument -z/--min-size: 0 should be greater than or equal to 1."},
      {{"-d", "0"}, "argument -d/--duration: 0 should be greater than or equal to 1."},
      // The archive would hold the result's directory db.json/ beside the task description
      // db.json: the packing could only fail, after the whole collection.
      {{"--package", "-o", (base / "db.json").string()},
       "argument -o/--output: with --package the output cannot be named db.json, the name of the task description"},
  };
  for (const Case& c : cases) {
    std::vector<std::string> argv = {Allocwatch().string(), "memalloc", "-o", (base / "out").string()};
    argv.insert(argv.end(), c.options.begin(), c.options.end());
    const tt::RunResult r = tt::Run(argv, {.cwd = base});
    EXPECT_EQ(r.exitCode, 2) << r.err;
    EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
    EXPECT_EQ(tt::NamesIn(base), std::vector<std::string>{"taken.tar"});
  }
}

// This machine is (as CI machines may be) a container, or is made to look like one: the
// task refuses before it creates anything.
TEST(MemAllocEnvironment, ContainersAreRefused) {
  TRAVEK_REQUIRE_ROOT();
  tt::TempDir dir("memalloc-container");
  const fs::path base = fs::canonical(dir.path());
  const tt::RunResult r = tt::RunInFakeMachine(
      {.midrEl1 = std::string(doctor::kVeltrinMidrTable[0]) + "\n", .dockerEnv = true, .writable = {base}},
      {(tt::StageRoot() / "travek/travek").string(), "doctor", "memalloc", "-d", "2", "-o", (base / "out").string(),
       "--package"},
      {.cwd = base});
  EXPECT_EQ(r.exitCode, 1) << r.out;
  EXPECT_NE(r.err.find("\x1b[31m[ERROR]Not supported to use in Docker containers.\n\x1b[0m"), std::string::npos) << r.err;
  EXPECT_TRUE(tt::NamesIn(base).empty());
}


// A tasker built from the words as allocwatch builds it, without running its stages.
class BuiltTask {
 public:
  explicit BuiltTask(std::vector<std::string> words) : table_{cli::make_task_entry<MemAllocArgsParser, MemAllocTasker>(false)} {
    builder_ = std::make_unique<cli::CliBuilder>(std::move(words), table_);
    builder_->build();
  }
  MemAllocTasker& tasker() { return dynamic_cast<MemAllocTasker&>(*builder_->tasker()); }

 private:
  cli::TaskTable table_;
  std::unique_ptr<cli::CliBuilder> builder_;
};

// A terminate request (Ctrl+C, SIGQUIT or SIGTERM) before the work directories exist has
// nothing to stop and nowhere its files belong: an error, and nothing is created anywhere.
// One that comes during the environment checks is served once they are over, before the
// collection has started: allocwatch's command builder ends the task with the error and
// exit code 1 (SIGHUP as SIGTERM), and nothing of it is left.
TEST(MemAllocSignals, EarlyTerminateCreatesNothing) {
  tt::TempDir dir("memalloc-early");
  const fs::path base = fs::canonical(dir.path());
  const fs::path saved = fs::current_path();
  fs::current_path(base);
  const bool root_data_before = fs::exists("/data");
  const std::string expected = "Failed to terminal the memalloc collection task, errcode: 5001133405";
  for (int signo : {SIGINT, SIGTERM}) {
    SCOPED_TRACE(signo);
    BuiltTask task({"memalloc", "-d", "5", "-o", (base / "out").string()});
    try {
      if (signo == SIGINT) {
        task.tasker().sigint_handler(signo);
      } else {
        task.tasker().sigterm_handler(signo);
      }
      ADD_FAILURE() << "no error";
    } catch (const cli::CollectFailed& failure) {
      EXPECT_EQ(failure.message(), expected);
    }
  }
  fs::current_path(saved);
  EXPECT_TRUE(tt::NamesIn(base).empty());
  EXPECT_EQ(fs::exists("/data"), root_data_before);

  TRAVEK_REQUIRE_ROOT();
  const tt::FakeMachine machine{.midrEl1 = std::string(doctor::kVeltrinMidrTable[0]) + "\n", .dockerEnv = false,
                                .writable = {base}};
  for (int signo : {SIGINT, SIGTERM, SIGHUP}) {
    SCOPED_TRACE(signo);
    const tt::RunResult r = tt::RunInFakeMachine(machine, std::function<int()>([&] {
      const cli::TaskTable table = {cli::make_task_entry<MemAllocArgsParser, MemAllocTasker>(false)};
      cli::CliBuilder builder({"memalloc", "--package", "-d", "5", "-o", (base / "out").string()}, table);
      cli::SignalFlag::sigquit_flag = false;  // set by the handlers called above
      // Arrived while the stage ran: queued as the task's own handlers queue it.
      cli::SignalQueue::install({signo}, [](int) {});
      raise(signo);
      builder.enter();
      return builder.return_code();
    }), {.cwd = base});
    EXPECT_EQ(r.exitCode, 1) << r.out << r.err;
    EXPECT_NE(r.err.find("[ERROR]" + expected + "\n"), std::string::npos) << r.err;
    EXPECT_TRUE(tt::NamesIn(base).empty());
  }
}

// process_id.txt beside the programs is shared by every task of the install: finalize
// removes it only when it names this task's application or no running process at all.
TEST(MemAllocFinalize, ProcessIdFileOfAnotherTaskStays) {
  tt::TempDir dir("memalloc-pidfile");
  const fs::path file = fs::path(travek::memwatch::executable_dir()) / "process_id.txt";
  ASSERT_FALSE(fs::exists(file)) << "left by another run";
  // Another task's application: a running process outside this one.
  std::optional<travek::Pipe> out = travek::OpenPipe();
  ASSERT_TRUE(out);
  const pid_t sh = travek::Spawn({.argv = {"/bin/sh", "-c", "sleep 60 >/dev/null 2>&1 & echo $!"},
                                  .out = travek::Stream::Fd(out->writeEnd.get())});
  ASSERT_GT(sh, 0);
  out->writeEnd.reset();
  std::string text;
  travek::ReadAll(out->readEnd.get(), text);
  travek::WaitExit(sh);
  const pid_t orphan = std::stoi(text);
  const pid_t child = travek::Spawn({.argv = {"/bin/sleep", "60"}});
  const pid_t ended = travek::Spawn({.argv = {"/bin/true"}});
  travek::WaitExit(ended);
  struct Case {
    std::string content;
    bool removed;
  };
  const std::vector<Case> cases = {{std::to_string(orphan), false},
                                   {"not a pid", false},
                                   {std::to_string(child), true},
                                   {std::to_string(ended), true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.content);
    tt::WriteFile(file, c.content, 0600);
    BuiltTask task({"memalloc", "-o", (fs::canonical(dir.path()) / "out").string()});
    task.tasker().finalize();
    EXPECT_EQ(!fs::exists(file), c.removed);
  }
  fs::remove(file);
  kill(orphan, SIGKILL);
  kill(child, SIGKILL);
  travek::WaitExit(child);
}

// Every name below a directory with the content of its files ("/" for a directory).
std::map<std::string, std::string> TreeOf(const fs::path& dir) {
  std::map<std::string, std::string> tree;
  for (const auto& entry : fs::recursive_directory_iterator(dir)) {
    tree[entry.path().lexically_relative(dir).string()] = entry.is_directory() ? "/" : tt::ReadFile(entry.path());
  }
  return tree;
}

// An O that appeared after the options were checked belongs to someone else (another task,
// or a user who can write O's parent): the task stops with an error before it uses any of
// it, and neither finalize nor anything else touches it, a planted failure and pid file
// naming a live process included.
TEST(MemAllocOutput, OutputMadeBySomeoneElseIsLeftAsItIs) {
  TRAVEK_REQUIRE_ROOT();
  tt::TempDir dir("memalloc-theirs");
  const fs::path base = fs::canonical(dir.path());
  const fs::path out = base / "out";
  const pid_t bystander = travek::Spawn({.argv = {"/bin/sleep", "30"}});
  ASSERT_GT(bystander, 0);
  const fs::path data = out / "memorydiagnostic/data";
  const std::vector<std::function<void()>> plants = {
      [&] { fs::create_directory(out); },
      [&] {
        fs::create_directories(data);
        tt::WriteFile(data / "exception_pid.txt", std::to_string(bystander) + "\n");
        tt::WriteFile(data / "error.txt", "5001133606\n");
      },
  };
  const std::string error = "The output directory " + out.string() +
                            " was created by another task or user after the options were checked; it is left as it is.";
  const tt::FakeMachine machine{.midrEl1 = std::string(doctor::kVeltrinMidrTable[0]) + "\n", .dockerEnv = false,
                                .writable = {base}};
  for (std::size_t i = 0; i < plants.size(); ++i) {
    SCOPED_TRACE(i);
    fs::remove_all(out);
    // Exit codes of the body: 0 all as expected; others name the step that was not.
    const tt::RunResult r = tt::RunInFakeMachine(machine, std::function<int()>([&] {
      BuiltTask task({"memalloc", "--package", "-d", "5", "-o", out.string()});
      plants[i]();
      const std::map<std::string, std::string> before = TreeOf(out);
      try {
        task.tasker().initialize();
        return 1;
      } catch (const cli::BaseException& failure) {
        if (failure.message() != error) return 2;
      }
      task.tasker().finalize();
      return TreeOf(out) == before ? 0 : 3;
    }), {.cwd = base});
    EXPECT_EQ(r.exitCode, 0) << r.out << r.err;
    EXPECT_TRUE(fs::is_directory(out));
  }
  EXPECT_EQ(kill(bystander, 0), 0);
  kill(bystander, SIGKILL);
  travek::WaitExit(bystander);
}

// Two tasks on one output, both past the option check: the one that makes O first has it,
// the other stops without using or removing any of it.
TEST(MemAllocOutput, TwoTasksOnOneOutputNeverShareIt) {
  TRAVEK_REQUIRE_ROOT();
  tt::TempDir dir("memalloc-two");
  const fs::path base = fs::canonical(dir.path());
  const fs::path out = base / "same" / "out";
  fs::create_directories(out.parent_path());
  const tt::FakeMachine machine{.midrEl1 = std::string(doctor::kVeltrinMidrTable[0]) + "\n", .dockerEnv = false,
                                .writable = {base}};
  const tt::RunResult r = tt::RunInFakeMachine(machine, std::function<int()>([&] {
    BuiltTask first({"memalloc", "--package", "-d", "5", "-o", out.string()});
    BuiltTask second({"memalloc", "--package", "-d", "5", "-o", out.string()});
    first.tasker().initialize();
    tt::WriteFile(out / "memorydiagnostic/data/leak_pid.txt", "4242\n");
    try {
      second.tasker().initialize();
      return 1;
    } catch (const cli::BaseException&) {
    }
    second.tasker().finalize();
    if (tt::ReadFile(out / "memorydiagnostic/data/leak_pid.txt") != "4242\n") return 2;
    first.tasker().finalize();
    return fs::exists(out) ? 3 : 0;
  }), {.cwd = base});
  EXPECT_EQ(r.exitCode, 0) << r.out << r.err;
  EXPECT_TRUE(fs::is_empty(out.parent_path()));
}

// On a machine the task accepts: O is removed by finalize only when this task made it, and
// an export that fails (here: an O.tar that appeared meanwhile, never replaced) fails the
// task, which then leaves O with the packed collection in it.
TEST(MemAllocFinalize, OutputDirectoryAndFailedExport) {
  TRAVEK_REQUIRE_ROOT();
  tt::TempDir dir("memalloc-finalize");
  const fs::path base = fs::canonical(dir.path());
  const fs::path out = base / "out";
  const tt::FakeMachine machine{.midrEl1 = std::string(doctor::kVeltrinMidrTable[0]) + "\n", .dockerEnv = false,
                                .writable = {base}};
  // Exit codes of the body: 0 all as expected; others name the step that was not.
  const tt::RunResult r = tt::RunInFakeMachine(machine, std::function<int()>([&] {
    {
      BuiltTask task({"memalloc", "--package", "-d", "5", "-o", out.string()});
      task.tasker().initialize();
      // Put aside and replaced by somebody's directory: finalize removes neither.
      fs::rename(out, base / "aside");
      fs::create_directory(out);
      tt::WriteFile(out / "theirs", "x");
      task.tasker().finalize();
      if (!fs::exists(out / "theirs") || !fs::exists(base / "aside/memorydiagnostic/data")) return 1;
      fs::remove_all(out);
      fs::remove_all(base / "aside");
    }
    {
      BuiltTask task({"memalloc", "--package", "-d", "5", "-o", out.string()});
      task.tasker().initialize();
      if (!fs::is_directory(out / "memorydiagnostic/data")) return 2;
      tt::WriteFile(base / "out.tar", "somebody's");
      task.tasker().report();
      if (task.tasker().return_code() != 1) return 3;
      if (tt::ReadFile(base / "out.tar") != "somebody's") return 4;
      task.tasker().finalize();
      if (tt::NamesIn(out) != std::vector<std::string>{"db.json", "out", "out.tar.gz"}) return 5;
    }
    return 0;
  }), {.cwd = base});
  EXPECT_EQ(r.exitCode, 0) << r.out << r.err;
  EXPECT_NE(r.err.find("[ERROR]Package file failed: File exists: '" + out.string() + ".tar'"), std::string::npos)
      << r.err;
  EXPECT_NE(r.err.find("[ERROR]The collection is kept in " + out.string() + ": "), std::string::npos) << r.err;
}

// A SIGTERM (or SIGHUP) that arrives while the archive is written is served before the
// archive takes its name: the task is finalized, no archive is left, and, as for any
// SIGTERM, nothing is said to have failed.
TEST(MemAllocSignals, TerminationWhilePackingLeavesNoArchive) {
  TRAVEK_REQUIRE_ROOT();
  tt::TempDir dir("memalloc-packing");
  const fs::path base = fs::canonical(dir.path());
  const fs::path out = base / "out";
  const tt::FakeMachine machine{.midrEl1 = std::string(doctor::kVeltrinMidrTable[0]) + "\n", .dockerEnv = false,
                                .writable = {base}};
  for (const int signo : {SIGTERM, SIGHUP}) {
    SCOPED_TRACE(signo);
    // Exit codes of the body: 0 all as expected; others name the step that was not.
    const tt::RunResult r = tt::RunInFakeMachine(machine, std::function<int()>([&] {
      BuiltTask task({"memalloc", "--package", "-d", "5", "-o", out.string()});
      task.tasker().initialize();
      tt::WriteFile(out / "memorydiagnostic/data/usage.txt", "1,3,x", 0600);
      task.tasker().sig_func_register();
      // Queued, and served where the stage lets signals in: here, before the archive's name.
      raise(signo);
      task.tasker().report();
      if (fs::exists(base / "out.tar")) return 1;
      if (fs::exists(out)) return 2;
      if (task.tasker().return_code() != 0) return 3;
      if (!tt::NamesIn(base).empty()) return 4;
      return 0;
    }), {.cwd = base});
    EXPECT_EQ(r.exitCode, 0) << r.out << r.err;
    EXPECT_EQ(r.out.find("is generated successfully"), std::string::npos) << r.out;
    EXPECT_EQ(r.err.find("[ERROR]"), std::string::npos) << r.err;
  }
}

}  // namespace
