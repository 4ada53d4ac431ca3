// The rows of the two stack tables of memwatch.db, as the leak report parser builds them
// and the stack writer stores them.
#pragma once

#include <cstdint>
#include <span>
#include <string>

namespace travek::memwatch {

// mem_stack_data: one row per stack id seen in the run.
struct StackDataRow {
  std::int64_t stack_id = 0;
  std::string stack_name;      // the name at the first sighting
  std::string stack_info;      // the frame texts at the first sighting, joined by "*@*"
  std::int64_t increase_count = 0;
  std::int64_t show_count = 0;
  std::int64_t max_time_id = 0;  // the last interval parsed completely, the same in every row

  bool operator==(const StackDataRow&) const = default;
};

// mem_stack_time_data: one row per stack id and interval, from the interval of the id's
// first sighting on, plus zero rows for the intervals before it.
struct StackTimeRow {
  std::int64_t time_id = 0;
  std::int64_t stack_id = 0;
  std::int64_t alloc_size = 0;         // 0 when absent
  std::int64_t alloc_count = 0;        // 0 when absent
  std::string alloc_distribution;      // empty when absent
  std::int64_t alloc_pid = -1;         // -1 when absent

  bool operator==(const StackTimeRow&) const = default;
};

// Receives mem_stack_time_data rows in table order while the report is parsed, so that a
// day-long report never has to be held as rows either.
class StackTimeRowSink {
 public:
  virtual ~StackTimeRowSink() = default;
  // The rows of one interval completely parsed (its back-filled rows first).
  virtual void add_time_rows(std::span<const StackTimeRow> rows) = 0;
};

}  // namespace travek::memwatch
