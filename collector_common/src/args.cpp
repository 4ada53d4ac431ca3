/*
 * Turns a program's argument words into named values, or into a ParserExit that carries the text
 * and exit code for help and argument errors. Arguments and subcommands are declared first; a
 * parse then labels each word with a letter, matches the letters against the shapes the arguments
 * allow, and stores what matched in a Namespace through take_action. A subcommand's words go to
 * its own parser, whose values and leftover words are merged back. Errors inside a parse travel as
 * ArgumentError up to parse_known_args, which turns them into the exit; misuse while declaring
 * throws std::logic_error.
 */
#include "collector_common/args.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <climits>
#include <cstdint>
#include <functional>
#include <set>
#include <sstream>

#include "args_text.h"
#include "common/posix.h"

namespace travek::args {

namespace detail {

std::string join(const std::vector<std::string>& parts, const std::string& sep) {
  std::string out;
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i) out += sep;
    out += parts[i];
  }
  return out;
}

}  // namespace detail

namespace {

using detail::join;

// An error of one argument (or of the parse as a whole when `name` is empty); the parser
// running the parse turns it into its error exit.
struct ArgumentError {
  // Complete once constructed: "argument -d/--duration: expected one argument" for an argument
  // with a name, otherwise the bare message.
  std::string text;
  ArgumentError(const Argument* arg, const std::string& message)
      : text(arg && !arg->display_name().empty() ? "argument " + arg->display_name() + ": " + message : message) {}
};

// False for an empty text, which is how as_int refuses a blank word or a lone sign.
bool all_digits(std::string_view s) { return !s.empty() && s.find_first_not_of("0123456789") == std::string_view::npos; }

// "-5" or "-.5" / "-0.5": a word that reads as a negative number.
bool is_negative_number(std::string_view s) {
  if (s.size() < 2 || s[0] != '-') return false;
  std::string_view body = s.substr(1);
  size_t dot = body.find('.');
  if (dot == std::string_view::npos) return all_digits(body);
  std::string_view whole = body.substr(0, dot);
  // Digits must follow the point: "-.5" passes with an empty whole part, "-5." does not.
  return (whole.empty() || all_digits(whole)) && all_digits(body.substr(dot + 1));
}

// What an argument's words may look like, over the word kinds "A" (value), "O" (option)
// and "-" (the "--" that ends the options): a sequence of elements, each a set of kinds
// with a repeat range. Options never take "--" among their values.
struct Element {
  std::string_view kinds;
  size_t min;
  size_t max;  // SIZE_MAX: unbounded
};
using Shape = std::vector<Element>;

// The "-" elements let a positional take in a "--" next to its values, so the marker does not
// become a leftover word; get_values drops it later.
Shape nargs_shape(const Argument& arg) {
  constexpr size_t many = SIZE_MAX;
  Shape shape;
  switch (arg.nargs) {
    case Nargs::One: shape = {{"-", 0, many}, {"A", 1, 1}, {"-", 0, many}}; break;
    case Nargs::Optional: shape = {{"-", 0, many}, {"A", 0, 1}, {"-", 0, many}}; break;
    case Nargs::ZeroOrMore: shape = {{"-", 0, many}, {"A-", 0, many}}; break;
    case Nargs::OneOrMore: shape = {{"-", 0, many}, {"A", 1, 1}, {"A-", 0, many}}; break;
    case Nargs::Remainder: shape = {{"-AO", 0, many}}; break;
    case Nargs::Parser: shape = {{"-", 0, many}, {"A", 1, 1}, {"-AO", 0, many}}; break;
    case Nargs::Zero: shape = {{"-", 0, many}, {"-", 0, many}}; break;
  }
  // Without the "-" kinds, a Nargs::One option facing "-A" finds no value. Nargs::Zero keeps no
  // element at all, which matches and takes zero words.
  if (!arg.positional()) {
    Shape kept;
    for (Element e : shape) {
      if (e.kinds == "-") continue;
      if (e.kinds == "A-") e.kinds = "A";
      if (e.kinds == "-AO") e.kinds = "AO";
      kept.push_back(e);
    }
    shape = kept;
  }
  return shape;
}

// Matches the shapes one after another against the start of `kinds`, each element taking
// as many words as it can first (backing off when the rest cannot match), and gives the
// number of words each shape took; none when they cannot all match.
std::optional<std::vector<size_t>> match_shapes(const std::vector<Shape>& shapes, std::string_view kinds) {
  // One flat list over all shapes lets a later argument make an earlier one give words back, which
  // matching each shape separately could not do.
  std::vector<std::pair<size_t, size_t>> flat;  // (shape index, element index)
  for (size_t s = 0; s < shapes.size(); ++s) {
    for (size_t e = 0; e < shapes[s].size(); ++e) flat.emplace_back(s, e);
  }
  std::vector<size_t> taken(flat.size(), 0);
  std::function<bool(size_t, size_t)> go = [&](size_t k, size_t pos) -> bool {
    if (k == flat.size()) return true;
    const Element& el = shapes[flat[k].first][flat[k].second];
    size_t run = 0;
    while (pos + run < kinds.size() && run < el.max && el.kinds.find(kinds[pos + run]) != std::string_view::npos) ++run;
    // Tries the longest run first, then shorter ones down to min; a run below min fails here. For
    // a OneOrMore and then a One positional over "AAA", the first takes 3, leaves nothing for the
    // second, backs off, and the counts end as 2 and 1.
    for (size_t n = run + 1; n-- > el.min;) {
      taken[k] = n;
      if (go(k + 1, pos + n)) return true;
      if (n == 0) break;
    }
    return false;
  };
  if (!go(0, 0)) return std::nullopt;
  std::vector<size_t> counts(shapes.size(), 0);
  for (size_t k = 0; k < flat.size(); ++k) counts[flat[k].first] += taken[k];
  return counts;
}

std::string repr_value(const Value& v) {
  if (const auto* s = std::get_if<std::string>(&v)) return quote(*s);
  return to_text(v);
}

}  // namespace

