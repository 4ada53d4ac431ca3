/*
 * Turns a task's JSON record into sampler settings, checks them and builds the sampler's argument
 * list. Reading does not reject wrong types or ranges: an unusable number becomes an empty
 * optional, which the check later turns into a message. The command builder does not check again,
 * so the check has to come first.
 */
#include "memwatch/usage_params.h"

#include <climits>

namespace travek::memwatch {
namespace {

using json = nlohmann::ordered_json;

// Sets given before looking at the type, so a caller can tell a present but unusable value, such
// as a string or 1.5, from an absent or null one; both return nullopt.
std::optional<long long> integer_at(const json& record, const char* key, bool* given = nullptr) {
  const auto it = record.find(key);
  if (it == record.end() || it->is_null()) return std::nullopt;
  if (given != nullptr) *given = true;
  // Unsigned values also count as integers in this library, so they are tested first;
  // 9223372036854775808 would not fit a long long and is dropped.
  if (it->is_number_unsigned()) {
    const auto value = it->get<unsigned long long>();
    if (value > static_cast<unsigned long long>(LLONG_MAX)) return std::nullopt;
    return static_cast<long long>(value);
  }
  if (it->is_number_integer()) return it->get<long long>();
  return std::nullopt;
}

std::string text_at(const json& record, const char* key) {
  const auto it = record.find(key);
  return it != record.end() && it->is_string() ? it->get<std::string>() : std::string();
}

bool safe_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
         std::string_view("_@%+=:,./-").find(c) != std::string_view::npos;
}

}  // namespace

UsageParams read_usage_params(const json& task_param) {
  UsageParams p;
  p.duration = integer_at(task_param, "usage_duration");
  p.min = integer_at(task_param, "min", &p.min_given);
  p.max = integer_at(task_param, "max", &p.max_given);
  p.interval = integer_at(task_param, "usage_interval");
  p.top = integer_at(task_param, "topN");
  // Whole intervals only: duration 10 with interval 3 gives 3. The zero test is needed here
  // because the range check runs later.
  p.count = p.duration && p.interval && *p.interval != 0 ? *p.duration / *p.interval : 0;
  p.target = text_at(task_param, "diagnostic_target");
  p.process_pid = integer_at(task_param, "process_pid").value_or(-1);
  p.app_dir = text_at(task_param, "app_dir");
  p.app_param = text_at(task_param, "app_param");
  if (const auto it = task_param.find("workload"); it != task_param.end() && it->is_array() && !it->empty()) {
    std::vector<std::string> words;
    for (const auto& word : *it) {
      // One word that is no string discards the whole list, so the command falls back to app_dir.
      if (!word.is_string()) return p;
      words.push_back(word.get<std::string>());
    }
    p.workload = std::move(words);
  }
  return p;
}

std::optional<std::string> check_usage_params(const UsageParams& p) {
  if ((p.min && *p.min == 0) || (p.max && *p.max == 0)) return "min_size and max_size can not be 0";
  // A given minimum without a value had an unusable type; zero was already answered above.
  if (p.min_given && (!p.min || *p.min < 1)) return "min_size input invalid";
  if (p.max_given && (!p.max || *p.max < 2)) return "max_size input invalid";
  if (p.min && p.max && *p.min > *p.max) return "max_size must be greater than or equal to min_size";
  if (!p.interval || *p.interval < 1 || *p.interval > 60) return "interval input invalid";
  if (!p.duration) return "duration input invalid";
  // Equal values pass, which gives a count of 1.
  if (*p.duration < *p.interval) {
    return "-i/--interval parameter:" + std::to_string(*p.interval) + " should less than -d/--duration:" +
           std::to_string(*p.duration) + ".\n";
  }
  if (!p.top || *p.top < 5 || *p.top > 15) return "top_n input invalid";
  return std::nullopt;
}

std::string quote_command_word(std::string_view word) {
  // Quoting starts at the first character outside the plain set: a=b c becomes a=b' c', and an
  // empty word becomes ''.
  std::size_t safe = 0;
  while (safe < word.size() && safe_char(word[safe])) ++safe;
  if (!word.empty() && safe == word.size()) return std::string(word);
  std::string out(word.substr(0, safe));
  out += '\'';
  for (char c : word.substr(safe)) {
    if (c == '\'') {
      // Closes the quotes, adds an escaped quote and reopens them.
      out += "'\\''";
    } else {
      out += c;
    }
  }
  out += '\'';
  return out;
}

std::vector<std::string> usage_command(const UsageParams& p, const std::string& program) {
  std::vector<std::string> argv = {program};
  const bool attach = p.target == ATTACH_TARGET;
  if (attach) {
    argv.insert(argv.end(), {"-p", std::to_string(p.process_pid)});
  }
  if (p.min && *p.min != 0) argv.insert(argv.end(), {"-z", std::to_string(*p.min)});
  if (p.max && *p.max != 0) argv.insert(argv.end(), {"-Z", std::to_string(*p.max)});
  argv.insert(argv.end(), {"-T", std::to_string(p.top.value_or(0)), std::to_string(p.interval.value_or(0)),
                           std::to_string(p.count)});
  if (!attach) {
    std::string command;
    if (p.workload) {
      for (const auto& word : *p.workload) {
        if (!command.empty()) command += ' ';
        command += quote_command_word(word);
      }
    } else {
      command = p.app_dir;
    }
    // The whole command is one argument; app_param follows unquoted, after a space even when
    // empty.
    argv.insert(argv.end(), {"-c", command + " " + p.app_param});
  }
  return argv;
}

}  // namespace travek::memwatch
