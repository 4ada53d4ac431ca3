// The sampler's settings as the task parameters record gives them, their checks, and the
// sampler command line built from them.
#pragma once

#include <nlohmann/json.hpp>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace travek::memwatch {

inline constexpr std::string_view ATTACH_TARGET = "Attach to Process";

struct UsageParams {
  std::optional<long long> duration;  // usage_duration
  std::optional<long long> min;       // min; none when not given
  std::optional<long long> max;       // max
  std::optional<long long> interval;  // usage_interval
  std::optional<long long> top;       // topN
  // Each value as the record gives it, for the checks: "given" but not an integer.
  bool min_given = false, max_given = false;
  long long count = 0;                // reports: duration / interval (0 without an interval)
  std::string target;                 // diagnostic_target
  long long process_pid = -1;
  std::string app_dir;
  std::string app_param;
  // The workload's words (first one resolved), when the record carries them apart.
  std::optional<std::vector<std::string>> workload;
};

// Reads the settings; values of the wrong type read as missing.
UsageParams read_usage_params(const nlohmann::ordered_json& task_param);

// The first failed check's text (printed by the caller); none when the settings pass.
std::optional<std::string> check_usage_params(const UsageParams& params);

// One word of the launch command as the sampler splits its -c text (quotes group, a
// backslash escapes): unchanged when it needs no quoting, else quoted from its first
// character that needs it, so that the text never begins with a quote the sampler strips.
std::string quote_command_word(std::string_view word);

// The sampler command line for the program at `program`.
std::vector<std::string> usage_command(const UsageParams& params, const std::string& program);

}  // namespace travek::memwatch
