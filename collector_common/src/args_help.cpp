// The help layout of the argument parser: usage lines, wrapped descriptions and the
// argument entries, in the layout the programs' help texts have.
#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <sstream>

#include "args_text.h"
#include "collector_common/args.h"

namespace travek::args {

namespace {

using detail::join;

// The usage parts of a text: "(...)" or "[...]" groups that end at a blank, or else a run
// of non-blanks.
std::vector<std::string> usage_parts(const std::string& text) {
  // A group ends at a run of its closing character that is followed by a blank or the end of the
  // text, so nested brackets stay whole: "[--x [A ...]]" is one part, because the first ']' begins
  // the run "]]" that ends the text. Parts are never split later, so this decides where a usage
  // line may break.
  std::vector<std::string> parts;
  auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; };
  size_t i = 0;
  while (i < text.size()) {
    if (blank(text[i])) {
      ++i;
      continue;
    }
    size_t end = std::string::npos;
    if (text[i] == '(' || text[i] == '[') {
      const char close = text[i] == '(' ? ')' : ']';
      for (size_t j = i + 1; j < text.size() && end == std::string::npos; ++j) {
        if (text[j] != close) continue;
        size_t k = j;
        while (k < text.size() && text[k] == close) ++k;
        if (k == text.size() || blank(text[k])) end = k;
      }
    }
    // Reached for plain words and for a bracket with no fitting close, such as "[a]b", where a
    // non-blank follows the ']'. Either way at least one character is consumed, so the outer loop
    // advances.
    if (end == std::string::npos) {
      end = i;
      while (end < text.size() && !blank(text[end])) ++end;
    }
    parts.push_back(text.substr(i, end - i));
    i = end;
  }
  return parts;
}

// Negative counts give an empty string; cast unclamped to size_t they would ask for a huge one.
std::string spaces(int n) { return std::string(static_cast<size_t>(std::max(n, 0)), ' '); }

std::string collapse_whitespace(const std::string& text) {
  std::string out;
  bool in_space = false;
  for (char c : text) {
    if (c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f') {
      in_space = true;
      continue;
    }
    // The blank is written only when another character follows, which drops trailing whitespace,
    // and only after earlier output, which drops leading whitespace.
    if (in_space && !out.empty()) out += ' ';
    in_space = false;
    out += c;
  }
  return out;
}

// Greedy word wrap; words longer than the width are cut.
std::vector<std::string> wrap(const std::string& text, size_t width, size_t first_indent = 0) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  std::string word;
  std::string line;
  // Keeps width - first_indent at one or more: the unsigned subtraction cannot wrap around, and
  // each cut of a long word removes at least one character. The returned lines carry no indent;
  // first_indent only reserves room for what the caller adds.
  width = std::max<size_t>(width, first_indent + 1);
  while (in >> word) {
    while (word.size() > width - first_indent && line.empty()) {
      lines.push_back(word.substr(0, width - first_indent));
      word = word.substr(width - first_indent);
    }
    if (word.empty()) continue;
    // The 1 is the joining blank. With width 10 and no indent, "alpha" and "beta" take 5 + 1 + 4 =
    // 10 and share a line; one more character would start a new one.
    if (!line.empty() && first_indent + line.size() + 1 + word.size() > width) {
      lines.push_back(line);
      line.clear();
    }
    line += line.empty() ? word : " " + word;
  }
  if (!line.empty()) lines.push_back(line);
  return lines;
}

}  // namespace

// ---------------------------------------------------------------------------------------
// Help layout

HelpFormatter::HelpFormatter(int width) : width_(width) {}