int ParserExit::emit() const {
  // A closed stream loses its text; the exit code stands.
  WriteAll(STDOUT_FILENO, out_);
  WriteAll(STDERR_FILENO, err_);
  return code_;
}

// The name error texts use: the spellings joined as "-h/--help", else the metavar, else the dest.
// The choices in braces are the last resort for a positional with neither.
std::string Argument::display_name() const {
  if (!option_strings.empty()) return join(option_strings, "/");
  if (!metavar.empty()) return metavar;
  if (!dest.empty()) return dest;
  return "{" + join(shown_choices(), ",") + "}";
}

// Hidden subcommands are left out here, although check_value accepts them.
std::vector<std::string> Argument::shown_choices() const {
  if (subparsers) return subparsers->names(false);
  return choices;
}

bool Namespace::contains(const std::string& key) const {
  return std::any_of(items_.begin(), items_.end(), [&](const auto& kv) { return kv.first == key; });
}

// parse_into stores the defaults before any action runs, so a declared dest is found even when the
// user did not give it.
const Value& Namespace::at(const std::string& key) const {
  for (const auto& kv : items_) {
    if (kv.first == key) return kv.second;
  }
  throw std::out_of_range("no parsed value named '" + key + "'");
}

// Replaces in place, so a key occurs once and keeps its first position; a given value overrides
// its default this way.
void Namespace::set(const std::string& key, Value value) {
  for (auto& kv : items_) {
    if (kv.first == key) {
      kv.second = std::move(value);
      return;
    }
  }
  items_.emplace_back(key, std::move(value));
}

// check_value compares this form with the choices, so changing a spelling such as "None" or "True"
// changes which values pass, not just what is printed.
std::string to_text(const Value& value) {
  struct V {
    std::string operator()(std::monostate) const { return "None"; }
    std::string operator()(bool b) const { return b ? "True" : "False"; }
    std::string operator()(long long n) const { return std::to_string(n); }
    std::string operator()(const std::string& s) const { return s; }
    std::string operator()(const std::vector<std::string>& l) const { return join(l, " "); }
  };
  return std::visit(V{}, value);
}

std::string quote(const std::string& word) {
  // Single quotes unless the word has a single quote and no double one: it's is shown as "it's". A
  // word with both stays in single quotes and gets a backslash before its own.
  char q = (word.find('\'') != std::string::npos && word.find('"') == std::string::npos) ? '"' : '\'';
  std::string out(1, q);
  for (char c : word) {
    if (c == '\\' || c == q) out += '\\';
    if (c == '\n') {
      out += "\\n";
      continue;
    }
    if (c == '\t') {
      out += "\\t";
      continue;
    }
    out += c;
  }
  out += q;
  return out;
}

