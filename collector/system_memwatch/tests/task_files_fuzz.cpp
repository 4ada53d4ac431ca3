// Fuzzes the readers of the task files that the sampler and the other task processes
// write: the pid files, the sampler's error text as it is cleaned for task_status.json, and
// the error file's classification. A pid file gives exactly the pids of a plain reading of
// its lines; the cleaned error text is UTF-8 (task_status.json is written from it) and
// holds no path; classifying the error file never claims a stop with an
// error text.
#include <unistd.h>

#include <climits>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "common/utf8.h"
#include "memwatch/error_filter.h"
#include "memwatch/memwatch_sampling.h"
#include "memwatch/usage_sampling.h"
#include "testing/fuzz.h"
#include "testing/testing.h"

namespace {

using travek::testing::FuzzFail;

// Blanks, tabs and carriage returns around at most ten digits of a number from 1 to INT_MAX.
std::optional<pid_t> Pid(std::string_view line) {
  while (!line.empty() && (line.front() == ' ' || line.front() == '\t' || line.front() == '\r')) line.remove_prefix(1);
  while (!line.empty() && (line.back() == ' ' || line.back() == '\t' || line.back() == '\r')) line.remove_suffix(1);
  if (line.empty() || line.size() > 10) return std::nullopt;
  long long value = 0;
  for (char c : line) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + (c - '0');
  }
  if (value < 1 || value > INT_MAX) return std::nullopt;
  return static_cast<pid_t>(value);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);

  static const travek::testing::TempDir dir("task-files-fuzz", travek::testing::ScratchBase());
  const std::string pid_file = (dir / "sampler_pid.txt").string();
  travek::testing::WriteFile(pid_file, text);
  std::vector<pid_t> expected;
  for (std::size_t start = 0; start <= text.size();) {
    const std::size_t end = std::min(text.find('\n', start), text.size());
    if (const auto pid = Pid(std::string_view(text).substr(start, end - start))) expected.push_back(*pid);
    start = end + 1;
  }
  if (travek::memwatch::read_pid_lines(pid_file, nullptr) != expected) FuzzFail("the pid file's pids differ");

  const std::string cleaned = travek::memwatch::error_info_filter(text);
  if (!travek::IsUtf8(cleaned)) FuzzFail("the cleaned error text is not UTF-8");
  for (std::size_t at = 0; at < cleaned.size(); ++at) {
    if (cleaned[at] == '/') FuzzFail("a path in the cleaned error text");
  }

  const travek::memwatch::SamplingResult result = travek::memwatch::classify_error_text(text);
  if (result.status != 0 && result.status != 1) FuzzFail("an error file gives a status other than 0 or 1");
  if (result.status == 0 && !result.info.empty()) FuzzFail("a successful stop carries an error text");
  return 0;
}
