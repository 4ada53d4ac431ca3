// Where the support helpers send their log records. The helpers log through the support
// library's run loggers ("public_function.log", "db_operation.log"); callers and tests may
// hand in a target of their own.
#pragma once

#include <string>

namespace travek::support {

enum class LogLevel { Debug = 10, Info = 20, Warning = 30, Error = 40, Critical = 50 };

class LogTarget {
 public:
  virtual ~LogTarget() = default;
  virtual void write(LogLevel level, const char* file, const char* function, int line,
                     const std::string& message) = 0;
};

// A target that drops every record.
LogTarget& null_log_target();

}  // namespace travek::support

#define TRAVEK_SUPPORT_LOG(target, level, message) \
  (target).write(::travek::support::LogLevel::level, __FILE__, __func__, __LINE__, (message))
