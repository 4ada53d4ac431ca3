// Test tasks shaped like allocwatch's table (inner hidden, a visible "memalloc", a hidden
// "memalloc-report"), whose stages can wait on a child, fail, or fail again in finalize.
// Events go to standard output as "EVENT ..." lines.
#pragma once

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

#include "collector_common/checkers.h"
#include "collector_common/cli_builder.h"
#include "collector_common/signals.h"

namespace probe {

using namespace travek::cli;

// Writes the line with a single write call, past any stdio buffer. After the fork the parent and
// the child write to the same pipe: nothing buffered can come out twice, and short lines like
// these do not get mixed.
inline void Event(const std::string& text) {
  std::string line = "EVENT " + text + "\n";
  ssize_t n = write(STDOUT_FILENO, line.data(), line.size());
  (void)n;
}

// Parser of the visible task. Its --mode option steers the run: ProbeTasker reads it back in its
// stages and in its SIGINT hook.
class ProbeParser : public BaseArgsParser {
 public:
  ProbeParser()
      : BaseArgsParser("memalloc", {"probe_name - a task for tests", "probe_usage", "Runs stages that wait, fail or finish."}) {}

 protected:
  void add_arguments(FormatParser& parser) override {
    BaseArgsParser::add_arguments(parser);
    // int_type(1) sets the lowest accepted value, so a duration of 0 is a usage error.
    parser.add_argument({"-d", "--duration"}, {.dest = "duration", .type = ArgsChecker::int_type(1),
                                               .default_value = 2147483647LL, .metavar = std::string(CliMetavar::SECOND),
                                               .help = "Duration for the task collection."});
    parser.add_argument({"-p", "--pid"}, {.dest = "pid", .type = ArgsChecker::pid_type(),
                                          .default_value = std::string(),
                                          .help = "Only one process ID can be associated."});
    // "ok" passes through all stages; "wait" makes collect wait for a child; "wait-failing-hook"
    // does the same and lets the SIGINT hook throw; "fail" throws in initialize; "fail-finalize"
    // throws there and again in finalize.
    parser.add_argument({"--mode"}, {.choices = {"ok", "wait", "wait-failing-hook", "fail", "fail-finalize"},
                                     .default_value = std::string("ok"), .help = "What the stages do."});
    parser.add_argument({"workload"}, {.nargs = travek::args::Nargs::Remainder,
                                       .type = ArgsChecker::workload_type(),
                                       .default_value = std::vector<std::string>{},
                                       .help = "Specify workload parameters: contains the application."});
    // Set each time the arguments are added, so a value left by an earlier parse in the same
    // process does not carry over.
    BaseChecker::app_checked = false;
  }
};

// A parser without positionals whose help shows the generated usage line.
class ProbeReportParser : public BaseArgsParser {
 public:
  ProbeReportParser() : BaseArgsParser("memalloc-report", {"report_name", "", "Prints a report."}) {}

 protected:
  void add_arguments(FormatParser& parser) override {
    BaseArgsParser::add_arguments(parser);
    parser.add_argument({"-i", "--input"}, {.metavar = std::string(CliMetavar::FILE),
                                            .help = "Specify the result archive."});
    parser.add_argument({"-d", "--duration"}, {.type = ArgsChecker::int_type(1),
                                               .metavar = std::string(CliMetavar::SECOND),
                                               .help = "Duration for the report."});
  }
};

// Each stage writes its event before it does anything else, so the tests can see that a stage was
// entered even when it then throws or waits.
class ProbeTasker : public BaseTasker {
 public:
  static constexpr std::string_view TASKER = "memalloc";
  explicit ProbeTasker(BaseArgsParser& p) : BaseTasker(p) {}
  BaseArgsParser& args_parser() override { return parser(); }

  // Looks the value up in the parser at each call, so it needs arguments that have been parsed.
  std::string mode() { return parser().get_as<std::string>("mode"); }

  // When this throws, collect is skipped but finalize still runs: the tests expect "initialize",
  // then "finalize", and exit code 1.
  void initialize() override {
    Event("initialize");
    if (mode() == "fail" || mode() == "fail-finalize") {
      throw PlatformNotSupport("Not supported to use in Docker containers.");
    }
  }
  // In the waiting modes the parent reports the child's pid and how it ended. The tests send their
  // signals between those two events.
  void collect() override {
    Event("collect");
    if (mode() != "wait" && mode() != "wait-failing-hook") return;
    // Returns twice, like fork: 0 in the child, the child's pid in the parent.
    pid_t child = fork_stage_child();
    if (child == 0) {
      Event("child-ready");  // the signal state is the child's own from here on
      // The child must not return from collect, or it would go on through the task's stages as a
      // second copy. pause() returns after a handled signal, hence the loop.
      for (;;) pause();
    }
    // The tests cut the pid out after the 12 characters of "EVENT child ". This line and
    // "child-ready" may arrive in either order, so the tests look for each by its prefix.
    Event("child " + std::to_string(child));
    ExitStatus status;
    // Handled signals do not end this wait; it lasts until the child is gone. Only a hook that
    // throws leaves it early, and then no child-status event is written.
    wait_child(child, &status);
    Event(status.exited ? "child-status exit " + std::to_string(status.code)
                        : "child-status signal " + std::to_string(status.signal));
  }
  // Can run more than once in a process: two SIGTERMs during the wait give three finalize events,
  // one for each signal and one at the normal end.
  void finalize() override {
    Event("finalize");
    // initialize has already thrown in this mode, so this is a second error on the error path. The
    // tests expect its message before the first one's.
    if (mode() == "fail-finalize") throw BaseException("Remove work directory failed.");
  }
  // A hang-up arrives here too, with its own number: "hook 1" rather than "hook 15".
  void inner_sigterm_handler(int signum) override { Event("hook " + std::to_string(signum)); }
  // A throw from here surfaces in the interrupted collect: the wait is left, finalize runs once
  // and the exit code is 1.
  void inner_sigint_handler(int signum) override {
    Event("hook " + std::to_string(signum));
    if (mode() == "wait-failing-hook") {
      throw CollectFailed("Failed to terminal the memalloc collection task, errcode: 5001133405");
    }
  }
  void inner_sigquit_handler(int signum) override { Event("hook " + std::to_string(signum)); }
};

// Overrides no stage, so a run of it writes no events of its own.
class ProbeReportTasker : public BaseTasker {
 public:
  static constexpr std::string_view TASKER = "memalloc-report";
  explicit ProbeReportTasker(BaseArgsParser& p) : BaseTasker(p) {}
  BaseArgsParser& args_parser() override { return parser(); }
};

// Built at the first call and kept until the program ends, so the reference stays valid. The flag
// of an entry hides the task: the usage line lists {memalloc} alone.
inline const TaskTable& Tasks() {
  static const TaskTable tasks = {
      make_task_entry<InnerArgsParser, InnerTasker>(true),
      make_task_entry<ProbeParser, ProbeTasker>(false),
      make_task_entry<ProbeReportParser, ProbeReportTasker>(true),
  };
  return tasks;
}

}  // namespace probe
