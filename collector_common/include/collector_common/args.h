// Table-driven command-line parser of the diagnosis programs (target travek_args).
//
// It follows the rules of the conventional argparse-style parser, messages included: words
// are taken left to right and each value is checked as it is consumed; `--opt v`, `--opt=v`,
// `-o v` and `-ov`; the last repeated option wins; a value that starts with "-" and is no
// negative number gives "expected one argument"; unknown words are collected and reported by
// the top-level parser as "unrecognized arguments: ..."; string defaults of options that were
// not given run through their checker at the end; an error prints the usage and
// "<prog>: error: <msg>" on standard error and ends with 2. Every such end of parsing (help
// included) is thrown as `ParserExit`, which the program entry catches:
//
//   namespace args = travek::args;
//   args::ArgumentParser parser({.prog = "memleak", .description = "Zelvo Quarn Memleak Tool"});
//   parser.add_argument({"--debug"}, {.action = args::Action::StoreTrue, .hidden = true});
//   parser.add_argument({"-p", "--pid"}, {.type = args::as_int(), .default_value = -1LL,
//                                         .help = "the PID to trace"});
//   parser.add_argument({"interval"}, {.nargs = args::Nargs::Optional, .type = args::as_int(),
//                                      .default_value = 5LL, .help = "interval in seconds"});
//   parser.add_argument({"-c", "--command"}, {.nargs = args::Nargs::Remainder, .help = "..."});
//   parser.add_argument({"-l", "--log-level"}, {.choices = {"0", "1", "2", "3"}, .default_value = "2"});
//   // A checker converts the text or throws ArgumentTypeError with the message to show:
//   parser.add_argument({"-d"}, {.type = [](const std::string& s) -> args::Value {
//                                  if (s.empty()) throw args::ArgumentTypeError("empty");
//                                  return s; }});
//   // Subcommands: each is a parser of its own; hidden ones are accepted but never listed.
//   auto& tasks = parser.add_subparsers("task");
//   args::ArgumentParser& run = tasks.add_parser("run");
//   tasks.add_parser("inner", /*hidden=*/true);
//
//   int main(int argc, char** argv) {
//     try {
//       args::Namespace ns = parser.parse_args(args::words(argc, argv));
//       long long pid = ns.get<long long>("pid");
//       ...
//     } catch (const args::ParserExit& exit) {
//       return exit.emit();   // writes its texts to stdout/stderr, returns its code
//     }
//   }
//
// `-h`/`--help` is declared automatically unless the config says add_help = false; it may
// also be declared by hand with Action::Help. Help layout is the parser's HelpFormatter;
// a program overrides make_formatter(), format_help(), format_usage() or error() to change it.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <variant>
#include <vector>

namespace travek::args {

// A parsed value: none, flag, integer, text or list of texts.
using Value = std::variant<std::monostate, bool, long long, std::string, std::vector<std::string>>;

// Thrown by a checker: the message is shown after the option's names.
class ArgumentTypeError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// How parsing ends the process: help (0, text for stdout) or an error (2, text for stderr).
// Deliberately no std::exception, so that handlers of ordinary errors never swallow it.
class ParserExit {
 public:
  ParserExit(int code, std::string out, std::string err)
      : code_(code), out_(std::move(out)), err_(std::move(err)) {}
  int code() const { return code_; }
  const std::string& out() const { return out_; }
  const std::string& err() const { return err_; }
  // Writes the texts to standard output and standard error; returns the exit code.
  int emit() const;

 private:
  int code_;
  std::string out_;
  std::string err_;
};

enum class Action { Store, StoreConst, StoreTrue, StoreFalse, Count, Help };

// Number of words an argument takes: One (the default for Store), Optional "?",
// ZeroOrMore "*", OneOrMore "+", Remainder (every word from here on, options included),
// Zero (flags).
enum class Nargs { One, Optional, ZeroOrMore, OneOrMore, Remainder, Zero, Parser };

using Checker = std::function<Value(const std::string&)>;

struct ArgSpec {
  Action action = Action::Store;
  std::optional<Nargs> nargs;           // unset: One for Store, Zero for the others
  std::string dest;                     // unset: from the longest-form option name
  Checker type;                         // converts and checks each value word
  std::vector<std::string> choices;     // allowed value texts (after `type`)
  std::optional<Value> default_value;   // unset: none (flags: false/true, Count: none)
  Value const_value;                    // StoreConst
  std::string metavar;                  // placeholder in usage and help
  std::string help;
  bool hidden = false;                  // left out of help and usage
  std::optional<bool> required;
};

class ArgumentParser;
class Subparsers;

// One declared argument, as the parser and the help formatter see it.
struct Argument {
  std::vector<std::string> option_strings;  // empty for a positional
  std::string dest;
  Action action = Action::Store;
  Nargs nargs = Nargs::One;
  Checker type;
  std::vector<std::string> choices;
  bool has_default = false;                 // false for help: no key is stored
  Value default_value;
  Value const_value;
  std::string metavar;
  std::string help;
  bool hidden = false;
  bool required = false;
  Subparsers* subparsers = nullptr;         // the subcommand positional

