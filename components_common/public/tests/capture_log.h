// A logger that keeps the filtered records it gets, for the tests to inspect.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "support/logger.h"

namespace travek::support::testing {

struct CapturedRecord {
  LogLevel level;
  std::string message;
};

class CaptureLog final : public Logger {
 public:
  CaptureLog() : Logger("capture") {}
  bool is_enabled_for(LogLevel) const override { return true; }
  std::vector<std::string> messages() const {
    std::vector<std::string> out;
    for (const auto& record : records) out.push_back(record.message);
    return out;
  }
  std::vector<CapturedRecord> records;

 protected:
  void emit(LogLevel level, const travek::support::SourceLocation&, const std::string& message) override {
    records.push_back({level, message});
  }
};

}  // namespace travek::support::testing
