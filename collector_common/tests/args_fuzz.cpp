// Fuzzes the argument parser and the value checkers over the option tables of allocwatch:
// the memalloc task, the memalloc-report task, the inner task, and the whole command with
// every task as a subcommand.
//
// Input: one byte (the table, and the bounds of a direct integer check), then words
// separated by zero bytes.
// Checked: parsing ends in values or in a parser exit, never in another exception; an exit
// is help (code 0, text on standard output only) or an error (code 2, "<prog>: error: "
// and a line end on standard error only); parsed values keep the checkers' ranges; a second
// parse of the same words gives the same values. The integer checker accepts exactly the
// decimal numbers within its bounds (by a reading of its own, any length), and gives
// their value.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "collector_common/args.h"
#include "collector_common/checkers.h"
#include "collector_common/cli_builder.h"
#include "collector_common/output.h"
#include "collector_common/parsers.h"
#include "collector_common/tasker.h"
#ifdef ARGS_FUZZ_MEMWATCH_TABLES
#include "memwatch/memalloc_report_task.h"
#include "memwatch/memalloc_task.h"
#endif

namespace {

namespace args = travek::args;
namespace cli = travek::cli;

#ifdef ARGS_FUZZ_MEMWATCH_TABLES
constexpr bool kMemwatchTables = true;
const cli::TaskTable& Tasks() { return cli::allocwatch_tasks(); }
#else
// The build has no memory-diagnosis task libraries: the command with the inner task only.
constexpr bool kMemwatchTables = false;
const cli::TaskTable& Tasks() {
  static const cli::TaskTable tasks = {cli::make_task_entry<cli::InnerArgsParser, cli::InnerTasker>(true)};
  return tasks;
}
#endif

void Require(bool condition) {
  if (!condition) std::abort();
}

constexpr size_t kMaxWords = 24;

// The value of a decimal number of any length, or nothing when it is none or does not fit.
std::optional<long long> DecimalValue(const std::string& text) {
  const bool negative = !text.empty() && text[0] == '-';
  const std::string digits = negative ? text.substr(1) : text;
  if (digits.empty() || digits.find_first_not_of("0123456789") != std::string::npos) return std::nullopt;
  __int128 value = 0;
  for (const char c : digits) {
    value = value * 10 + (c - '0');
    if (value > (static_cast<__int128>(1) << 64)) return std::nullopt;
  }
  value = negative ? -value : value;
  if (value > INT64_MAX || value < INT64_MIN) return std::nullopt;
  return static_cast<long long>(value);
}

void CheckInt(const std::string& text, uint8_t selector) {
  const std::optional<long long> lower = (selector & 4) != 0 ? std::optional<long long>((selector >> 4) - 4) : std::nullopt;
  const std::optional<long long> upper = (selector & 8) != 0 ? std::optional<long long>(lower.value_or(0) + 50) : std::nullopt;
  const std::optional<long long> value = DecimalValue(text);
  const std::string digits = text.starts_with('-') ? text.substr(1) : text;
  const bool numeric = !digits.empty() && digits.find_first_not_of("0123456789") == std::string::npos;
  const bool accepted = value && (!lower || *value >= *lower) && (!upper || *value <= *upper);
  try {
    const long long got = cli::BaseChecker::check_int(text, lower, upper);
    Require(accepted && got == *value);
  } catch (const cli::CheckRefused& refused) {
    Require(!accepted);
    const std::string message = refused.what();
    Require(!message.empty() && message.back() == '\n');
    if (!numeric) Require(message == cli::BaseChecker::VALUE_ERROR_FORMAT);
  }
}

struct Table {
  std::unique_ptr<cli::BaseArgsParser> task;  // none for the whole command
  std::unique_ptr<cli::CliBuilder> command;
  std::vector<std::unique_ptr<cli::BaseArgsParser>> tasks;  // the command's subcommands
  std::unique_ptr<cli::FormatParser> own;
  args::ArgumentParser* parser = nullptr;
};

Table MakeTable(int which) {
  Table t;
  if (which == 3) {
    t.command = std::make_unique<cli::CliBuilder>(std::vector<std::string>{}, Tasks());
    for (const auto& entry : Tasks()) {
      // The factory's parser objects must outlive the parse: keep the last one's owner here.
      auto& sub = static_cast<cli::FormatParser&>(t.command->subparser().add_parser(entry.task, entry.hidden));
      static std::vector<std::unique_ptr<cli::BaseArgsParser>> owners;
      owners.push_back(entry.make_parser());
      if (owners.size() > 16) owners.erase(owners.begin(), owners.end() - 3);
      owners.back()->set_parser(sub);
    }
    t.parser = &t.command->parser();
    return t;
  }
#ifdef ARGS_FUZZ_MEMWATCH_TABLES
  if (which == 0) t.task = std::make_unique<travek::memwatch::MemAllocArgsParser>();
  if (which == 1) t.task = std::make_unique<travek::memwatch::MemAllocReportParser>();
#endif
  if (which == 2) t.task = std::make_unique<cli::InnerArgsParser>();
  t.own = std::make_unique<cli::FormatParser>(t.task->task());
  t.task->set_parser(*t.own);
  t.parser = t.own.get();
  return t;
}

bool IsLevel(const args::Value& value) {
  const auto* text = std::get_if<std::string>(&value);
  if (text == nullptr) return false;
  for (const auto& level : cli::LogLevel::ALL()) {
    if (level == *text) return true;
  }
  return false;
}

bool Within(const args::Namespace& ns, const std::string& key, std::optional<long long> lower,
            std::optional<long long> upper, bool maybeNone) {
  if (!ns.contains(key)) return false;
  if (ns.is_none(key)) return maybeNone;
  const auto* value = std::get_if<long long>(&ns.at(key));
  return value != nullptr && (!lower || *value >= *lower) && (!upper || *value <= *upper);
}

void CheckValues(int which, const args::Namespace& ns) {
  std::string task;
  if (which == 0) task = "memalloc";
  if (which == 1) task = "memalloc-report";
  if (which == 2) task = "inner";
  if (which == 3) {
    Require(ns.contains("task"));
    if (ns.is_none("task")) return;
    task = ns.get<std::string>("task");
  }
  if (task != "memalloc-report") {
    Require(ns.contains("workload") && std::holds_alternative<std::vector<std::string>>(ns.at("workload")));
    Require(Within(ns, "duration", 1, std::nullopt, task == "inner"));
  }
  if (task != "inner") Require(IsLevel(ns.at("log_level")));
  if (task == "memalloc") {
    Require(Within(ns, "interval", 1, 60, false) && Within(ns, "top", 5, 15, false));
    Require(Within(ns, "min_size", 1, std::nullopt, true) && Within(ns, "max_size", 2, std::nullopt, true));
    Require(Within(ns, "pid", -1, std::nullopt, false));
    Require(std::holds_alternative<std::string>(ns.at("output")));
  }
}

struct Outcome {
  bool exited = false;
  int code = 0;
  std::string out, err;
  std::vector<std::pair<std::string, args::Value>> items;
  bool operator==(const Outcome&) const = default;
};

Outcome Parse(args::ArgumentParser& parser, const std::vector<std::string>& words) {
  Outcome o;
  cli::BaseChecker::app_checked = false;
  try {
    o.items = parser.parse_args(words).items();
  } catch (const args::ParserExit& exit) {
    o.exited = true;
    o.code = exit.code();
    o.out = exit.out();
    o.err = exit.err();
  }
  return o;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const std::string_view input(reinterpret_cast<const char*>(data) + 1, size - 1);
  std::vector<std::string> words;
  for (size_t start = 0; start < input.size() && words.size() < kMaxWords;) {
    size_t end = input.find('\0', start);
    if (end == std::string_view::npos) end = input.size();
    words.emplace_back(input.substr(start, end - start));
    start = end + 1;
  }
  for (const auto& word : words) CheckInt(word, data[0]);

  const int which = kMemwatchTables || data[0] % 4 >= 2 ? data[0] % 4 : data[0] % 4 + 2;
  Table table = MakeTable(which);
  const Outcome first = Parse(*table.parser, words);
  if (first.exited) {
    Require(first.code == 0 || first.code == 2);
    if (first.code == 0) Require(!first.out.empty() && first.err.empty());
    if (first.code == 2) {
      Require(first.out.empty() && !first.err.empty() && first.err.back() == '\n');
      Require(first.err.find(": error: ") != std::string::npos);
    }
  } else {
    args::Namespace ns;
    for (const auto& [key, value] : first.items) ns.set(key, value);
    CheckValues(which, ns);
  }
  Require(Parse(*table.parser, words) == first);
  return 0;
}
