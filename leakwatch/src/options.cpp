/*
 * Turns the command line into option structures and answers questions about them.
 * process_command_line lets the common options and then each tool register arguments on one
 * parser, parses once, and hands the same result to each take. CheckOptions judges the values
 * taken and ChooseTraceMode derives from them what is traced; neither changes anything. A command
 * is kept as one text, joined by CommandText, and SplitShellWords cuts such a text into words by
 * shell quoting rules.
 */
#include "options.h"

#include <stdexcept>

namespace args = travek::args;

namespace zelvo_utils {
namespace {

// Removes the whole run of quote characters at each end and leaves those inside: ""a"b" becomes
// a"b. A text of nothing but quotes becomes empty.
std::string StripAll(std::string text, char quote) {
  const std::size_t first = text.find_first_not_of(quote);
  if (first == std::string::npos) return "";
  const std::size_t last = text.find_last_not_of(quote);
  return text.substr(first, last - first + 1);
}

}  // namespace

// Keeps an option that was not given apart from one given as 0, which for a size bound means
// something else.
std::optional<std::int64_t> OptionalIntOf(const args::Namespace& parsed, const std::string& key) {
  if (parsed.is_none(key)) return std::nullopt;
  return parsed.get<long long>(key);
}

void CommandLine::add_arguments(args::ArgumentParser& parser) {
  parser.add_argument({"--debug"}, {.action = args::Action::StoreTrue, .hidden = true});
  parser.add_argument({"--profile"}, {.action = args::Action::StoreTrue, .hidden = true});
  parser.add_argument({"-c", "--command"},
                      {.nargs = args::Nargs::Remainder,
                       .help = "execute and trace the specified command. This argument should be "
                               "placed at the end of the command line."});
  // The default of -1 is the value ChooseTraceMode reads as "no process given", so the two must
  // change together.
  parser.add_argument({"-p", "--pid"},
                      {.type = args::as_int(), .default_value = -1LL,
                       .help = "the PID to trace; if not specified, trace kernel allocs"});
  parser.add_argument({"interval"}, {.nargs = args::Nargs::Optional, .type = args::as_int(),
                                     .default_value = 5LL,
                                     .help = "interval in seconds to print outstanding allocations"});
  parser.add_argument({"count"}, {.nargs = args::Nargs::Optional, .type = args::as_int(),
                                  .default_value = 300LL,
                                  .help = "number of times to print the report before exiting"});
  parser.add_argument({"-O", "--obj"}, {.default_value = std::string("c"),
                                        .help = "attach to allocator functions in the specified object"});
}

void CommandLine::take(const args::Namespace& parsed) {
  args = parsed;
  debug = parsed.get<bool>("debug");
  profile = parsed.get<bool>("profile");
  // Clears the command of an earlier take, since the assignment below happens only when words were
  // given.
  command.reset();
  if (const auto* words = std::get_if<std::vector<std::string>>(&parsed.at("command"))) {
    command = CommandText(*words);
  }
  pid = parsed.get<long long>("pid");
  interval = parsed.get<long long>("interval");
  count = parsed.get<long long>("count");
  obj = parsed.get<std::string>("obj");
}

// Arguments must all be registered before the parse, and the take calls need its result, hence the
// two loops over tools. The pointers are used without a null test and stay the caller's.
void process_command_line(const std::string& name, const std::string& description,
                          const std::vector<std::string>& words, CommandLine& common,
                          const std::vector<ToolOptions*>& tools) {
  args::ArgumentParser parser({.prog = name, .description = description});
  CommandLine::add_arguments(parser);
  for (const ToolOptions* tool : tools) tool->add_arguments(parser);
  const args::Namespace parsed = parser.parse_args(words);
  common.take(parsed);
  for (ToolOptions* tool : tools) tool->take(parsed);
}

std::string CommandText(const std::vector<std::string>& words) {
  std::string text;
  for (const auto& word : words) {
    if (!text.empty()) text += ' ';
    text += word;
  }
  return StripAll(StripAll(text, '"'), '\'');
}

// Walks the text once, with quote as the state. Quotes join to the text around them, so a"b c"d is
// the single word ab cd, and a 'b c' "" gives three words, the last one empty. Nothing is
// expanded: $ and ` stay as characters.
std::vector<std::string> SplitShellWords(const std::string& text) {
  std::vector<std::string> words;
  std::string word;
  bool inWord = false;
  enum class Quote { kNone, kSingle, kDouble } quote = Quote::kNone;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    // Here a backslash is an ordinary character; only the next single quote ends the state.
    if (quote == Quote::kSingle) {
      if (c == '\'') {
        quote = Quote::kNone;
      } else {
        word += c;
      }
      continue;
    }
    // A backslash is dropped only before ", \, $ or `, and together with a following newline.
    // Before another character it stays: "a\t" keeps both the backslash and the t.
    if (quote == Quote::kDouble) {
      if (c == '"') {
        quote = Quote::kNone;
      } else if (c == '\\' && i + 1 < text.size() &&
                 (text[i + 1] == '"' || text[i + 1] == '\\' || text[i + 1] == '$' || text[i + 1] == '`')) {
        word += text[++i];
      } else if (c == '\\' && i + 1 < text.size() && text[i + 1] == '\n') {
        ++i;
      } else {
        word += c;
      }
      continue;
    }
    if (c == ' ' || c == '\t' || c == '\n' || c == '\r') {
      if (inWord) words.push_back(std::move(word));
      // The word may have been moved from, which leaves its content unspecified, so it is cleared
      // before reuse.
      word.clear();
      inWord = false;
      continue;
    }
    // Set before the quotes are looked at, so that '' or "" counts as a word although it adds no
    // character.
    inWord = true;
    if (c == '\'') {
      quote = Quote::kSingle;
    } else if (c == '"') {
      quote = Quote::kDouble;
    } else if (c == '\\') {
      if (i + 1 >= text.size()) throw std::runtime_error("No escaped character");
      // A backslash before a newline continues the line: both characters vanish.
      if (text[i + 1] != '\n') word += text[i + 1];
      ++i;
    } else {
      word += c;
    }
  }
  if (quote != Quote::kNone) throw std::runtime_error("No closing quotation");
  if (inWord) words.push_back(std::move(word));
  return words;
}