std::vector<std::string> words(int argc, char** argv) {
  std::vector<std::string> out;
  for (int i = 1; i < argc; ++i) out.emplace_back(argv[i]);
  return out;
}

Checker as_int() {
  // The digits are checked by hand because strtoll would read "12abc" as 12. Blanks around the
  // number and one sign are allowed, so " +7 " gives 7, while "+-7" and an empty word are refused.
  return [](const std::string& text) -> Value {
    const size_t b = text.find_first_not_of(" \t\n\r\f\v");
    const size_t e = text.find_last_not_of(" \t\n\r\f\v");
    std::string_view body = b == std::string::npos ? std::string_view() : std::string_view(text).substr(b, e - b + 1);
    if (!body.empty() && (body[0] == '+' || body[0] == '-')) body.remove_prefix(1);
    if (!all_digits(body)) throw ArgumentTypeError("invalid int value: " + quote(text));
    // strtoll sets errno on overflow but does not clear it, so a stale ERANGE would reject a good
    // number.
    errno = 0;
    long long v = std::strtoll(text.c_str(), nullptr, 10);
    if (errno == ERANGE) throw ArgumentTypeError("invalid int value: " + quote(text));
    return v;
  };
}

// ---------------------------------------------------------------------------------------
// Parser

struct ArgumentParser::OptionMatch {
  Argument* arg = nullptr;  // none: an unknown option word
  std::string option;
  // Empty text differs from none: "--name=" gives an empty value, while "--name" gives none and
  // sends the parser to the following words.
  std::optional<std::string> explicit_arg;
};

struct ArgumentParser::State {
  Namespace& ns;
  std::vector<std::string>& extras;
  // Kept apart from extras so that a subcommand's leftovers are listed after this parser's own.
  std::vector<std::string> sub_extras;
  // Arguments whose action has run; the others are checked at the end for being required or for a
  // text default to convert.
  std::set<const Argument*> seen;
};

ArgumentParser::ArgumentParser(ParserConfig config) : config_(std::move(config)) {
  if (config_.add_help) {
    add_argument({"-h", "--help"}, {.action = Action::Help, .help = "show this help message and exit"});
  }
}

ArgumentParser::~ArgumentParser() = default;

// Checks a declaration, fills in what was left open and registers its spellings. The refusals all
// throw before the argument is stored, so a failed call leaves the parser as it was. The parser
// owns the returned object, and option_index_ points at it.
Argument& ArgumentParser::add_argument(const std::vector<std::string>& names, ArgSpec options) {
  if (names.empty() || names.front().empty()) throw std::logic_error("an argument needs a name");
  auto arg = std::make_unique<Argument>();
  const bool optional = names.front()[0] == '-';
  if (optional) {
    for (const auto& n : names) {
      if (n.size() < 2 || n[0] != '-') throw std::logic_error("invalid option string " + quote(n));
      for (const auto& [known, _] : option_index_) {
        if (known == n) throw std::logic_error("conflicting option string: " + n);
      }
    }
    arg->option_strings = names;
    // The first "--" name gives the key, else the first name: "-l" with "--log-level" becomes
    // "log_level", "-d" alone becomes "d".
    if (options.dest.empty()) {
      std::string pick = names.front();
      for (const auto& n : names) {
        if (n.size() > 2 && n[1] == '-') {
          pick = n;
          break;
        }
      }
      pick = pick.substr(pick.find_first_not_of('-'));
      std::replace(pick.begin(), pick.end(), '-', '_');
      options.dest = pick;
    }
  } else {
    if (names.size() != 1) throw std::logic_error("a positional takes exactly one name");
    if (options.dest.empty()) options.dest = names.front();
  }
  arg->dest = options.dest;
  arg->action = options.action;
  arg->type = std::move(options.type);
  arg->choices = std::move(options.choices);
  arg->const_value = std::move(options.const_value);
  arg->metavar = std::move(options.metavar);
  arg->help = std::move(options.help);
  arg->hidden = options.hidden;
  arg->has_default = true;
  switch (options.action) {
    case Action::Store:
      arg->nargs = options.nargs.value_or(Nargs::One);
      if (arg->nargs == Nargs::Zero) throw std::logic_error("a stored argument takes values");
      // Without a default the empty value is stored, so the key still exists after a parse.
      arg->default_value = options.default_value.value_or(std::monostate{});
      break;
    case Action::StoreTrue: arg->nargs = Nargs::Zero; arg->default_value = options.default_value.value_or(false); break;
    case Action::StoreFalse: arg->nargs = Nargs::Zero; arg->default_value = options.default_value.value_or(true); break;
    case Action::StoreConst:
    case Action::Count:
      arg->nargs = Nargs::Zero;
      arg->default_value = options.default_value.value_or(std::monostate{});
      break;
    // With neither default nor dest, a help option leaves no key in the Namespace.
    case Action::Help:
      arg->nargs = Nargs::Zero;
      arg->has_default = false;
      arg->dest.clear();
      break;
  }
  if (!optional && arg->nargs == Nargs::Zero) throw std::logic_error("a positional takes values");
  if (optional) {
    arg->required = options.required.value_or(false);
  } else {
    arg->required = !(arg->nargs == Nargs::Optional || arg->nargs == Nargs::ZeroOrMore);
    // Such a positional can match zero words, which marks it as seen, so it is reported missing
    // only when an earlier positional stops the match before it.
    if (arg->nargs == Nargs::ZeroOrMore && !options.default_value) arg->required = true;
  }
  Argument* raw = arg.get();
  arguments_.push_back(std::move(arg));
  for (const auto& n : raw->option_strings) {
    option_index_.emplace_back(n, raw);
    // Once an option such as "-1" exists, "-5" is read as an option word; until then
    // parse_optional lets it through as a value.
    if (is_negative_number(n)) has_negative_number_optionals_ = true;
  }
  return *raw;
}

