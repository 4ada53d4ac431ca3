// The sampler's command line: the common option class of the tool library and the tool's
// own, filled by one shared parse routine, and the checks made before tracing starts.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "collector_common/args.h"
#include "memleak_source.h"

namespace zelvo_utils {

// Options every tool of the library shares.
class CommandLine {
 public:
  bool debug = false;
  bool profile = false;
  std::optional<std::string> command;  // the words after -c, joined, outer quotes removed
  std::int64_t pid = -1;
  std::int64_t interval = 5;
  std::int64_t count = 300;
  std::string obj = "c";
  travek::args::Namespace args;  // the parsed arguments as a whole

  static void add_arguments(travek::args::ArgumentParser& parser);
  void take(const travek::args::Namespace& parsed);
};

// A tool's own option class.
class ToolOptions {
 public:
  virtual ~ToolOptions() = default;
  virtual void add_arguments(travek::args::ArgumentParser& parser) const = 0;
  virtual void take(const travek::args::Namespace& parsed) = 0;
};

// Builds one parser, lets the common class and then each tool class add their options,
// parses the words and hands the values back in the same order. Throws
// travek::args::ParserExit for help (0) and for parse errors (2).
void process_command_line(const std::string& name, const std::string& description,
                          const std::vector<std::string>& words, CommandLine& common,
                          const std::vector<ToolOptions*>& tools);

// The command text of -c: words joined with single blanks, then every double quote at
// either end removed, then every single quote at either end.
std::string CommandText(const std::vector<std::string>& words);

// Splits a command text the way a POSIX shell would (quotes and backslashes), without
// expanding anything. Throws std::runtime_error on an unclosed quote.
std::vector<std::string> SplitShellWords(const std::string& text);

// The option debug lines: "<stored name>: <value>", in parser order.
std::vector<std::string> OptionDebugLines(const travek::args::Namespace& parsed);

// An integer option that may be absent.
std::optional<std::int64_t> OptionalIntOf(const travek::args::Namespace& parsed, const std::string& key);

}  // namespace zelvo_utils

namespace leakwatch {

class CommandLine : public zelvo_utils::ToolOptions {
 public:
  std::int64_t top = 10;
  std::optional<std::int64_t> min_size;
  std::optional<std::int64_t> max_size;
  std::int64_t older = 500;
  bool wa_missing_free = false;
  std::int64_t sample_rate = 1;
  travek::args::Namespace args;

  void add_arguments(travek::args::ArgumentParser& parser) const override;
  void take(const travek::args::Namespace& parsed) override;
};

// The first failed check's message (the program then ends with exit status 1), or nothing.
std::optional<std::string> CheckOptions(const zelvo_utils::CommandLine& common, const CommandLine& tool);

TraceMode ChooseTraceMode(const zelvo_utils::CommandLine& common);

}  // namespace leakwatch
