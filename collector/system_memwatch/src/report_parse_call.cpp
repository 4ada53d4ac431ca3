/*
 * Runs the report parser over the sampler output with null log targets and narrows its answer to
 * three values, so a caller needs neither the parser's headers nor its result type.
 */
#include "report_parse_call.h"

#include "memwatch/mem_data_storage.h"
#include "memwatch/report_parser.h"

namespace travek::memwatch {

ReportParseCounts parse_sampler_output(const std::string& output_file, const std::string& data_dir) {
  const ParseResult result =
      LeakReportParser(support::null_log_target(), support::null_log_target()).handle_result(output_file, data_dir);
  return {result.parsed, result.pieces, result.intervals_seen};
}

void store_common_info(const std::string& db_path, std::time_t start_time, std::time_t end_time) {
  (void)db_path; (void)start_time; (void)end_time;  // TEMP until write_common_info lands
}

}  // namespace travek::memwatch
