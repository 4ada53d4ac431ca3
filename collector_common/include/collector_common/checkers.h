// Value checkers that allocwatch's task parsers attach to their options. A checker takes the
// option's text and returns the converted value, or refuses it with one of the messages
// below (the parser then shows the option's names and the message and ends with 2).
#pragma once

#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "collector_common/args.h"

namespace travek::cli {

enum class PathCheckType { FILE = 1, DIR = 2, OUTPUT = 3, WORKLOAD = 4 };

struct PermissionType {
  static constexpr std::string_view READ = "read";
  static constexpr std::string_view WRITE = "write";
  static constexpr std::string_view EXECUTE = "execute";
};

// The error kind of ParamChecker: an error carrying a message text.
class ParamException : public std::runtime_error {
 public:
  explicit ParamException(const std::string& message) : std::runtime_error(message) {}
  std::string message() const { return what(); }
};

// A refusal, before it is turned into the checker's own error kind.
class CheckRefused : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The rules and messages shared by both checker kinds; each rule throws CheckRefused.
class BaseChecker {
 public:
  static constexpr std::string_view VALUE_ERROR_FORMAT = "Not an integer.\n";
  static constexpr std::string_view PID_ERROR_FORMAT = "The pid is invalid.\n";
  static constexpr std::string_view RANGE_GREATER_ERROR_FORMAT = "%s should be less than or equal to %s.\n";
  static constexpr std::string_view RANGE_LESS_ERROR_FORMAT = "%s should be greater than or equal to %s.\n";
  static constexpr std::string_view FILE_NOT_FOUND_FORMAT = "The file %s does not exist.\n";
  static constexpr std::string_view DIRECTORY_NOT_FOUND_FORMAT = "The directory %s does not exist.\n";
  static constexpr std::string_view FILE_EXISTS_ERROR_FORMAT = "A file with the same name as %s already exists.\n";
  static constexpr std::string_view PERMISSION_ERROR_FORMAT = "The current user does not have %s permissions on %s.\n";
  static constexpr std::string_view INTERVAL_ERROR_FORMAT =
      "The interval value %s should not be greater than the duration value %s.\n";
  static constexpr std::string_view OPEN_BINARY_ERROR_FORMAT = "Check executable binary failed.\n";
  static constexpr std::string_view CHECK_BINARY_ERROR_FORMAT = "Workload %s is not a valid executable binary.\n";

  // Process-wide: set once the first word of a workload was checked.
  static inline bool app_checked = false;

  static long long check_int(const std::string& text, std::optional<long long> lower, std::optional<long long> upper);
  static std::string check_path(const std::string& path, PathCheckType type, const std::vector<std::string>& suffixes);
  static std::string check_workload(const std::string& word);
  static long long check_pid(const std::string& text);
  static std::pair<long long, bool> check_relative_interval(std::optional<long long> interval, long long duration);
};

template <class Error>
class CheckerOf : public BaseChecker {
 public:
  static args::Checker int_type(std::optional<long long> lower = std::nullopt,
                                std::optional<long long> upper = std::nullopt) {
    return [lower, upper](const std::string& text) -> args::Value {
      return guard([&] { return check_int(text, lower, upper); });
    };
  }
  static args::Checker path_type(PathCheckType type, std::vector<std::string> suffixes = {}) {
    return [type, suffixes](const std::string& text) -> args::Value {
      return guard([&] { return check_path(text, type, suffixes); });
    };
  }
  static args::Checker workload_type() {
    return [](const std::string& text) -> args::Value { return guard([&] { return check_workload(text); }); };
  }
  static args::Checker pid_type() {
    return [](const std::string& text) -> args::Value { return guard([&] { return check_pid(text); }); };
  }
  using IntervalChecker = std::function<std::pair<long long, bool>(std::optional<long long>, long long)>;
  static IntervalChecker relative_interval_type() {
    return [](std::optional<long long> interval, long long duration) {
      return guard([&] { return check_relative_interval(interval, duration); });
    };
  }

 protected:
  template <class F>
  static auto guard(F&& f) -> decltype(f()) {
    try {
      return f();
    } catch (const CheckRefused& e) {
      throw Error(e.what());
    }
  }
};

// The checkers of every task parser: refusals are the parser's argument-type errors.
using ArgsChecker = CheckerOf<args::ArgumentTypeError>;

// Refusals are ParamException; adds choice and bool checks.
class ParamChecker : public CheckerOf<ParamException> {
 public:
  static constexpr std::string_view CHOICE_ERROR_FORMAT = "invalid choice value %s, should in %s";
  static constexpr std::string_view BOOL_ERROR_FORMAT = "invalid type %s, should be bool";

  static std::function<args::Value(const args::Value&)> choice_type(std::vector<args::Value> allowed);
  static std::function<args::Value(const args::Value&)> bool_type();
};

}  // namespace travek::cli
