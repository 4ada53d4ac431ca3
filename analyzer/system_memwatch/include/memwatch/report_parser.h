// The leak report parser of the sampler run: turns the sampler's whole standard output,
// spooled to a file while the sampler ran, into D/report.json and the stack tables of
// D/memwatch.db. The output is streamed: neither it nor its JSON form is ever held whole.
//
//   LeakReportParser parser(mem_usage_log, mem_consume_log);
//   const ParseResult result = parser.handle_result(paths.sampler_output_file(), paths.data_dir());
//   if (!result.parsed && result.pieces < count + 1 && ...) ...   // the short-run rule
//
// The output is read as UTF-8; bytes that belong to no well-formed character are dropped.
#pragma once

#include <cstddef>
#include <string>

#include <memory>

#include "support/logger.h"

namespace travek::memwatch {

struct ParseResult {
  // The report was parsed, whether or not storing it succeeded. False without a header
  // phrase, or when a piece without a stack block reports an ERROR.
  bool parsed = false;
  // What the output was cut into at the header phrases (1 when it has none).
  std::size_t pieces = 1;
  // The intervals the parse reached, for usage.txt.
  std::size_t intervals_seen = 0;
  // The first write that failed (report.json, or the stack tables of memwatch.db), with its
  // reason; empty when everything that was to be written is.
  std::string write_error;
};

class LeakReportParser {
 public:
  // `log`: the sampler run's log ("mem_usage.log"); `storage_log`: the stack writer's
  // ("mem_consume.log").
  LeakReportParser(std::shared_ptr<support::Logger> log, std::shared_ptr<support::Logger> storage_log)
      : log_(std::move(log)), storage_log_(std::move(storage_log)) {}

  // Reads the output file; writes <data_dir>/report.json (the output as one JSON string)
  // and, when the output parses, the stack tables of <data_dir>/memwatch.db. A piece that
  // does not fit the layout prints "err is <description>" as an error and ends the parse,
  // the intervals before it kept. A write that fails is logged and named in the result's
  // write_error. Never throws for anything the output holds.
  ParseResult handle_result(const std::string& output_file, const std::string& data_dir);

 private:
  std::shared_ptr<support::Logger> log_;
  std::shared_ptr<support::Logger> storage_log_;
};

}  // namespace travek::memwatch
