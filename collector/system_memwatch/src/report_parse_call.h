// The report parser's answer as the sampler run needs it.
#pragma once

#include <cstddef>
#include <ctime>
#include <string>

namespace travek::memwatch {

struct ReportParseCounts {
  bool parsed = false;
  std::size_t pieces = 1;
  std::size_t intervals_seen = 0;
};

// Parses the spooled sampler output into report.json and the stack tables of data_dir.
ReportParseCounts parse_sampler_output(const std::string& output_file, const std::string& data_dir);

// Writes the common_info table; throws std::runtime_error when it cannot.
void store_common_info(const std::string& db_path, std::time_t start_time, std::time_t end_time);

}  // namespace travek::memwatch