// COLUMNS wins if it parses to a positive number; atoi gives 0 for other text, which falls through
// to the terminal size and then to 80. Two columns are held back, so the last fallback yields 78.
// A tiny COLUMNS can make the result zero or negative, which is why the layout methods clamp their
// widths.
int HelpFormatter::default_width() {
  int columns = 0;
  if (const char* env = std::getenv("COLUMNS")) columns = std::atoi(env);
  if (columns <= 0) {
    winsize ws{};
    if (ioctl(STDOUT_FILENO, TIOCGWINSZ, &ws) == 0) columns = ws.ws_col;
  }
  if (columns <= 0) columns = 80;
  return columns - 2;
}

// An explicit metavar comes first, then the choices as "{a,b}", then dest, in upper case for
// options only. Subparsers take the brace form even with no choices to show.
std::string HelpFormatter::metavar_of(const Argument& arg) {
  if (!arg.metavar.empty()) return arg.metavar;
  std::vector<std::string> shown = arg.shown_choices();
  if (!shown.empty() || arg.subparsers) return "{" + join(shown, ",") + "}";
  if (arg.positional()) return arg.dest;
  std::string upper = arg.dest;
  // The unsigned char parameter matters: toupper is undefined for negative values other than EOF,
  // which a plain char may hold.
  std::transform(upper.begin(), upper.end(), upper.begin(), [](unsigned char c) { return std::toupper(c); });
  return upper;
}

// For a metavar N, OneOrMore gives "N [N ...]" and ZeroOrMore "[N ...]". Remainder drops the
// metavar, and Zero gives an empty string, so callers test for Zero before adding a blank.
std::string HelpFormatter::format_args(const Argument& arg) {
  std::string m = metavar_of(arg);
  switch (arg.nargs) {
    case Nargs::One: return m;
    case Nargs::Optional: return "[" + m + "]";
    case Nargs::ZeroOrMore: return "[" + m + " ...]";
    case Nargs::OneOrMore: return m + " [" + m + " ...]";
    case Nargs::Remainder: return "...";
    case Nargs::Parser: return m + " ...";
    case Nargs::Zero: return "";
  }
  return m;
}

