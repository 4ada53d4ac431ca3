/*
 * Supplies one process-wide log target that drops whatever is written to it, built on first use.
 */
#include "support/helper_log.h"

namespace travek::support {
namespace {

class NullLogTarget final : public LogTarget {
 public:
  void write(LogLevel, const char*, const char*, int, const std::string&) override {}
};

}  // namespace

LogTarget& null_log_target() {
  static NullLogTarget target;
  return target;
}

}  // namespace travek::support
