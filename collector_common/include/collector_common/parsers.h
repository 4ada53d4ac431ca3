// allocwatch's parser family on top of the parser core: the task parser bases, the
// subcommand parser with its bold help layout, and the parser of the hidden task "inner".
//
// A task declares its options in a class derived from BaseArgsParser:
//
//   class MemAllocArgsParser : public BaseArgsParser {
//    public:
//     MemAllocArgsParser() : BaseArgsParser("memalloc", {"<name>", "<usage>", "<description>"}) {}
//    protected:
//     void add_arguments(FormatParser& parser) override {
//       BaseArgsParser::add_arguments(parser);   // -h, --verbose, -l, --package
//       parser.add_argument({"-d", "--duration"}, {.type = ArgsChecker::int_type(1), ...});
//     }
//   };
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "collector_common/args.h"

namespace travek::cli {

struct HelpFormat {
  std::string name;
  std::string usage;        // empty: the generated usage line is shown
  std::string description;
};

struct CliMetavar {
  static constexpr std::string_view SECOND = "<sec>";
  static constexpr std::string_view MILLISECOND = "<msec>";
  static constexpr std::string_view FILE = "<file>";
  static constexpr std::string_view NUMBER = "n";
  static constexpr std::string_view BYTE = "<byte>";
};

// The platform parser's action kinds, by name.
struct ParserAction {
  static constexpr std::string_view STORE = "store";
  static constexpr std::string_view STORE_CONST = "store_const";
  static constexpr std::string_view STORE_TRUE = "store_true";
  static constexpr std::string_view STORE_FALSE = "store_false";
  static constexpr std::string_view APPEND = "append";
  static constexpr std::string_view APPEND_CONST = "append_const";
  static constexpr std::string_view COUNT = "count";
  static constexpr std::string_view HELP = "help";
  static constexpr std::string_view VERSION = "version";
};

// Raw-text entries (help keeps its own line breaks), an empty line before each entry,
// invocations four blanks in, help that does not start with one of a few words on the line
// after the invocation, and every run of eight blanks halved.
class BaseHelpFormatter : public args::HelpFormatter {
 public:
  using args::HelpFormatter::HelpFormatter;
  std::string invocation(const args::Argument& arg) const override;
  std::string help_text(const args::Argument& arg) const override;
  std::string format_action(const args::Argument& arg, int help_position) const override;
  std::vector<std::string> split_lines(const std::string& text, int width) const override;
  std::string fill_text(const std::string& text, int width, const std::string& indent) const override;
};

// The parser of the command and of each task: no automatic help option, long options only
// in full, the bold NAME/USAGE/DESCRIPTION/OPTIONS help layout.
class FormatParser : public args::ArgumentParser {
 public:
  explicit FormatParser(std::string prog);
  explicit FormatParser(args::ParserConfig config);

  const HelpFormat& help_format() const { return help_format_; }
  void fill_help_format(const HelpFormat& format) { help_format_ = format; }

  std::unique_ptr<args::HelpFormatter> make_formatter() const override;
  std::unique_ptr<args::ArgumentParser> make_subparser(args::ParserConfig config) const override;
  std::string format_help() const override;
  // The platform's own help text, from which the bold layout takes its entries.
  std::string platform_help() const { return args::ArgumentParser::format_help(); }

  static std::string generate_bold_text(std::string_view text);
  static std::string remove_items_from_string(std::string text, const std::vector<std::string>& items);

 private:
  HelpFormat help_format_;
};

// A task's parser: its declarations (task word, help texts, options) and, after parsing,
// its values.
class BaseArgsParser {
 public:
  static constexpr std::string_view VERBOSE = "verbose";
  static constexpr std::string_view LOG_LEVEL = "log_level";
  static constexpr std::string_view PACKAGE = "package";

  BaseArgsParser(std::string task, HelpFormat help_format);
  virtual ~BaseArgsParser() = default;
  BaseArgsParser(const BaseArgsParser&) = delete;
  BaseArgsParser& operator=(const BaseArgsParser&) = delete;

  const std::string& task() const { return task_; }
  const HelpFormat& help_format() const { return help_format_; }

  // Final operations: copy the help texts, then declare the options; take the parsed values.
  virtual void set_help_format(FormatParser& parser) final;
  virtual void set_parser(FormatParser& parser) final;
  virtual void set_args(const args::Namespace& values) final;
  virtual void init_args(const args::Namespace& values) final;

  // Values that each pass their own check but that the task cannot run with together: the
  // option error to show (as the parser shows its own, exit code 2, before anything is made);
  // none when they go together. Asked once the values are taken.
  virtual std::optional<std::string> refused_combination() const { return std::nullopt; }

  bool has_args() const { return has_args_; }
  const args::Namespace& args() const { return args_; }
  // The value under a key; a key the task never declared is an error (std::out_of_range).
  const args::Value& get(const std::string& key) const;
  template <class T>
  const T& get_as(const std::string& key) const {
    return std::get<T>(get(key));
  }

 protected:
  // Every task declares its own options; this body declares the common ones
  // (-h, the hidden --verbose, -l, --package) for tasks that call it first.
  virtual void add_arguments(FormatParser& parser) = 0;

 private:
  std::string task_;
  HelpFormat help_format_;
  args::Namespace args_;
  bool has_args_ = false;
};

// Help texts shared by the task parsers.
inline constexpr std::string_view HELP_HELP = "Get help information and exit.";
inline constexpr std::string_view LOG_LEVEL_HELP =
    "Specify the print log level, 0(debug) | 1(info) | 2(warning) | 3(error).\nDefault is 2(warning).";

// The hidden task "inner", for trying the framework.
class InnerArgsParser : public BaseArgsParser {
 public:
  static constexpr std::string_view TASK = "inner";
  static constexpr std::string_view DURATION = "duration";
  static constexpr std::string_view OUTPUT = "output";
  static constexpr std::string_view WORKLOAD = "workload";

  InnerArgsParser();

 protected:
  void add_arguments(FormatParser& parser) override;
};

}  // namespace travek::cli
