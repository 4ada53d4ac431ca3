// The sampler command line and the parameter checks over task parameter records, and the
// echo's wrapping of wide frame lines.
#include <gtest/gtest.h>

#include "memwatch/error_filter.h"
#include "memwatch/sampler_process.h"
#include "memwatch/usage_params.h"
#include "options.h"

namespace {

using json = nlohmann::ordered_json;
using travek::memwatch::check_usage_params;
using travek::memwatch::read_usage_params;
using travek::memwatch::usage_command;
using Argv = std::vector<std::string>;

// The record of a memory task with the defaults of its options.
json Record(json changes) {
  // These defaults pass check_usage_params by themselves, so a refusal in the tables below comes
  // from the changes of that case. Pid -1 stands for no process, and null for a size limit that
  // was not given.
  json record = {{"app_dir", ""},           {"app_param", ""},         {"diagnostic_target", "Attach to Process"},
                 {"process_pid", -1},       {"diagnostic_type", {"usage"}}, {"max", nullptr},
                 {"min", nullptr},          {"topN", 5},               {"usage_duration", 2147483647},
                 {"usage_interval", 1}};
  // Keys replace the default or are added, as "workload" is. A case written as {} is a null value
  // with no items and leaves the record as it is.
  for (const auto& [key, value] : changes.items()) record[key] = value;
  return record;
}

TEST(UsageCommand, Table) {
  const std::string P = "/opt/Travek/tool/libbpf_memleak";
  // The last two numbers are the interval and how many whole intervals fit in the duration: 10
  // with interval 3 gives "3", "3", and 7 with interval 2 gives "2", "3". A limit that is null or
  // 0 leaves out its -z or -Z. A launched application has no -p; its -c text comes last and ends
  // with a blank. In that text a quote opens at the first character that needs it, so it's becomes
  // it''\''s' and an empty word becomes ''.
  const struct {
    json changes;
    Argv argv;
  } cases[] = {
      {{{"process_pid", 1234}, {"usage_duration", 10}}, {P, "-p", "1234", "-T", "5", "1", "10"}},
      {{{"process_pid", 1234}, {"usage_duration", 10}, {"min", 16}, {"max", 4096}, {"topN", 15}, {"usage_interval", 3}},
       {P, "-p", "1234", "-z", "16", "-Z", "4096", "-T", "15", "3", "3"}},
      {{{"process_pid", 1234}, {"max", 64}}, {P, "-p", "1234", "-Z", "64", "-T", "5", "1", "2147483647"}},
      {{{"process_pid", 1234}, {"min", 0}, {"max", 0}}, {P, "-p", "1234", "-T", "5", "1", "2147483647"}},
      // No pid and no workload: the kernel's allocators, pid -1.
      {{}, {P, "-p", "-1", "-T", "5", "1", "2147483647"}},
      {{{"diagnostic_target", "Launch Application"}, {"app_dir", "/usr/bin/app -x"}, {"min", 16}},
       {P, "-z", "16", "-T", "5", "1", "2147483647", "-c", "/usr/bin/app -x "}},
      {{{"diagnostic_target", "Launch Application"}, {"app_dir", "/usr/bin/app -x"}, {"workload", {"/usr/bin/app", "-x"}},
        {"usage_duration", 7}, {"usage_interval", 2}},
       {P, "-T", "5", "2", "3", "-c", "/usr/bin/app -x "}},
      // Words that need it are quoted inside the -c text, never at its start.
      {{{"diagnostic_target", "Launch Application"},
        {"app_dir", "/my apps/run a b it's"},
        {"workload", {"/my apps/run", "a b", "it's", "", "$HOME;x"}}},
       {P, "-T", "5", "1", "2147483647", "-c", "/my' apps/run' a' b' it''\\''s' '' '$HOME;x' "}},
  };
  for (const auto& c : cases) {
    // The whole argument vector is compared, so the order of the options counts as well as their
    // values.
    EXPECT_EQ(usage_command(read_usage_params(Record(c.changes)), P), c.argv) << c.changes.dump();
  }
}

// What the sampler makes of the -c text is the workload's words, whatever they hold.
TEST(UsageCommand, LaunchWordsSurviveTheSamplersSplit) {
  // Each word here holds something a shell-like split could change: blanks, a tab, a newline, both
  // kinds of quotes, a backslash, a dollar sign, a star or nothing at all.
  const std::vector<Argv> workloads = {
      {"/usr/bin/app", "-x"},
      {"/my apps/run", "a b", "it's", "", "$HOME;x", "tab\there", "new\nline", "\"quoted\"", "back\\slash"},
      {"/bin/echo", "'", "\"", "*", "a'b\"c"},
  };
  for (const auto& words : workloads) {
    // Only the word list is given and app_dir stays empty, so the -c text has to be built from the
    // words alone.
    const Argv argv = usage_command(
        read_usage_params(Record({{"diagnostic_target", "Launch Application"}, {"workload", words}})), "P");
    // The last word is read as the command text below, which makes sense only if -c stands right
    // before it; otherwise the test stops here.
    ASSERT_EQ(argv[argv.size() - 2], "-c");
    // A round trip: the quoting done by usage_command has to be undone exactly by the sampler's
    // own splitting, with word boundaries and empty words intact.
    const std::string text = zelvo_utils::CommandText({argv.back()});
    EXPECT_EQ(zelvo_utils::SplitShellWords(text), words) << argv.back();
  }
}

// An empty optional means accepted. The cases sit on the edges: interval 60 passes while 0 and 61
// fail, topN passes at 5 (the default) and 15 but fails at 4 and 16, and max may equal min. An
// interval may equal the duration (60 and 60) but not exceed it (5 and 4). Numbers given as text
// are refused, not converted. A limit of 0 is refused here, although usage_command merely leaves
// it out.
TEST(UsageParams, CheckTable) {
  const struct {
    json changes;
    std::optional<std::string> failure;
  } cases[] = {
      {{}, std::nullopt},
      {{{"min", 0}}, "min_size and max_size can not be 0"},
      {{{"max", 0}}, "min_size and max_size can not be 0"},
      {{{"min", -3}}, "min_size input invalid"},
      {{{"min", "16"}}, "min_size input invalid"},
      {{{"max", 1}}, "max_size input invalid"},
      {{{"min", 100}, {"max", 99}}, "max_size must be greater than or equal to min_size"},
      {{{"min", 100}, {"max", 100}}, std::nullopt},
      {{{"usage_interval", nullptr}}, "interval input invalid"},
      {{{"usage_interval", "1"}}, "interval input invalid"},
      {{{"usage_interval", 1.5}}, "interval input invalid"},
      {{{"usage_interval", 0}}, "interval input invalid"},
      {{{"usage_interval", 61}}, "interval input invalid"},
      {{{"usage_interval", 60}, {"usage_duration", 60}}, std::nullopt},
      {{{"usage_duration", nullptr}}, "duration input invalid"},
      {{{"usage_duration", "10"}}, "duration input invalid"},
      {{{"usage_interval", 5}, {"usage_duration", 4}},
       "-i/--interval parameter:5 should less than -d/--duration:4.\n"},
      {{{"topN", nullptr}}, "top_n input invalid"},
      {{{"topN", 0}}, "top_n input invalid"},
      {{{"topN", 4}}, "top_n input invalid"},
      {{{"topN", 16}}, "top_n input invalid"},
      {{{"topN", 15}}, std::nullopt},
  };
  for (const auto& c : cases) {
    // Messages are compared whole, so the full stop and newline that end the interval message are
    // part of the expected text.
    EXPECT_EQ(check_usage_params(read_usage_params(Record(c.changes))), c.failure) << c.changes.dump();
  }
}

TEST(EchoWrap, WideFrameLinesTable) {
  using travek::memwatch::wrap_echo_line;
  // The address takes 18 characters and the blanks after it 8, so the name starts at column 26.
  const std::string frame = "0x0000000000401136        " + std::string(30, 'a');  // 56 characters
  // Continuation lines are indented by the same 26 columns to keep the name aligned.
  const std::string pad(26, ' ');
  // At width 40 the first line takes 40 characters and each continuation 40 - 26 = 14, so the 56
  // characters split into 40, 14 and 2. A line exactly as wide as the limit is not split, and at
  // width 26 no room is left behind the indent, so the line stays whole. The stack_name line is
  // longer than 40 but does not start with an address and is not wrapped either. Every echo ends
  // with a newline, even that of an empty line.
  const struct {
    std::string line;
    int width;
    std::string echo;
  } cases[] = {
      {frame, 80, frame + "\n"},
      {frame, 56, frame + "\n"},
      {frame, 40, frame.substr(0, 40) + "\n" + pad + frame.substr(40, 14) + "\n" + pad + frame.substr(54) + "\n"},
      {frame, 26, frame + "\n"},                                   // too narrow to continue
      {"stack_name                " + std::string(60, 'b'), 40, "stack_name                " + std::string(60, 'b') + "\n"},
      // Characters, not bytes: a three-byte character counts once.
      {"0x" + std::string(37, 'c') + "\u2500\u2500", 40, "0x" + std::string(37, 'c') + "\u2500\n" + pad + "\u2500\n"},
      {"", 40, "\n"},
  };
  for (const auto& c : cases) EXPECT_EQ(wrap_echo_line(c.line, c.width), c.echo) << c.line << " @" << c.width;
}

TEST(ErrorFilter, CleanedTextTable) {
  // The block stops before its exception line, so each case can put its own ending behind it.
  const std::string trace =
      "Traceback (most recent call last):\n"
      "  File \"/opt/a/run.py\", line 12, in <module>\n"
      "    main()\n"
      "  File \"/opt/a/lib.py\", line 3, in main\n"
      "    open(x)\n";
  // Paths shrink to their last part, which ends at a blank: "/a/b c" leaves "b c". An opening
  // quote before a path goes with it, while the closing one stays, as in File run.py". Runs of
  // blanks and tabs become one blank, and those at line ends and the final newline are dropped.
  // Lines before and after a removed traceback are kept. The bad byte in the directory part
  // "b\xe9t" disappears with the path and leaves no U+FFFD; those in the file name and at the end
  // of the text each leave one.
  const struct {
    std::string text;
    std::string cleaned;
  } cases[] = {
      {trace + "OSError: [Errno 12] Cannot allocate memory: /sys/fs/bpf/m\n", "OSError: [Errno 12] Cannot allocate memory: m"},
      {"before\n" + trace + "ValueError: bad\nafter /x/y\n", "before\nValueError: bad\nafter y"},
      // Whatever text the exception line's "Error:" ends, the block before it goes.
      {trace + "json.decoder.JSONDecodeError: bad\n", "json.decoder.JSONDecodeError: bad"},
      {trace + "subprocess.CalledProcessError: bad\n", "subprocess.CalledProcessError: bad"},
      {trace + "During handling: OSError: bad\n", "During handling: OSError: bad"},
      // Without an exception line behind it the block stays (its paths cut).
      {trace + "done\n", "Traceback (most recent call last):\nFile run.py\", line 12, in <module>\nmain()\n"
                         "File lib.py\", line 3, in main\nopen(x)\ndone"},
      {"  /usr/lib/libbcc.so:   cannot  load \n\t at /a/b c  ", "libbcc.so: cannot load\nat b c"},
      {"cannot start /opt/Travek/tool/libbpf_memleak: No such file or directory",
       "cannot start libbpf_memleak: No such file or directory"},
      // task_status.json is written from it: bytes of no character become U+FFFD.
      {"cannot open /opt/b\xe9t/lib\xff.so: bad \xc3", "cannot open lib\uFFFD.so: bad \uFFFD"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(travek::memwatch::error_info_filter(c.text), c.cleaned) << c.text;
}

}  // namespace
