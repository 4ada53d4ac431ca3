// The command builder's parse in-process: argv -> exit code, stream and message; and the
// help layout of each parser.
#include "collector_common/cli_builder.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <thread>

#include "common/posix.h"

#include "probe_tasks.h"

namespace {

namespace args = travek::args;
using travek::cli::BaseChecker;
using travek::cli::CliBuilder;
using travek::cli::FormatParser;

// The result of one parse. The builder is kept so that a test can read the parsed arguments
// afterwards; both texts stay empty unless the parser asked to exit.
struct Outcome {
  int code = -1;  // -1: parsed, no exit
  std::string out;
  std::string err;
  std::unique_ptr<CliBuilder> cli;
};

// Runs one command line in this process. The parser signals an exit by throwing, so help and
// errors can be compared without starting a program.
Outcome Build(const std::vector<std::string>& words) {
  // The expected usage texts are wrapped for 80 columns, so the width must not come from the
  // terminal that runs the tests.
  setenv("COLUMNS", "80", 1);
  // A workload accepted by an earlier call would leave this static flag set, and the next first
  // word would go unresolved.
  BaseChecker::app_checked = false;
  Outcome o;
  // Built outside the try block, so the builder is there to inspect even when the parse ends in an
  // exit.
  o.cli = std::make_unique<CliBuilder>(words, probe::Tasks());
  try {
    o.cli->build_args_parser();
  } catch (const args::ParserExit& e) {
    o.code = e.code();
    o.out = e.out();
    o.err = e.err();
  }
  return o;
}

// The braces list memalloc alone, though memalloc-report and inner are accepted as well: hidden
// tasks stay out of the usage.
const std::string kTopUsage = "usage: travek doctor {memalloc} ...\n";

// Each row is a refused command line. It must exit with 2, leave standard output empty, put usage
// and error on the error stream, and leave no parsed arguments behind.
TEST(CliParse, Table) {
  struct Case {
    std::vector<std::string> words;
    int code;
    std::string err_usage;  // the usage line(s) the error starts with
    std::string err_line;   // the error line(s) after it
  };
  // This is the generated usage, with lines after the first indented to line up. The hidden
  // --verbose is missing from it, and the final dots stand for the workload words.
  const std::string memalloc_usage =
      "usage: travek doctor memalloc [-h] [-l {0,1,2,3}] [--package] [-d <sec>]\n"
      "                              [-p PID]\n"
      "                              [--mode {ok,wait,wait-failing-hook,fail,fail-finalize}]\n"
      "                              ...\n";
  // Unknown words are reported by the top parser with the top usage, bad values by the task's
  // parser with its own. "--pack" shows that options cannot be shortened. Where a checker refuses,
  // its message already ends in a newline, so two end the text. With "-d 0 -h" the bad value comes
  // first and wins over help.
  const std::vector<Case> cases = {
      {{"memalloc", "--pack"}, 2, kTopUsage, "travek doctor: error: unrecognized arguments: --pack\n"},
      {{"memalloc-report", "--log", "1"}, 2, kTopUsage, "travek doctor: error: unrecognized arguments: --log 1\n"},
      {{"memalloc", "-l", "5"}, 2, memalloc_usage,
       "travek doctor memalloc: error: argument -l/--log-level: invalid choice: '5' (choose from '0', '1', '2', "
       "'3')\n"},
      {{"-h"}, 2, kTopUsage, "travek doctor: error: unrecognized arguments: -h\n"},
      {{"nope"}, 2, kTopUsage,
       "travek doctor: error: argument task: invalid choice: 'nope' (choose from 'memalloc')\n"},
      {{"memalloc", "-p", "abc"}, 2, memalloc_usage,
       "travek doctor memalloc: error: argument -p/--pid: Not an integer.\n\n"},
      {{"memalloc", "-d"}, 2, memalloc_usage,
       "travek doctor memalloc: error: argument -d/--duration: expected one argument\n"},
      {{"memalloc", "-d", "-x"}, 2, memalloc_usage,
       "travek doctor memalloc: error: argument -d/--duration: expected one argument\n"},
      {{"memalloc", "-d", "0", "-h"}, 2, memalloc_usage,
       "travek doctor memalloc: error: argument -d/--duration: 0 should be greater than or equal to 1.\n\n"},
      {{"memalloc", "--package=1"}, 2, memalloc_usage,
       "travek doctor memalloc: error: argument --package: ignored explicit argument '1'\n"},
      {{"inner", "-d", "0"}, 2, "usage: travek doctor inner [-h] [-l {0,1,2,3}] [-d <sec>] [-o <file>] ...\n",
       "travek doctor inner: error: argument -d/--duration: 0 should be greater than or equal to 1.\n\n"},
      {{"inner", "/etc/passwd"}, 2, "usage: travek doctor inner [-h] [-l {0,1,2,3}] [-d <sec>] [-o <file>] ...\n",
       "travek doctor inner: error: argument workload: The current user does not have execute permissions on "
       "/etc/passwd.\n\n"},
  };
  for (const auto& c : cases) {
    Outcome o = Build(c.words);
    EXPECT_EQ(o.code, c.code) << c.words.back();
    EXPECT_EQ(o.out, "") << c.words.back();
    EXPECT_EQ(o.err, c.err_usage + c.err_line) << c.words.back();
    // A refused command line must not leave a half-filled parser for callers to use.
    EXPECT_EQ(o.cli->args_parser(), nullptr);
  }
}

TEST(CliParse, AcceptedCommandLines) {
  // Covers the spellings of a value: "-1" is taken as the value of -p rather than as an option,
  // "-d3" is attached, and "--duration=4" uses an equals sign. Duration is given twice and the
  // later one wins, so 4 is expected.
  Outcome o = Build({"memalloc", "--verbose", "-p", "-1", "-d3", "--duration=4", "-l", "0"});
  ASSERT_EQ(o.code, -1) << o.err;
  auto* p = o.cli->args_parser();
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(p->task(), "memalloc");
  EXPECT_TRUE(p->get_as<bool>("verbose"));
  EXPECT_EQ(p->get_as<long long>("pid"), -1);
  EXPECT_EQ(p->get_as<long long>("duration"), 4);
  // The log level stays text, because its choices are strings, while pid and duration are stored
  // as long long.
  EXPECT_EQ(p->get_as<std::string>("log_level"), "0");
  EXPECT_FALSE(p->get_as<bool>("package"));
  // memalloc declares no output option. Asking for an undeclared name throws instead of returning
  // an empty value.
  EXPECT_THROW(p->get("output"), std::out_of_range);

  // Defaults: the text default of -p runs through its checker and becomes 0.
  o = Build({"memalloc"});
  ASSERT_EQ(o.code, -1) << o.err;
  EXPECT_EQ(o.cli->args_parser()->get_as<long long>("pid"), 0);
  EXPECT_EQ(o.cli->args_parser()->get_as<std::string>("log_level"), "2");
  EXPECT_FALSE(o.cli->args_parser()->get_as<bool>("verbose"));

  // The rest-of-line positional takes every word from the first positional on, options of
  // the task included; its first word is resolved on PATH.
  o = Build({"memalloc", "ls", "-l", "3"});
  ASSERT_EQ(o.code, -1) << o.err;
  auto ls = o.cli->args_parser()->get_as<std::vector<std::string>>("workload");
  ASSERT_EQ(ls.size(), 3u);
  // The directory depends on the PATH of the machine, so just the end of the resolved path is
  // compared.
  EXPECT_TRUE(ls[0].ends_with("/ls")) << ls[0];
  EXPECT_EQ(ls[1], "-l");
  EXPECT_EQ(ls[2], "3");
  // The "-l 3" after ls went to the workload, so the task's own level keeps its default.
  EXPECT_EQ(o.cli->args_parser()->get_as<std::string>("log_level"), "2");
  // The same option placed before the first positional belongs to the task, and the workload is
  // left with one word.
  o = Build({"memalloc", "-l", "3", "ls"});
  ASSERT_EQ(o.code, -1) << o.err;
  EXPECT_EQ(o.cli->args_parser()->get_as<std::string>("log_level"), "3");
  EXPECT_EQ(o.cli->args_parser()->get_as<std::vector<std::string>>("workload").size(), 1u);
  // A hidden task is accepted like any other.
  o = Build({"memalloc-report", "-i", "x.tar"});
  ASSERT_EQ(o.code, -1) << o.err;
  EXPECT_EQ(o.cli->args_parser()->task(), "memalloc-report");

  // Hidden tasks are accepted; inner's first workload word is resolved, the rest kept.
  o = Build({"inner", "-l", "1", "true", "-x", "--y"});
  // inner knows neither "-x" nor "--y". They pass because they follow the first positional and are
  // no longer read as options.
  ASSERT_EQ(o.code, -1) << o.err;
  auto workload = o.cli->args_parser()->get_as<std::vector<std::string>>("workload");
  ASSERT_EQ(workload.size(), 3u);
  EXPECT_TRUE(workload[0].ends_with("/true")) << workload[0];
  EXPECT_EQ(workload[1], "-x");
  EXPECT_EQ(o.cli->args_parser()->get_as<std::string>("log_level"), "1");

  // Help exits 0 at once, even before a later bad value.
  o = Build({"memalloc", "-h", "-d", "0"});
  EXPECT_EQ(o.code, 0);
  EXPECT_EQ(o.err, "");
  EXPECT_TRUE(o.out.starts_with("\n\x1b[1mNAME\x1b[0m\n")) << o.out;
}

// Compares the whole help text byte for byte. The blanks at line ends are part of the layout, so
// an editor that strips them would break the test.
TEST(CliHelp, InnerGolden) {
  Outcome o = Build({"inner", "-h"});
  ASSERT_EQ(o.code, 0);
  // The terminal sequences that switch bold on and off around each section title.
  const std::string B = "\x1b[1m", E = "\x1b[0m";
  EXPECT_EQ(o.out, "\n" + B + "NAME" + E +
                       "\n"
                       "    inner_name  \n"
                       "      \n" +
                       B + "USAGE" + E +
                       "\n"
                       "    inner_usage\n"
                       "    \n" +
                       B + "DESCRIPTION" + E +
                       "\n"
                       "    inner_description\n"
                       "    \n" +
                       B + "POSITIONAL ARGUMENTS" + E +
                       "\n"
                       "    workload        \n"
                       "            Specify app path and app params\n"
                       "\n" +
                       B + "OPTIONS" + E +
                       "\n"
                       "\n"
                       "    -h, --help      \n"
                       "            Get help information and exit.\n"
                       "\n"
                       "    -l {0,1,2,3}, --log-level {0,1,2,3}\n"
                       "            Specify the print log level, 0(debug) | 1(info) | 2(warning) | 3(error).\n"
                       "            Default is 0(debug).\n"
                       "\n"
                       "    -d <sec>, --duration <sec>\n"
                       "            Duration for the task collection. By default the collection continues until "
                       "the application ends.\n"
                       "\n"
                       "    -o <file>, --output <file>\n"
                       "            \n"
                       "            Path where the .tar package is generated. The path must exist.\n"
                       "            The default value is the current directory.\n"
                       "\n");
}

TEST(CliHelp, TaskWithoutPositionalsAndWithGeneratedUsage) {
  Outcome o = Build({"memalloc-report", "--help"});
  ASSERT_EQ(o.code, 0);
  const std::string B = "\x1b[1m", E = "\x1b[0m";
  // The generated usage line stands in for an empty usage text; no positional block.
  EXPECT_EQ(o.out, "\n" + B + "NAME" + E +
                       "\n"
                       "    report_name  \n"
                       "      \n" +
                       B + "USAGE" + E +
                       "\n"
                       "    usage: travek doctor memalloc-report [-h] [-l {0,1,2,3}] [--package]\n"
                       "                                     [-i <file>] [-d <sec>]\n"
                       "    \n" +
                       B + "DESCRIPTION" + E +
                       "\n"
                       "    Prints a report.\n"
                       "    \n" +
                       B + "OPTIONS" + E +
                       "\n"
                       "\n"
                       "    -h, --help      \n"
                       "            Get help information and exit.\n"
                       "\n"
                       "    -l {0,1,2,3}, --log-level {0,1,2,3}\n"
                       "            Specify the print log level, 0(debug) | 1(info) | 2(warning) | 3(error).\n"
                       "            Default is 2(warning).\n"
                       "\n"
                       "    --package       \n"
                       "            Imports data to the database and generates a .tar package in the output path.\n"
                       "            This package can be reported using the travek or tarred into the web gui.\n"
                       "\n"
                       "    -i <file>, --input <file>\n"
                       "            Specify the result archive.\n"
                       "\n"
                       "    -d <sec>, --duration <sec>\n"
                       "            Duration for the report.\n"
                       "\n");
  // The hidden --verbose stays out of help and usage of the task that declares it.
  o = Build({"memalloc", "-h"});
  ASSERT_EQ(o.code, 0);
  // Both outputs need the check: help prints this task's own usage text, while the error below
  // prints the generated one.
  EXPECT_EQ(o.out.find("verbose"), std::string::npos);
  EXPECT_NE(o.out.find(B + "USAGE" + E + "\n    probe_usage\n"), std::string::npos) << o.out;
  EXPECT_NE(o.out.find(B + "POSITIONAL ARGUMENTS" + E + "\n    workload        \n"), std::string::npos) << o.out;
  // A missing value is an easy way to get the generated usage onto the error stream.
  o = Build({"memalloc", "-d"});
  EXPECT_EQ(o.err.find("verbose"), std::string::npos);
}

TEST(CliHelp, Helpers) {
  EXPECT_EQ(FormatParser::generate_bold_text("X"), "\x1b[1mX\x1b[0m");
  // The items are removed as literal pieces, commas included. Dropping "inner," leaves
  // "{memalloc,memalloc-report}", and dropping ",memalloc-report" leaves "{memalloc}". The comma
  // goes with the hidden name so that none is left over.
  EXPECT_EQ(FormatParser::remove_items_from_string("{inner,memalloc,memalloc-report}", {"inner,", ",memalloc-report"}),
            "{memalloc}");
}

// What a command line without a task prints, when its standard output is a full pipe and a
// signal whose handler does not restart calls comes while the write waits.
std::string UsageThroughAnInterruptedWrite() {
  // Three pipes link the two processes: one serves as the child's standard output, one tells the
  // parent that it is full, and one tells it that the signal handler ran.
  std::optional<travek::Pipe> out = travek::OpenPipe();
  std::optional<travek::Pipe> ready = travek::OpenPipe();
  std::optional<travek::Pipe> taken = travek::OpenPipe();
  if (!out || !ready || !taken) return "no pipe";
  fcntl(out->writeEnd.get(), F_SETPIPE_SZ, 4096);  // less to fill
  // A signal handler must be a plain function, so the lambda can capture nothing and reaches the
  // descriptor through a static. It is set before the fork so that the child inherits it.
  static int taken_fd = -1;
  taken_fd = taken->writeEnd.get();
  const pid_t child = fork();
  if (child == 0) {
    struct sigaction action {};
    // write may be called from a signal handler, unlike buffered output.
    action.sa_handler = [](int) { (void)!write(taken_fd, "t", 1); };
    sigaction(SIGUSR1, &action, nullptr);  // no SA_RESTART
    dup2(out->writeEnd.get(), STDOUT_FILENO);
    // Filling needs a write that fails on a full pipe instead of waiting. Single bytes leave no
    // room at all, and the mode is then set back so that the usage text has to wait.
    fcntl(STDOUT_FILENO, F_SETFL, O_NONBLOCK);
    while (write(STDOUT_FILENO, "f", 1) == 1) {
    }
    fcntl(STDOUT_FILENO, F_SETFL, 0);
    if (write(ready->writeEnd.get(), "r", 1) != 1) _exit(3);
    // Without a task the usage goes straight to descriptor 1, which is the full pipe. The returned
    // Outcome is of no interest here.
    Build({});
    // Leaves without flushing buffers or running the exit handlers inherited from the test
    // program, so the parent sees just what Build itself wrote out.
    _exit(0);
  }
  // The parent must drop its own write ends. Otherwise its reads would not see end of file once
  // the child is gone, and ReadAll would wait forever.
  out->writeEnd.reset();
  ready->writeEnd.reset();
  taken->writeEnd.reset();
  char byte = 0;
  if (child < 0 || read(ready->readEnd.get(), &byte, 1) != 1) return "no child";
  // The signal goes once the child waits in write(2) on its standard output (the first
  // argument 0x1), not while it still returns from the write that said it was ready.
  // Never seen there, the signal would prove nothing about an interrupted write.
  const std::string in_write = std::to_string(SYS_write) + " 0x1 ";
  bool waiting = false;
  // Up to 500 looks with 10 ms between them, so about five seconds before giving up. The file is
  // opened anew each time to get the current state.
  for (int step = 0; step < 500 && !waiting; ++step) {
    std::ifstream syscall("/proc/" + std::to_string(child) + "/syscall");
    std::string now;
    std::getline(syscall, now);
    waiting = now.rfind(in_write, 0) == 0;
    if (!waiting) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  if (!waiting) {
    // The child may be stuck on the full pipe, so it is killed and reaped rather than left behind.
    kill(child, SIGKILL);
    travek::WaitExit(child);
    return "the child was never seen waiting in write(2)";
  }
  kill(child, SIGUSR1);
  // Nothing is read before the child took the signal: the write cannot finish first.
  if (read(taken->readEnd.get(), &byte, 1) != 1) return "signal not taken";
  std::string text;
  // Draining the pipe makes room for the child to finish its write. It has to come before
  // WaitExit, since a child blocked on a full pipe cannot exit.
  travek::ReadAll(out->readEnd.get(), text);
  travek::WaitExit(child);
  // The filler is all "f" and the usage starts with "u", so the first other character is where the
  // usage begins. If nothing but filler arrived, the empty result fails the comparison.
  const std::size_t usage = text.find_first_not_of('f');
  return usage == std::string::npos ? "" : text.substr(usage);
}

// Comparing the whole text catches both lost and repeated output. When the setup itself fails, the
// helper's message shows up as the differing value.
TEST(CliParse, UsageSurvivesAnInterruptedWrite) { EXPECT_EQ(UsageThroughAnInterruptedWrite(), kTopUsage); }

}  // namespace