// Registers the subcommand as a positional of Nargs::Parser: one name, then everything after it,
// options included. The subparsers link set on the Argument is what take_action and check_value
// test to recognise it.
Subparsers& ArgumentParser::add_subparsers(const std::string& dest, bool required) {
  if (subparsers_) throw std::logic_error("cannot have multiple subparser arguments");
  auto arg = std::make_unique<Argument>();
  arg->dest = dest;
  arg->nargs = Nargs::Parser;
  arg->has_default = true;
  arg->required = required;
  Argument* raw = arg.get();
  arguments_.push_back(std::move(arg));
  subparsers_.reset(new Subparsers(*this, *raw));
  raw->subparsers = subparsers_.get();
  return *subparsers_;
}

// The child takes over the parent's settings but gets its own program name, such as "travek doctor
// memalloc", and no description. make_subparser is virtual, so a derived parser decides the class
// of its children.
ArgumentParser& Subparsers::add_parser(const std::string& name, bool hidden) {
  if (find(name)) throw std::logic_error("conflicting subparser: " + name);
  ParserConfig cfg = parent_.config();
  cfg.prog = parent_.prog() + " " + name;
  cfg.description.clear();
  entries_.push_back({name, hidden, parent_.make_subparser(std::move(cfg))});
  return *entries_.back().parser;
}

ArgumentParser* Subparsers::find(const std::string& name) const {
  for (const auto& e : entries_) {
    if (e.name == name) return e.parser.get();
  }
  return nullptr;
}

std::vector<std::string> Subparsers::names(bool include_hidden) const {
  std::vector<std::string> out;
  for (const auto& e : entries_) {
    if (include_hidden || !e.hidden) out.push_back(e.name);
  }
  return out;
}

std::vector<const Argument*> ArgumentParser::arguments() const {
  std::vector<const Argument*> out;
  for (const auto& a : arguments_) out.push_back(a.get());
  return out;
}

std::vector<const Argument*> ArgumentParser::visible_optionals() const {
  std::vector<const Argument*> out;
  for (const auto& a : arguments_) {
    if (!a->positional() && !a->hidden) out.push_back(a.get());
  }
  return out;
}

std::vector<const Argument*> ArgumentParser::visible_positionals() const {
  std::vector<const Argument*> out;
  for (const auto& a : arguments_) {
    if (a->positional() && !a->hidden) out.push_back(a.get());
  }
  return out;
}

std::unique_ptr<HelpFormatter> ArgumentParser::make_formatter() const {
  return std::make_unique<HelpFormatter>(HelpFormatter::default_width());
}

