// The parser core on its own, declared the way leakwatch declares its options.
#include "collector_common/args.h"

#include <gtest/gtest.h>

#include <functional>

namespace args = travek::args;

namespace {

// What one parse produced: on success ns is filled and both texts stay empty, on a parser exit ns
// stays empty.
struct Outcome {
  int code = -1;  // -1: parsed without an exit
  std::string out;
  std::string err;
  args::Namespace ns;
};

// Turns a ParserExit into plain data, so a test can compare code and texts. Other exceptions pass
// through and fail the test.
Outcome Parse(args::ArgumentParser& parser, const std::vector<std::string>& words) {
  Outcome o;
  try {
    o.ns = parser.parse_args(words);
  } catch (const args::ParserExit& e) {
    o.code = e.code();
    o.out = e.out();
    o.err = e.err();
  }
  return o;
}

// The sampler's command line.
std::unique_ptr<args::ArgumentParser> Memleak() {
  auto p = std::make_unique<args::ArgumentParser>(
      args::ParserConfig{.prog = "memleak", .description = "Zelvo Quarn Memleak Tool"});
  // Hidden options parse as usual but are missing from the usage and help texts, as the layout
  // test below shows.
  p->add_argument({"--debug"}, {.action = args::Action::StoreTrue, .hidden = true});
  // Remainder takes all the words that follow, even those that look like options, so -c has to
  // come last on a command line.
  p->add_argument({"-c", "--command"}, {.nargs = args::Nargs::Remainder, .help = "execute and trace"});
  // The LL suffix matters: the tests read the value with get<long long>, so the default has to
  // hold that same type.
  p->add_argument({"-p", "--pid"}, {.type = args::as_int(), .default_value = -1LL, .help = "the PID to trace"});
  p->add_argument({"interval"}, {.nargs = args::Nargs::Optional, .type = args::as_int(), .default_value = 5LL,
                                 .help = "interval in seconds"});
  p->add_argument({"count"}, {.nargs = args::Nargs::Optional, .type = args::as_int(), .default_value = 300LL,
                              .help = "number of times"});
  p->add_argument({"-O", "--obj"}, {.default_value = std::string("c"), .help = "attach to allocator functions"});
  // There is no default here, so the value is none when the option is absent. Its key is min_size,
  // with the dash turned into an underscore.
  p->add_argument({"-z", "--min-size"}, {.type = args::as_int(), .help = "capture only larger"});
  p->add_argument({"-l", "--level"}, {.choices = {"0", "1", "2", "3"}, .default_value = std::string("2")});
  return p;
}

TEST(ArgsCore, ParsesTheSamplerCommandLine) {
  auto p = Memleak();
  // An empty command line shows the defaults alone: options without one are none, while an absent
  // StoreTrue flag is false and not none.
  Outcome o = Parse(*p, {});
  ASSERT_EQ(o.code, -1) << o.err;
  EXPECT_EQ(o.ns.get<long long>("pid"), -1);
  EXPECT_EQ(o.ns.get<long long>("interval"), 5);
  EXPECT_EQ(o.ns.get<long long>("count"), 300);
  EXPECT_EQ(o.ns.get<std::string>("obj"), "c");
  EXPECT_TRUE(o.ns.is_none("command"));
  EXPECT_TRUE(o.ns.is_none("min_size"));
  EXPECT_FALSE(o.ns.get<bool>("debug"));

  // The words 2 and 7 fill interval and count in order, although options stand around them. The
  // --pid 1 after -c belongs to the command, so pid stays 42.
  o = Parse(*p, {"-p", "42", "2", "7", "--min", "100", "-Oc", "-c", "app", "-x", "--pid", "1"});
  ASSERT_EQ(o.code, -1) << o.err;
  EXPECT_EQ(o.ns.get<long long>("pid"), 42);
  EXPECT_EQ(o.ns.get<long long>("interval"), 2);
  EXPECT_EQ(o.ns.get<long long>("count"), 7);
  EXPECT_EQ(o.ns.get<long long>("min_size"), 100);  // unique prefix of a long option
  EXPECT_EQ(o.ns.get<std::vector<std::string>>("command"), (std::vector<std::string>{"app", "-x", "--pid", "1"}));
}

// Each refused command line has to exit with code 2, print the usage and one error line to the
// error text, and leave the output text empty.
TEST(ArgsCore, ErrorTable) {
  struct Case {
    std::vector<std::string> words;
    int code;
    std::string err_tail;  // the error line
  };
  // In the --bogus case, 1 and 2 fill interval and count, so only 3 is left over beside the
  // unknown option. In the --mx case the 1 goes to interval, and just --mx is reported. In the -p
  // -z case, -z is an option of this parser and so cannot be the value of -p.
  const std::vector<Case> cases = {
      {{"-p", "x"}, 2, "memleak: error: argument -p/--pid: invalid int value: 'x'\n"},
      {{"-p"}, 2, "memleak: error: argument -p/--pid: expected one argument\n"},
      {{"-p", "-z"}, 2, "memleak: error: argument -p/--pid: expected one argument\n"},
      // "--" as the attached value is dropped like any "--" and leaves no value
      {{"-p=--"}, 2, "memleak: error: argument -p/--pid: expected one argument\n"},
      {{"--pid=--"}, 2, "memleak: error: argument -p/--pid: expected one argument\n"},
      {{"--bogus", "1", "2", "3"}, 2, "memleak: error: unrecognized arguments: --bogus 3\n"},
      {{"-l", "5"}, 2, "memleak: error: argument -l/--level: invalid choice: '5' (choose from '0', '1', '2', '3')\n"},
      {{"--debug=1"}, 2, "memleak: error: argument --debug: ignored explicit argument '1'\n"},
      {{"--mx", "1"}, 2, "memleak: error: unrecognized arguments: --mx\n"},
  };
  for (const auto& c : cases) {
    auto p = Memleak();
    Outcome o = Parse(*p, c.words);
    EXPECT_EQ(o.code, c.code) << c.words.front();
    EXPECT_TRUE(o.err.starts_with("usage: memleak ")) << o.err;
    // Only the end is compared, because the usage text comes before the error line.
    EXPECT_TRUE(o.err.ends_with(c.err_tail)) << o.err;
    EXPECT_EQ(o.out, "");
  }
}

TEST(ArgsCore, NegativeNumbersAreValuesAndLastRepeatWins) {
  auto p = Memleak();
  // Three spellings of one option: a separate word, an attached =9 and an attached 3. Each
  // overwrites the one before, so -1 and 9 give way to 3.
  Outcome o = Parse(*p, {"-p", "-1", "--pid=9", "-p3"});
  ASSERT_EQ(o.code, -1) << o.err;
  EXPECT_EQ(o.ns.get<long long>("pid"), 3);
  o = Parse(*p, {"-p", "-1"});
  EXPECT_EQ(o.ns.get<long long>("pid"), -1);
}

TEST(ArgsCore, AmbiguousPrefixIsRefused) {
  args::ArgumentParser p({.prog = "t"});
  p.add_argument({"--max-size"});
  p.add_argument({"--max-count"});
  // Both options begin with --max, so the prefix decides nothing. The message names them in the
  // order they were added, not alphabetically.
  Outcome o = Parse(p, {"--max", "1"});
  EXPECT_EQ(o.code, 2);
  EXPECT_TRUE(o.err.ends_with("t: error: ambiguous option: --max could match --max-size, --max-count\n")) << o.err;
}

TEST(ArgsCore, HelpExitsZeroAtOnceWithTheDefaultLayout) {
  auto p = Memleak();
  // The help text wraps to the terminal width, so the test fixes it at 80 columns. The setting
  // stays in place for later tests in this process.
  setenv("COLUMNS", "80", 1);
  // Help ends the parse at the first word, so the invalid number after -p is never reported.
  Outcome o = Parse(*p, {"-h", "-p", "x"});
  EXPECT_EQ(o.code, 0);
  EXPECT_EQ(o.err, "");
  // The left column is 24 characters wide. An entry that leaves no gap before it, such as the one
  // for --min-size, moves its help to the next line, and -l has no help text at all.
  EXPECT_EQ(o.out,
            "usage: memleak [-h] [-c ...] [-p PID] [-O OBJ] [-z MIN_SIZE] [-l {0,1,2,3}]\n"
            "               [interval] [count]\n"
            "\n"
            "Zelvo Quarn Memleak Tool\n"
            "\n"
            "positional arguments:\n"
            "  interval              interval in seconds\n"
            "  count                 number of times\n"
            "\n"
            "options:\n"
            "  -h, --help            show this help message and exit\n"
            "  -c ..., --command ...\n"
            "                        execute and trace\n"
            "  -p PID, --pid PID     the PID to trace\n"
            "  -O OBJ, --obj OBJ     attach to allocator functions\n"
            "  -z MIN_SIZE, --min-size MIN_SIZE\n"
            "                        capture only larger\n"
            "  -l {0,1,2,3}, --level {0,1,2,3}\n");
}

TEST(ArgsCore, SubcommandsHiddenOnesAcceptedButNotListed) {
  // Without add_help the top level does not know -h, which is why the last case below expects it
  // among the unrecognized arguments.
  args::ArgumentParser top({.prog = "tool", .add_help = false});
  auto& tasks = top.add_subparsers("task");
  tasks.add_parser("inner", true).add_argument({"-d"}, {.type = args::as_int()});
  tasks.add_parser("run").add_argument({"-x"}, {.action = args::Action::StoreTrue});
  // This one is never run; it is there to show that hidden names stay out of the usage and choice
  // lists.
  tasks.add_parser("secret", true);

  Outcome o = Parse(top, {});
  ASSERT_EQ(o.code, -1);
  EXPECT_TRUE(o.ns.is_none("task"));
  // Only run is listed, although inner and secret are registered too.
  EXPECT_EQ(top.format_usage(), "usage: tool {run} ...\n");

  o = Parse(top, {"inner", "-d", "4"});
  ASSERT_EQ(o.code, -1) << o.err;
  // The chosen name is stored under the name given to add_subparsers, and the subcommand's own
  // values land beside it in the same namespace.
  EXPECT_EQ(o.ns.get<std::string>("task"), "inner");
  EXPECT_EQ(o.ns.get<long long>("d"), 4);

  o = Parse(top, {"nope"});
  EXPECT_EQ(o.code, 2);
  EXPECT_EQ(o.err, "usage: tool {run} ...\ntool: error: argument task: invalid choice: 'nope' (choose from 'run')\n");

  // Errors inside a subcommand name that subcommand; unknown words are the top level's.
  o = Parse(top, {"inner", "-d", "x"});
  EXPECT_TRUE(o.err.ends_with("tool inner: error: argument -d: invalid int value: 'x'\n")) << o.err;
  o = Parse(top, {"run", "--y", "-x"});
  EXPECT_TRUE(o.err.ends_with("tool: error: unrecognized arguments: --y\n")) << o.err;
  o = Parse(top, {"-h"});
  EXPECT_TRUE(o.err.ends_with("tool: error: unrecognized arguments: -h\n")) << o.err;
}

TEST(ArgsCore, StringDefaultsRunThroughTheirChecker) {
  int calls = 0;
  args::ArgumentParser p({.prog = "t"});
  // Stands in for a value checker: it counts its calls, refuses one word and marks what it
  // accepts, so the test can tell a checked value from a raw one.
  p.add_argument({"-o"}, {.type = [&](const std::string& s) -> args::Value {
                            ++calls;
                            if (s == "bad") throw args::ArgumentTypeError("refused " + s);
                            return "checked:" + s;
                          },
                          .default_value = std::string("bad")});
  Outcome o = Parse(p, {"-o", "good"});
  EXPECT_EQ(o.ns.get<std::string>("o"), "checked:good");
  // With -o absent, the string default goes through the checker and is refused just like a typed
  // word.
  o = Parse(p, {});
  EXPECT_EQ(o.code, 2);
  EXPECT_TRUE(o.err.ends_with("t: error: argument -o: refused bad\n")) << o.err;
  // One call for good and one for the default of the second parse. A default that is checked even
  // when -o is given would make it three.
  EXPECT_EQ(calls, 2);
}

TEST(ArgsCore, RequiredPositionalsAreReported) {
  args::ArgumentParser p({.prog = "t"});
  p.add_argument({"file"});
  p.add_argument({"--flag"}, {.action = args::Action::Count});
  // Both words are options, so nothing is left for file, which has no default and must be given.
  Outcome o = Parse(p, {"--flag", "--flag"});
  EXPECT_TRUE(o.err.ends_with("t: error: the following arguments are required: file\n")) << o.err;
  // The word a already fills file, so -b has no place to go, and the -- before it is reported
  // along with it.
  o = Parse(p, {"--flag", "a", "--flag", "--", "-b"});
  EXPECT_TRUE(o.err.ends_with("t: error: unrecognized arguments: -- -b\n")) << o.err;
  o = Parse(p, {"--flag", "a", "--flag"});
  // Each --flag adds one. The four from the two earlier parses of the same parser do not carry
  // over, so the result is 2.
  EXPECT_EQ(o.ns.get<long long>("flag"), 2);
  EXPECT_EQ(o.ns.get<std::string>("file"), "a");
}

}  // namespace
