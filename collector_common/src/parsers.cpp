/*
 * Defines how command-line help looks and which options the tasks share. FormatParser produces its
 * own page layout by cutting up the standard help text at its headings, and BaseHelpFormatter
 * adjusts indentation and line breaks inside that text. A BaseArgsParser first hands its help
 * texts to a FormatParser and adds its options, and after parsing it receives the values through
 * set_args; get reads from that copy. InnerArgsParser replaces the shared options with a set of
 * its own.
 */
#include "collector_common/parsers.h"

#include <array>

#include "collector_common/checkers.h"
#include "collector_common/output.h"

namespace travek::cli {

namespace {

// Works left to right in steps of eight: 8 blanks become 4, 16 become 8, and 12 become 8 because
// the last 4 are kept. Shorter runs stay unchanged.
std::string halve_eight_blank_runs(const std::string& text) {
  static const std::string eight(8, ' ');
  std::string out;
  size_t i = 0;
  while (i < text.size()) {
    if (text.compare(i, 8, eight) == 0) {
      out.append(4, ' ');
      i += 8;
    } else {
      out += text[i++];
    }
  }
  return out;
}

// Only newlines are trimmed; blanks at the start stay, so the first line keeps its indentation.
std::string strip_newlines(const std::string& s) {
  size_t b = s.find_first_not_of('\n');
  if (b == std::string::npos) return "";
  size_t e = s.find_last_not_of('\n');
  return s.substr(b, e - b + 1);
}

}  // namespace

std::string BaseHelpFormatter::invocation(const args::Argument& arg) const {
  return "  " + args::HelpFormatter::invocation(arg);
}

// The leading newline becomes an empty first line in split_lines, which pushes the help below the
// option. "Duration for the task" stays beside its option, while "Path where" moves down. The
// match is case-sensitive, so rewording a help text can change its layout.
std::string BaseHelpFormatter::help_text(const args::Argument& arg) const {
  static const std::array<std::string_view, 4> same_line = {"Specify the", "Capture", "Interval", "Duration"};
  if (arg.help.empty()) return arg.help;
  for (auto start : same_line) {
    if (std::string_view(arg.help).starts_with(start)) return arg.help;
  }
  return "\n" + arg.help;
}

// The blanks are halved after the base class has laid out the text, so its column arithmetic still
// works with the full widths.
std::string BaseHelpFormatter::format_action(const args::Argument& arg, int help_position) const {
  return halve_eight_blank_runs("\n" + args::HelpFormatter::format_action(arg, help_position));
}

// Keeps the author's line breaks and ignores the width, so long lines are not wrapped. "a\n\nb"
// gives three lines, the middle one empty; a final newline adds no further line.
std::vector<std::string> BaseHelpFormatter::split_lines(const std::string& text, int) const {
  std::vector<std::string> lines;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    lines.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return lines;
}

// Each line keeps its newline and gets the indent, blank lines included. The width is ignored here
// too.
std::string BaseHelpFormatter::fill_text(const std::string& text, int, const std::string& indent) const {
  std::string out;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    size_t stop = end == std::string::npos ? text.size() : end + 1;
    out += indent + text.substr(start, stop - start);
    start = stop;
  }
  return out;
}

FormatParser::FormatParser(std::string prog) : FormatParser(args::ParserConfig{.prog = std::move(prog)}) {}

// The base class is constructed first, so the settings are changed inside its argument.
FormatParser::FormatParser(args::ParserConfig config)
    : args::ArgumentParser([&] {
        // The built-in help option would clash with the "-h" that the tasks add themselves.
        config.add_help = false;
        // Without this a shortened option such as "--pack" could be taken for "--package".
        config.allow_abbrev = false;
        return config;
      }()) {}

std::unique_ptr<args::HelpFormatter> FormatParser::make_formatter() const {
  return std::make_unique<BaseHelpFormatter>(args::HelpFormatter::default_width());
}

// Subparsers must be of this class too, since CliBuilder casts them to FormatParser.
std::unique_ptr<args::ArgumentParser> FormatParser::make_subparser(args::ParserConfig config) const {
  return std::make_unique<FormatParser>(std::move(config));
}

std::string FormatParser::generate_bold_text(std::string_view text) {
  return "\x1b[1m" + std::string(text) + "\x1b[0m";
}

// Items are removed in the given order. The search goes on from the place of the removal, so a
// match formed across it can remain: removing "ab" from "aabb" leaves "ab".
std::string FormatParser::remove_items_from_string(std::string text, const std::vector<std::string>& items) {
  for (const auto& item : items) {
    // An empty item is found at each position without removing anything, so the loop would never
    // end.
    if (item.empty()) continue;
    for (size_t pos = text.find(item); pos != std::string::npos; pos = text.find(item, pos)) text.erase(pos, item.size());
  }
  return text;
}