  bool positional() const { return option_strings.empty(); }
  // The name used in error messages: "-l/--log-level", or the positional's metavar/dest.
  std::string display_name() const;
  // The choices shown to the user (hidden subcommands left out).
  std::vector<std::string> shown_choices() const;
};

// Parsed values in declaration order.
class Namespace {
 public:
  bool contains(const std::string& key) const;
  // Throws std::out_of_range for a key that was never declared.
  const Value& at(const std::string& key) const;
  void set(const std::string& key, Value value);
  bool is_none(const std::string& key) const { return std::holds_alternative<std::monostate>(at(key)); }
  template <class T>
  const T& get(const std::string& key) const {
    return std::get<T>(at(key));
  }
  const std::vector<std::pair<std::string, Value>>& items() const { return items_; }

 private:
  std::vector<std::pair<std::string, Value>> items_;
};

// Text form of a value, as a user would write it (lists joined by blanks).
std::string to_text(const Value& value);
// Python-style quoting of a word: 'x' (or "x" when it holds a single quote).
std::string quote(const std::string& word);
// The words of argv after the program name.
std::vector<std::string> words(int argc, char** argv);

// Integer checker with the platform parser's message ("invalid int value: 'x'").
Checker as_int();

// Help layout: the platform's usual one (indent step 2, help column at most 24, text
// re-wrapped to the width); subclasses change single steps.
class HelpFormatter {
 public:
  explicit HelpFormatter(int width);
  virtual ~HelpFormatter() = default;

  int width() const { return width_; }
  // "usage: <prog> <parts>\n", wrapped to the width.
  std::string format_usage(const std::string& prog, const std::vector<const Argument*>& actions) const;
  // The entries of one section; `all` are every visible argument (they fix the help column).
  std::string format_entries(const std::vector<const Argument*>& section, const std::vector<const Argument*>& all) const;
  // Description text of the help.
  std::string format_text(const std::string& text) const;

  virtual std::string invocation(const Argument& arg) const;
  virtual std::string help_text(const Argument& arg) const { return arg.help; }
  virtual std::string format_action(const Argument& arg, int help_position) const;
  virtual std::vector<std::string> split_lines(const std::string& text, int width) const;
  virtual std::string fill_text(const std::string& text, int width, const std::string& indent) const;

  // The width the platform uses: COLUMNS, else the terminal's, else 80; minus 2.
  static int default_width();
  // The placeholder of an argument's value(s) in usage and help.
  static std::string metavar_of(const Argument& arg);
  static std::string format_args(const Argument& arg);

 private:
  int width_;
};

struct ParserConfig {
  std::string prog;
  std::string description;
  bool add_help = true;       // declare -h/--help automatically
  bool allow_abbrev = true;   // accept unique prefixes of long options
};

class ArgumentParser {
 public:
  explicit ArgumentParser(ParserConfig config);
  virtual ~ArgumentParser();
  ArgumentParser(const ArgumentParser&) = delete;
  ArgumentParser& operator=(const ArgumentParser&) = delete;

  // Names starting with "-" declare an option, a single plain name a positional.
  // Declaration faults (no names, clashing names) throw std::logic_error.
  Argument& add_argument(const std::vector<std::string>& names, ArgSpec options = {});
  // The subcommand positional; the chosen word is stored under `dest`, none when absent.
  Subparsers& add_subparsers(const std::string& dest, bool required = false);

  // Parses the words; throws ParserExit for help and for every error.
  Namespace parse_args(const std::vector<std::string>& args);
  // As parse_args, but hands back the words no argument took instead of refusing them.
  std::pair<Namespace, std::vector<std::string>> parse_known_args(const std::vector<std::string>& args);

  const std::string& prog() const { return config_.prog; }
  const ParserConfig& config() const { return config_; }
  std::vector<const Argument*> arguments() const;
  std::vector<const Argument*> visible_optionals() const;
  std::vector<const Argument*> visible_positionals() const;

  virtual std::unique_ptr<HelpFormatter> make_formatter() const;
  virtual std::string format_usage() const;
  virtual std::string format_help() const;
  // Prints the usage and "<prog>: error: <msg>" on standard error and ends with 2.
  [[noreturn]] virtual void error(const std::string& message) const;
  // The parser class of the subcommands; the default is this base class.
  virtual std::unique_ptr<ArgumentParser> make_subparser(ParserConfig config) const;

 private:
  friend class Subparsers;
  struct State;
  struct OptionMatch;

  void parse_into(const std::vector<std::string>& args, Namespace& ns, std::vector<std::string>& extras);
  std::optional<OptionMatch> parse_optional(const std::string& word) const;
  void take_action(State& st, Argument& arg, std::vector<std::string> words, const std::string& option);
  Value get_values(Argument& arg, std::vector<std::string> words);
  Value get_value(const Argument& arg, const std::string& word) const;
  void check_value(const Argument& arg, const Value& value) const;

  ParserConfig config_;
  std::vector<std::unique_ptr<Argument>> arguments_;
  std::vector<std::pair<std::string, Argument*>> option_index_;  // declaration order
  std::unique_ptr<Subparsers> subparsers_;
  bool has_negative_number_optionals_ = false;
};

class Subparsers {
 public:
  // Adds a subcommand; its program name is "<parent prog> <name>".
  ArgumentParser& add_parser(const std::string& name, bool hidden = false);
  ArgumentParser* find(const std::string& name) const;
  std::vector<std::string> names(bool include_hidden) const;

 private:
  friend class ArgumentParser;
  explicit Subparsers(const ArgumentParser& parent, Argument& arg) : parent_(parent), arg_(arg) {}
  const ArgumentParser& parent_;
  Argument& arg_;
  struct Entry {
    std::string name;
    bool hidden;
    std::unique_ptr<ArgumentParser> parser;
  };
  std::vector<Entry> entries_;
};

}  // namespace travek::args