// Builds the usage on one line first and breaks it into parts only if it is too long. Options and
// positionals are collected apart, so options come first whatever their order in actions.
std::string HelpFormatter::format_usage(const std::string& prog, const std::vector<const Argument*>& actions) const {
  const std::string prefix = "usage: ";
  std::vector<std::string> opt_usage;
  std::vector<std::string> pos_usage;
  for (const Argument* a : actions) {
    if (a->hidden) continue;
    if (a->positional()) {
      pos_usage.push_back(format_args(*a));
    } else {
      // Usage shows only the first option string, so an option must have at least one.
      std::string part = a->option_strings.front();
      if (a->nargs != Nargs::Zero) part += " " + format_args(*a);
      if (!a->required) part = "[" + part + "]";
      opt_usage.push_back(part);
    }
  }
  std::string action_usage = join(opt_usage, " ");
  std::string pos_text = join(pos_usage, " ");
  if (!pos_text.empty()) action_usage += (action_usage.empty() ? "" : " ") + pos_text;
  std::string usage = prog + (action_usage.empty() ? "" : " " + action_usage);
  const int text_width = std::max(width_, 11);
  if (static_cast<int>(prefix.size() + usage.size()) > text_width) {
    std::vector<std::string> opt_parts = usage_parts(join(opt_usage, " "));
    std::vector<std::string> pos_parts = usage_parts(pos_text);
    auto get_lines = [&](const std::vector<std::string>& parts, const std::string& indent, const std::string* pfx) {
      std::vector<std::string> lines;
      std::vector<std::string> line;
      // Starts one short because each part is counted with a leading blank. With the 7-character
      // prefix, it starts at 6, and a 4-character prog brings it to 11, the true length of "usage:
      // " plus prog.
      int line_len = pfx ? static_cast<int>(pfx->size()) - 1 : static_cast<int>(indent.size()) - 1;
      for (const auto& part : parts) {
        // The check for a non-empty line lets a part wider than the limit stand alone instead of
        // pushing out an empty line.
        if (line_len + 1 + static_cast<int>(part.size()) > text_width && !line.empty()) {
          lines.push_back(indent + join(line, " "));
          line.clear();
          line_len = static_cast<int>(indent.size()) - 1;
        }
        line.push_back(part);
        line_len += static_cast<int>(part.size()) + 1;
      }
      if (!line.empty()) lines.push_back(indent + join(line, " "));
      // The prefix is put in front at the very end, so the first line must lose its indent here.
      if (pfx && !lines.empty()) lines[0] = lines[0].substr(indent.size());
      return lines;
    };
    std::vector<std::string> lines;
    // At a width of 78 the limit is 58.5, so a prog of up to 51 characters keeps its arguments
    // beside it, with later lines aligned under the first argument. A longer prog gets its own
    // line.
    if (prefix.size() + prog.size() <= 0.75 * text_width) {
      std::string indent = spaces(static_cast<int>(prefix.size() + prog.size() + 1));
      if (!opt_parts.empty()) {
        std::vector<std::string> first = {prog};
        first.insert(first.end(), opt_parts.begin(), opt_parts.end());
        lines = get_lines(first, indent, &prefix);
        // Positionals are wrapped separately, so they start on a fresh line below the options.
        auto more = get_lines(pos_parts, indent, nullptr);
        lines.insert(lines.end(), more.begin(), more.end());
      } else if (!pos_parts.empty()) {
        std::vector<std::string> first = {prog};
        first.insert(first.end(), pos_parts.begin(), pos_parts.end());
        lines = get_lines(first, indent, &prefix);
      } else {
        lines = {prog};
      }
    } else {
      std::string indent = spaces(static_cast<int>(prefix.size()));
      std::vector<std::string> parts = opt_parts;
      parts.insert(parts.end(), pos_parts.begin(), pos_parts.end());
      lines = get_lines(parts, indent, nullptr);
      // Options and positionals share a line only if everything fits on one; otherwise they are
      // wrapped again as two groups.
      if (lines.size() > 1) {
        lines = get_lines(opt_parts, indent, nullptr);
        auto more = get_lines(pos_parts, indent, nullptr);
        lines.insert(lines.end(), more.begin(), more.end());
      }
      lines.insert(lines.begin(), prog);
    }
    usage = join(lines, "\n");
  }
  return prefix + usage + "\n";
}

// The arguments are repeated after each spelling, as in "-o FILE, --output FILE", while a flag
// gives just "-v, --verbose". format_entries measures this same text to place the help column.
std::string HelpFormatter::invocation(const Argument& arg) const {
  if (arg.positional()) return metavar_of(arg);
  if (arg.nargs == Nargs::Zero) return join(arg.option_strings, ", ");
  std::string args = format_args(arg);
  std::vector<std::string> parts;
  for (const auto& o : arg.option_strings) parts.push_back(o + " " + args);
  return join(parts, ", ");
}

std::vector<std::string> HelpFormatter::split_lines(const std::string& text, int width) const {
  return wrap(collapse_whitespace(text), static_cast<size_t>(std::max(width, 1)));
}

// The indent counts towards width, so the finished lines include it within the limit.
std::string HelpFormatter::fill_text(const std::string& text, int width, const std::string& indent) const {
  std::vector<std::string> lines = wrap(collapse_whitespace(text), static_cast<size_t>(std::max(width, 1)), indent.size());
  for (auto& l : lines) l = indent + l;
  return join(lines, "\n");
}

std::string HelpFormatter::format_text(const std::string& text) const {
  if (text.empty()) return "";
  return fill_text(text, std::max(width_, 11), "") + "\n\n";
}