// Builds the page in fixed order: name, usage, description, then positional arguments if there are
// some, then options. The last two are cut out of the standard help text, so this depends on the
// exact wording of its headings.
std::string FormatParser::format_help() const {
  std::string usage = help_format_.usage.empty() ? format_usage() : help_format_.usage;
  // Guarantees a line end after the usage, whether it was supplied or generated.
  if (usage.empty() || usage.back() != '\n') usage += '\n';
  std::string help = "\n";
  help += generate_bold_text("NAME") + "\n";
  help += "    " + help_format_.name + "  \n";
  help += "      \n";
  help += generate_bold_text("USAGE") + "\n";
  help += "    " + usage;
  help += "    \n";
  help += generate_bold_text("DESCRIPTION") + "\n";
  help += "    " + help_format_.description + "\n";
  help += "    \n";

  const std::string platform = platform_help();
  size_t options_at = std::string::npos;
  size_t heading_len = 0;
  // Two spellings of the heading are accepted. The newlines on both sides make it match a whole
  // line and not the same words inside a help text.
  for (std::string_view heading : {"options:", "optional arguments:"}) {
    size_t at = platform.find("\n" + std::string(heading) + "\n");
    if (at != std::string::npos) {
      // Skips the newline that was matched, so the position is that of the heading itself.
      options_at = at + 1;
      heading_len = heading.size();
      break;
    }
  }
  // With no heading to cut at, the whole text goes under OPTIONS and nothing is lost.
  if (options_at == std::string::npos) {
    help += generate_bold_text("OPTIONS") + platform + "\n";
    return help;
  }
  const std::string pos_heading = "\npositional arguments:\n";
  // The section counts only if it precedes the options, as the slice runs from the end of its
  // heading to the start of theirs.
  if (size_t at = platform.find(pos_heading); at != std::string::npos && at < options_at) {
    size_t begin = at + pos_heading.size();
    help += generate_bold_text("POSITIONAL ARGUMENTS") + "\n";
    help += strip_newlines(platform.substr(begin, options_at - begin)) + "\n";
    help += "\n";
  }
  // The slice begins with the newline that followed the old heading, so none is added after the
  // bold one.
  help += generate_bold_text("OPTIONS") + platform.substr(options_at + heading_len) + "\n";
  return help;
}

BaseArgsParser::BaseArgsParser(std::string task, HelpFormat help_format)
    : task_(std::move(task)), help_format_(std::move(help_format)) {}

void BaseArgsParser::set_help_format(FormatParser& parser) { parser.fill_help_format(help_format_); }

// Has to run before the command line is parsed, since it is what makes the options known to the
// parser.
void BaseArgsParser::set_parser(FormatParser& parser) {
  set_help_format(parser);
  add_arguments(parser);
}

void BaseArgsParser::set_args(const args::Namespace& values) { init_args(values); }

// Keeps a copy of the values, so they stay readable after the caller's namespace is gone.
void BaseArgsParser::init_args(const args::Namespace& values) {
  args_ = values;
  has_args_ = true;
}

// Meaningful only after set_args, because the values are empty until then.
const args::Value& BaseArgsParser::get(const std::string& key) const { return args_.at(key); }

// "--verbose" is accepted but hidden from the help page.
void BaseArgsParser::add_arguments(FormatParser& parser) {
  parser.add_argument({"-h", "--help"}, {.action = args::Action::Help, .help = std::string(HELP_HELP)});
  parser.add_argument({"--verbose"}, {.action = args::Action::StoreTrue, .dest = std::string(VERBOSE), .hidden = true});
  parser.add_argument({"-l", "--log-level"},
                      {.dest = std::string(LOG_LEVEL),
                       .choices = LogLevel::ALL(),
                       .default_value = std::string(LogLevel::WARNING),
                       .help = std::string(LOG_LEVEL_HELP)});
  parser.add_argument({"--package"},
                      {.action = args::Action::StoreTrue,
                       .dest = std::string(PACKAGE),
                       .help = "Imports data to the database and generates a .tar package in the output path.\n"
                               "This package can be reported using the travek or tarred into the web gui."});
}

InnerArgsParser::InnerArgsParser()
    : BaseArgsParser(std::string(TASK), {"inner_name", "inner_usage", "inner_description"}) {}

// Does not call the base version, so "--verbose" and "--package" are unknown here, and the log
// level defaults to debug instead of warning.
void InnerArgsParser::add_arguments(FormatParser& parser) {
  parser.add_argument({"-h", "--help"}, {.action = args::Action::Help, .help = std::string(HELP_HELP)});
  parser.add_argument({"-l", "--log-level"},
                      {.dest = std::string(LOG_LEVEL),
                       .choices = LogLevel::ALL(),
                       .default_value = std::string(LogLevel::DEBUG),
                       .help = "Specify the print log level, 0(debug) | 1(info) | 2(warning) | 3(error).\n"
                               "Default is 0(debug)."});
  parser.add_argument({"-d", "--duration"},
                      {.dest = std::string(DURATION),
                       .type = ArgsChecker::int_type(1),
                       .metavar = std::string(CliMetavar::SECOND),
                       .help = "Duration for the task collection. By default the collection continues until the "
                               "application ends."});
  parser.add_argument({"-o", "--output"},
                      {.dest = std::string(OUTPUT),
                       .type = ArgsChecker::path_type(PathCheckType::OUTPUT),
                       .metavar = std::string(CliMetavar::FILE),
                       .help = "Path where the .tar package is generated. The path must exist.\n"
                               "The default value is the current directory."});
  // The remainder takes the program and the words after it, so the program's own options are not
  // parsed as ours. The workload check replaces the first word with the program's path and leaves
  // the others alone.
  parser.add_argument({std::string(WORKLOAD)},
                      {.nargs = args::Nargs::Remainder,
                       .type = ArgsChecker::workload_type(),
                       .default_value = std::vector<std::string>{},
                       .help = "Specify app path and app params"});
  // The workload check looks at the first word of the command line that is parsed next.
  BaseChecker::app_checked = false;
}

}  // namespace travek::cli