std::unique_ptr<ArgumentParser> ArgumentParser::make_subparser(ParserConfig config) const {
  return std::make_unique<ArgumentParser>(std::move(config));
}

// Does not return: it throws exit code 2 with the usage and message as the error text.
// parse_known_args relies on this, or it would go on to return a half-filled result.
void ArgumentParser::error(const std::string& message) const {
  throw ParserExit(2, "", format_usage() + prog() + ": error: " + message + "\n");
}

// Tells an option word from a value: none means a value, a match without arg an unknown option.
// The order matters: exact spellings, then "name=value", then shortened or joined forms. The
// negative-number and blank tests come last so that declared options win over them.
std::optional<ArgumentParser::OptionMatch> ArgumentParser::parse_optional(const std::string& word) const {
  auto find = [&](const std::string& option) -> Argument* {
    for (const auto& [name, arg] : option_index_) {
      if (name == option) return arg;
    }
    return nullptr;
  };
  if (word.empty() || word[0] != '-') return std::nullopt;
  if (Argument* a = find(word)) return OptionMatch{a, word, std::nullopt};
  // A lone "-" is a value, and has no second character for the tests below.
  if (word.size() == 1) return std::nullopt;
  // Splits at the first "=", so "--filter=a=b" gives "a=b". A declared "-o" in "-o=5" gets "5"
  // here; the joined form below would give "=5".
  if (auto eq = word.find('='); eq != std::string::npos) {
    if (Argument* a = find(word.substr(0, eq))) return OptionMatch{a, word.substr(0, eq), word.substr(eq + 1)};
  }
  std::vector<OptionMatch> tuples;
  if (word[1] == '-') {
    if (config_.allow_abbrev) {
      std::string prefix = word;
      std::optional<std::string> explicit_arg;
      if (auto eq = word.find('='); eq != std::string::npos) {
        prefix = word.substr(0, eq);
        explicit_arg = word.substr(eq + 1);
      }
      // Gathers all the options the prefix fits, because two or more make the word ambiguous and
      // end in an error.
      for (const auto& [name, arg] : option_index_) {
        if (name.starts_with(prefix)) tuples.push_back({arg, name, explicit_arg});
      }
    }
  } else {
    // "-ov": the short option "-o" with the value "v"; or a prefix of a single-dash name.
    std::string short_prefix = word.substr(0, 2);
    std::string short_explicit = word.substr(2);
    for (const auto& [name, arg] : option_index_) {
      if (name == short_prefix) {
        tuples.push_back({arg, name, short_explicit});
      } else if (name.starts_with(word)) {
        tuples.push_back({arg, name, std::nullopt});
      }
    }
  }
  if (tuples.size() > 1) {
    std::vector<std::string> names;
    for (const auto& t : tuples) names.push_back(t.option);
    throw ArgumentError(nullptr, "ambiguous option: " + word + " could match " + join(names, ", "));
  }
  if (tuples.size() == 1) return tuples.front();
  // No option fits. A negative number or a word with a blank counts as a value here; the rest is
  // passed on as an unknown option.
  if (is_negative_number(word) && !has_negative_number_optionals_) return std::nullopt;
  if (word.find(' ') != std::string::npos) return std::nullopt;
  return OptionMatch{nullptr, word, std::nullopt};
}

// A checker's ArgumentTypeError gains the argument's name on the way out; other exception types
// pass through unchanged.
Value ArgumentParser::get_value(const Argument& arg, const std::string& word) const {
  if (!arg.type) return word;
  try {
    return arg.type(word);
  } catch (const ArgumentTypeError& e) {
    throw ArgumentError(&arg, e.what());
  }
}

void ArgumentParser::check_value(const Argument& arg, const Value& value) const {
  std::vector<std::string> allowed = arg.subparsers ? arg.subparsers->names(true) : arg.choices;
  if (allowed.empty() && !arg.subparsers) return;
  // Choices are text, so the converted value is compared in text form: with as_int and a choice
  // "2", the word "02" passes.
  std::string text = to_text(value);
  if (std::find(allowed.begin(), allowed.end(), text) != allowed.end()) return;
  std::vector<std::string> shown;
  for (const auto& c : arg.shown_choices()) shown.push_back(quote(c));
  throw ArgumentError(&arg, "invalid choice: " + repr_value(value) + " (choose from " + join(shown, ", ") + ")");
}