// A header that fits is padded so help starts on its line; a longer one pushes help to the next.
// With help_position 24, action_width is 20, and 2 + 20 + 2 reaches column 24 exactly.
std::string HelpFormatter::format_action(const Argument& arg, int help_position) const {
  const int indent = 2;
  const int help_width = std::max(width_ - help_position, 11);
  const int action_width = help_position - indent - 2;
  const std::string header = invocation(arg);
  const std::string help = help_text(arg);
  std::string out;
  // Stays 0 when the padded header already reaches the help column, and becomes help_position when
  // help begins a line of its own.
  int indent_first = 0;
  if (help.empty()) {
    out = spaces(indent) + header + "\n";
  } else if (static_cast<int>(header.size()) <= action_width) {
    out = spaces(indent) + header + spaces(action_width - static_cast<int>(header.size())) + "  ";
  } else {
    out = spaces(indent) + header + "\n";
    indent_first = help_position;
  }
  bool blank = help.find_first_not_of(" \t\n\r\v\f") == std::string::npos;
  std::vector<std::string> lines = blank ? std::vector<std::string>{} : split_lines(help, help_width);
  if (!lines.empty()) {
    out += spaces(indent_first) + lines[0] + "\n";
    for (size_t i = 1; i < lines.size(); ++i) out += spaces(help_position) + lines[i] + "\n";
  } else if (out.back() != '\n') {
    // Help made only of whitespace yields no lines, so a padded header still needs its line end.
    // out is never empty here, as each branch above writes the indent.
    out += "\n";
  }
  return out;
}

// The column is measured over all, not just section, so separately formatted sections line up.
std::string HelpFormatter::format_entries(const std::vector<const Argument*>& section,
                                          const std::vector<const Argument*>& all) const {
  int max_len = 0;
  for (const Argument* a : all) {
    if (!a->hidden) max_len = std::max(max_len, static_cast<int>(invocation(*a).size()) + 2);
  }
  const int max_help_position = std::min(24, std::max(width_ - 20, 4));
  // max_len already includes the indent of 2, and the further 2 is the gap: a longest invocation
  // of 10 puts help at column 14. The cap is 24 at width 78, but 10 at width 30, and never below
  // 4.
  const int help_position = std::min(max_len + 2, max_help_position);
  std::string out;
  for (const Argument* a : section) {
    if (!a->hidden) out += format_action(*a, help_position);
  }
  return out;
}

std::string ArgumentParser::format_usage() const {
  std::vector<const Argument*> ordered = visible_optionals();
  auto pos = visible_positionals();
  ordered.insert(ordered.end(), pos.begin(), pos.end());
  return make_formatter()->format_usage(prog(), ordered);
}

std::string ArgumentParser::format_help() const {
  auto fmt = make_formatter();
  std::vector<const Argument*> opts = visible_optionals();
  std::vector<const Argument*> pos = visible_positionals();
  std::vector<const Argument*> all = pos;
  all.insert(all.end(), opts.begin(), opts.end());
  std::vector<const Argument*> ordered = opts;
  ordered.insert(ordered.end(), pos.begin(), pos.end());
  // The pieces bring more newlines than needed. Without a description, usage ends in two and the
  // next heading adds a third; the loop below cuts such runs to two, leaving one empty line.
  std::string help = fmt->format_usage(prog(), ordered) + "\n";
  help += fmt->format_text(config_.description);
  if (!pos.empty()) help += "\npositional arguments:\n" + fmt->format_entries(pos, all) + "\n";
  if (!opts.empty()) help += "\noptions:\n" + fmt->format_entries(opts, all) + "\n";
  // Runs of empty lines shrink to one.
  for (size_t at = help.find("\n\n\n"); at != std::string::npos; at = help.find("\n\n\n", at)) help.erase(at, 1);
  // Outer newlines are trimmed, so the result ends in exactly one whichever sections were present.
  size_t b = help.find_first_not_of('\n');
  size_t e = help.find_last_not_of('\n');
  help = b == std::string::npos ? std::string() : help.substr(b, e - b + 1);
  return help + "\n";
}

}  // namespace travek::args
