// A log target that keeps what the support helpers log, for the tests to inspect.
#pragma once

#include <string>
#include <vector>

#include "support/helper_log.h"

namespace travek::support::testing {

struct CapturedRecord {
  LogLevel level;
  std::string message;
};

class CaptureLog final : public LogTarget {
 public:
  void write(LogLevel level, const char*, const char*, int, const std::string& message) override {
    records.push_back({level, message});
  }
  std::vector<std::string> messages() const {
    std::vector<std::string> out;
    for (const auto& record : records) out.push_back(record.message);
    return out;
  }
  std::vector<CapturedRecord> records;
};

}  // namespace travek::support::testing