Value ArgumentParser::get_values(Argument& arg, std::vector<std::string> words) {
  // Subcommand and remainder words keep their "--", since it may be meant for whoever reads them
  // next; the other kinds drop one.
  if (arg.nargs != Nargs::Parser && arg.nargs != Nargs::Remainder) {
    if (auto it = std::find(words.begin(), words.end(), "--"); it != words.end()) words.erase(it);
    // "-x=--" leaves nothing where exactly one value belongs: a usage error, not an empty list
    // in place of the value that every reader of the option expects.
    if (words.empty() && arg.nargs == Nargs::One) throw ArgumentError(&arg, "expected one argument");
  }
  // With no word given, a positional falls back on its default and an option on const_value. If
  // that is text, it goes through the checker like a typed word.
  if (words.empty() && arg.nargs == Nargs::Optional) {
    Value v = arg.positional() ? arg.default_value : arg.const_value;
    if (const auto* s = std::get_if<std::string>(&v)) v = get_value(arg, *s);
    check_value(arg, v);
    return v;
  }
  if (words.empty() && arg.nargs == Nargs::ZeroOrMore && arg.positional()) {
    Value v = std::holds_alternative<std::monostate>(arg.default_value) ? Value(std::vector<std::string>{})
                                                                         : arg.default_value;
    check_value(arg, v);
    return v;
  }
  // A single value is stored as itself, not as a list of one; readers that fetch it by type depend
  // on this.
  if (words.size() == 1 && (arg.nargs == Nargs::One || arg.nargs == Nargs::Optional)) {
    Value v = get_value(arg, words.front());
    check_value(arg, v);
    return v;
  }
  // The list holds text, so converted values are written back with to_text: with as_int, "007" is
  // stored as "7".
  auto to_list = [&](bool check_each) {
    std::vector<std::string> out;
    for (const auto& w : words) {
      Value v = get_value(arg, w);
      if (check_each) check_value(arg, v);
      out.push_back(to_text(v));
    }
    return out;
  };
  if (arg.nargs == Nargs::Remainder) return to_list(false);
  if (arg.nargs == Nargs::Parser) {
    // Only the first word, the subcommand's name, is checked; the words behind it are for the
    // subcommand's parser to judge.
    check_value(arg, words.front());
    return words;
  }
  if (arg.nargs == Nargs::Zero) return std::monostate{};
  return to_list(true);
}

void ArgumentParser::take_action(State& st, Argument& arg, std::vector<std::string> words, const std::string& option) {
  // Marks the argument as given, also when a positional matched zero words; this exempts it from
  // the final checks in parse_into.
  st.seen.insert(&arg);
  if (arg.subparsers) {
    // Checks the word, then hands every following word to that subcommand's parser.
    get_values(arg, words);
    const std::string name = words.front();
    st.ns.set(arg.dest, name);
    ArgumentParser* sub = arg.subparsers->find(name);
    std::vector<std::string> rest(words.begin() + 1, words.end());
    // The child does a full parse and reports errors with its own usage. Its values come back with
    // defaults filled in and are all copied over, so a dest shared with the parent ends up with
    // the child's value.
    auto [subns, subextras] = sub->parse_known_args(rest);
    for (const auto& [k, v] : subns.items()) st.ns.set(k, v);
    st.sub_extras.insert(st.sub_extras.end(), subextras.begin(), subextras.end());
    return;
  }
  (void)option;
  switch (arg.action) {
    case Action::Store: st.ns.set(arg.dest, get_values(arg, std::move(words))); break;
    case Action::StoreConst: st.ns.set(arg.dest, arg.const_value); break;
    case Action::StoreTrue: st.ns.set(arg.dest, true); break;
    case Action::StoreFalse: st.ns.set(arg.dest, false); break;
    case Action::Count: {
      // Counting starts at 0 when the stored value is not a number, as with the empty default: "-v
      // -v" stores 1, then 2.
      long long n = 0;
      if (const auto* cur = std::get_if<long long>(&st.ns.at(arg.dest))) n = *cur;
      st.ns.set(arg.dest, n + 1);
      break;
    }
    // Ends the parse at once, before the check for missing arguments, so help can be shown without
    // them.
    case Action::Help: throw ParserExit(0, format_help(), "");
  }
}