std::vector<std::string> OptionDebugLines(const args::Namespace& parsed) {
  std::vector<std::string> lines;
  for (const auto& [key, value] : parsed.items()) {
    std::string text;
    if (std::holds_alternative<std::monostate>(value)) {
      text = "None";
    } else if (const bool* flag = std::get_if<bool>(&value)) {
      text = *flag ? "True" : "False";
    } else {
      text = args::to_text(value);
    }
    lines.push_back(key + ": " + text);
  }
  return lines;
}

}  // namespace zelvo_utils

namespace leakwatch {

void CommandLine::add_arguments(args::ArgumentParser& parser) const {
  parser.add_argument({"-a", "--show-allocs"},
                      {.action = args::Action::StoreTrue,
                       .help = "show allocation addresses and sizes as well as call stacks"});
  parser.add_argument({"-T", "--top"}, {.type = args::as_int(), .default_value = 10LL,
                                        .help = "display only this many top allocating stacks (by size)"});
  // The two size bounds have no default, so take can store them as absent and the program gets no
  // test for them.
  parser.add_argument({"-z", "--min-size"},
                      {.type = args::as_int(), .help = "capture only allocations larger than this size"});
  parser.add_argument({"-Z", "--max-size"},
                      {.type = args::as_int(), .help = "capture only allocations smaller than this size"});
  parser.add_argument({"-o", "--older"}, {.type = args::as_int(), .default_value = 500LL,
                                          .help = "prune allocations younger than this age in milliseconds"});
  parser.add_argument({"--wa-missing-free"},
                      {.action = args::Action::StoreTrue,
                       .help = "Workaround to alleviate misjudgments when free is missing"});
  parser.add_argument({"-s", "--sample-rate"},
                      {.type = args::as_int(), .default_value = 1LL,
                       .help = "sample every N-th allocation to decrease the overhead"});
}

void CommandLine::take(const args::Namespace& parsed) {
  args = parsed;
  top = parsed.get<long long>("top");
  min_size = zelvo_utils::OptionalIntOf(parsed, "min_size");
  max_size = zelvo_utils::OptionalIntOf(parsed, "max_size");
  older = parsed.get<long long>("older");
  wa_missing_free = parsed.get<bool>("wa_missing_free");
  sample_rate = parsed.get<long long>("sample_rate");
}

// Returns the message of the first rule broken, or nullopt when the values pass. Equal bounds are
// allowed, and so is a top of 0. The order of the bounds is tested before their sign, so -z 5 with
// -Z -1 reports the order.
std::optional<std::string> CheckOptions(const zelvo_utils::CommandLine& common, const CommandLine& tool) {
  if (tool.top < 0) return "top (-T) can't be less than 0";
  if (tool.min_size && tool.max_size && *tool.min_size > *tool.max_size) {
    return "min_size (-z) can't be greater than max_size (-Z)";
  }
  // Values the eBPF text and the wait cannot take: a negative size window would never
  // match, a sample rate below 1 divides by zero, a negative interval cannot be waited.
  if (common.interval < 0) return "interval can't be less than 0";
  if (tool.min_size && *tool.min_size < 0) return "min_size (-z) can't be less than 0";
  if (tool.max_size && *tool.max_size < 0) return "max_size (-Z) can't be less than 0";
  if (tool.sample_rate < 1) return "sample_rate (-s) can't be less than 1";
  return std::nullopt;
}

// A command wins over a pid, and an empty command text counts as none. Without a command, -1
// selects the kernel and another pid that process.
TraceMode ChooseTraceMode(const zelvo_utils::CommandLine& common) {
  if (common.command && !common.command->empty()) return TraceMode::kApp;
  return common.pid == -1 ? TraceMode::kKernel : TraceMode::kPid;
}

}  // namespace leakwatch