std::pair<Namespace, std::vector<std::string>> ArgumentParser::parse_known_args(const std::vector<std::string>& args) {
  Namespace ns;
  std::vector<std::string> extras;
  // A ParserExit from help or from a subcommand is a different type and passes this handler
  // untouched.
  try {
    parse_into(args, ns, extras);
  } catch (const ArgumentError& e) {
    error(e.text);
  }
  return {std::move(ns), std::move(extras)};
}

Namespace ArgumentParser::parse_args(const std::vector<std::string>& args) {
  auto [ns, extras] = parse_known_args(args);
  if (!extras.empty()) error("unrecognized arguments: " + join(extras, " "));
  return ns;
}

void ArgumentParser::parse_into(const std::vector<std::string>& args, Namespace& ns, std::vector<std::string>& extras) {
  // Defaults go in first because Count reads its key before writing it. Where two arguments share
  // a dest, the one declared first supplies the default.
  for (const auto& a : arguments_) {
    if (a->has_default && !a->dest.empty() && !ns.contains(a->dest)) ns.set(a->dest, a->default_value);
  }
  State st{ns, extras, {}, {}};

  // One letter per word: "O" an option, "A" a value, "-" the "--" that ends the options.
  std::map<size_t, OptionMatch> option_at;
  // Letter i stands for args[i], so a count of letters is a count of words. "memalloc -d 5" gives
  // "AOA"; after "--" words are "A" even if they begin with "-".
  std::string pattern;
  bool only_values = false;
  for (size_t i = 0; i < args.size(); ++i) {
    if (only_values) {
      pattern += 'A';
      continue;
    }
    if (args[i] == "--") {
      pattern += '-';
      only_values = true;
      continue;
    }
    if (auto m = parse_optional(args[i])) {
      option_at[i] = *m;
      pattern += 'O';
    } else {
      pattern += 'A';
    }
  }

  std::vector<Argument*> positionals;
  for (const auto& a : arguments_) {
    if (a->positional()) positionals.push_back(a.get());
  }

  auto match_argument = [&](const Argument& arg, const std::string& pat) -> size_t {
    auto counts = match_shapes({nargs_shape(arg)}, pat);
    if (!counts) {
      switch (arg.nargs) {
        case Nargs::One: throw ArgumentError(&arg, "expected one argument");
        case Nargs::Optional: throw ArgumentError(&arg, "expected at most one argument");
        case Nargs::OneOrMore: throw ArgumentError(&arg, "expected at least one argument");
        default: throw ArgumentError(&arg, "expected an argument");
      }
    }
    return counts->front();
  };

  // Hands words from start on to the waiting positionals and returns the index after the last word
  // taken, or start if none was.
  auto consume_positionals = [&](size_t start) -> size_t {
    std::string pat = pattern.substr(start);
    std::vector<size_t> counts;
    // Looks for the longest leading group of positionals that fits. With two of Nargs::One and
    // "AOA", both together fail at the "O", so the first takes word 0 and the second waits for a
    // later call. At n = 0 the match holds trivially and nothing is taken.
    for (size_t n = positionals.size() + 1; n-- > 0;) {
      std::vector<Shape> shapes;
      for (size_t k = 0; k < n; ++k) shapes.push_back(nargs_shape(*positionals[k]));
      if (auto matched = match_shapes(shapes, pat)) {
        counts = *matched;
        break;
      }
    }
    for (size_t k = 0; k < counts.size(); ++k) {
      std::vector<std::string> taken(args.begin() + static_cast<long>(start),
                                     args.begin() + static_cast<long>(start + counts[k]));
      start += counts[k];
      take_action(st, *positionals[k], std::move(taken), "");
    }
    // Matched positionals leave the list, including those that took no word, so none is acted on
    // twice.
    positionals.erase(positionals.begin(), positionals.begin() + static_cast<long>(counts.size()));
    return start;
  };

  // Handles the option word at start and returns the index after its last value. Actions are
  // collected and run once the whole word is matched, so an unknown letter in "-xyz" leaves none
  // of its flags applied.
  auto consume_optional = [&](size_t start) -> size_t {
    OptionMatch match = option_at.at(start);
    std::vector<std::pair<Argument*, std::vector<std::string>>> actions;
    size_t stop = start + 1;
    for (;;) {
      // An unknown option gives up just its own word; what follows is left to the positionals or
      // the leftovers.
      if (!match.arg) {
        extras.push_back(args[start]);
        return start + 1;
      }
      if (match.explicit_arg) {
        size_t count = 0;
        bool takes_one = false;
        try {
          // Attached text counts as one "A", so this asks whether the option can take exactly one
          // value.
          count = match_argument(*match.arg, "A");
          takes_one = count == 1;
        } catch (const ArgumentError&) {
          count = 0;
        }
        if (match.arg->nargs == Nargs::Zero && match.option[1] != '-' && !match.explicit_arg->empty()) {
          // "-xy": the flag "-x", then "-y" with what follows.
          actions.push_back({match.arg, {}});
          std::string next = std::string(1, '-') + (*match.explicit_arg)[0];
          std::string rest = match.explicit_arg->substr(1);
          Argument* found = nullptr;
          for (const auto& [name, arg] : option_index_) {
            if (name == next) found = arg;
          }
          if (!found) throw ArgumentError(match.arg, "ignored explicit argument " + quote(*match.explicit_arg));
          // The rest of the word stays attached to the next option. When nothing is left, that
          // option may use the following words: with a flag "-x", "-xd 5" sets it and gives 5 to
          // "-d".
          match = OptionMatch{found, next, rest.empty() ? std::nullopt : std::optional<std::string>(rest)};
          continue;
        }
        if (takes_one) {
          actions.push_back({match.arg, {*match.explicit_arg}});
          stop = start + 1;
          break;
        }
        throw ArgumentError(match.arg, "ignored explicit argument " + quote(*match.explicit_arg));
      }
      size_t from = start + 1;
      // For "-d 5 out" the remaining pattern is "AA"; a Nargs::One option takes one word and
      // leaves "out" to the positionals.
      size_t count = match_argument(*match.arg, pattern.substr(from));
      stop = from + count;
      actions.push_back({match.arg, std::vector<std::string>(args.begin() + static_cast<long>(from),
                                                             args.begin() + static_cast<long>(stop))});
      break;
    }
    for (auto& [arg, values] : actions) take_action(st, *arg, std::move(values), "");
    return stop;
  };

  size_t start = 0;
  // Signed, so that input without options gives -1 and skips the loop.
  const long max_option = option_at.empty() ? -1 : static_cast<long>(option_at.rbegin()->first);
  while (static_cast<long>(start) <= max_option) {
    // An entry is found because start is not past the last option.
    size_t next_option = option_at.lower_bound(start)->first;
    if (start != next_option) {
      size_t end = consume_positionals(start);
      // A subcommand takes options along with its values, so start may now lie beyond next_option
      // and the next option must be looked up again.
      if (end > start) {
        start = end;
        continue;
      }
      start = end;
    }
    // No positional took the words in front of the option, so they become leftovers.
    if (!option_at.count(start)) {
      extras.insert(extras.end(), args.begin() + static_cast<long>(start), args.begin() + static_cast<long>(next_option));
      start = next_option;
    }
    start = consume_optional(start);
  }
  // Also called when no words remain, so that positionals which accept none still get their value
  // through take_action.
  size_t stop = consume_positionals(start);
  extras.insert(extras.end(), args.begin() + static_cast<long>(stop), args.end());

  // Looks at arguments without an action. A text default is converted only while the stored value
  // still equals it, so a value set by another argument with the same dest survives. The choices
  // are not applied to it.
  std::vector<std::string> missing;
  for (const auto& a : arguments_) {
    if (st.seen.count(a.get())) continue;
    if (a->required) {
      missing.push_back(a->display_name());
    } else if (const auto* s = std::get_if<std::string>(&a->default_value);
               s && !a->dest.empty() && ns.contains(a->dest) && ns.at(a->dest) == a->default_value) {
      // Defaults given as text pass through the same checker as a typed value.
      ns.set(a->dest, get_value(*a, *s));
    }
  }
  // Names are gathered first so that one error lists all the missing arguments.
  if (!missing.empty()) throw ArgumentError(nullptr, "the following arguments are required: " + join(missing, ", "));
  extras.insert(extras.end(), st.sub_extras.begin(), st.sub_extras.end());
}

}  // namespace travek::args
