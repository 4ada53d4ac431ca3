// The stack writer of memwatch.db and the common_info table.
//
// The stack tables are written in one transaction: the first rows (or data_instore) open
// the database, drop and create mem_stack_data and mem_stack_time_data, the time rows go in
// while the report is still being parsed, and data_instore adds the stack rows and commits.
// Nothing is ever thrown to the caller: a database failure (of the open, of any batch or of
// the commit) goes to the support library's database log and, with its description, to the
// writer's own log, and rolls everything back, so the database is left without the stack
// tables; failed() and failure() tell the caller that the tables were not stored. abandon() (or destruction before
// data_instore) rolls back as well: a report that cannot be parsed creates no stack table.
//
//   MemDataStorage storage(paths.db_file(), mem_consume_log);
//   LeakReportParse parse(storage, notes);  ... feed ...
//   ParseOutcome outcome = parse.finish();
//   outcome.parsed ? storage.data_instore(outcome.stack_rows) : storage.abandon();
#pragma once

#include <ctime>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "memwatch/stack_rows.h"
#include "memwatch/tables_setting.h"
#include "support/logger.h"
#include "support/sqlite_db.h"

namespace travek::memwatch {

class MemDataStorage final : public StackTimeRowSink {
 public:
  // Takes the table settings; opens nothing yet. `log` is the writer's own log
  // ("mem_consume.log").
  MemDataStorage(std::string db_path, std::shared_ptr<support::Logger> log,
                 support::SqliteDbOperation db = support::SqliteDbOperation());
  ~MemDataStorage() override;
  MemDataStorage(const MemDataStorage&) = delete;
  MemDataStorage& operator=(const MemDataStorage&) = delete;

  void add_time_rows(std::span<const StackTimeRow> rows) override;
  // Stores the stack rows and commits; the tables exist afterwards even when both are
  // empty. Never throws.
  void data_instore(std::span<const StackDataRow> stack_rows) noexcept;
  // Drops what was written: the stack tables are not created.
  void abandon() noexcept;
  // Whether a database failure has ended the write, and the first one's description.
  bool failed() const { return failed_; }
  const std::string& failure() const { return failure_; }

 private:
  bool open();
  void flush_time_rows();
  void fail(const std::exception& error) noexcept;

  std::string db_path_;
  std::shared_ptr<support::Logger> log_;
  support::SqliteDbOperation db_operation_;
  std::vector<TableSetting> tables_;
  std::string insert_stack_sql_;
  std::string insert_time_sql_;
  std::optional<support::SqliteDb> db_;
  bool failed_ = false;
  std::string failure_;
  bool finished_ = false;
  // Time rows waiting for their insert; reused, so filling it allocates nothing once warm.
  std::vector<support::SqlRow> batch_;
  std::size_t batched_ = 0;
};

// Writes the one-row table common_info into the database at db_path (created 0600 when
// missing): the run's start and end in local time as "%Y/%m/%d %H:%M:%S" and the data size
// text of the result directory R, the parent of the database's directory D. Each task has a
// new database, so the table is created without an existence test; throws
// std::runtime_error when the database cannot be written or the table exists already.
void write_common_info(const std::string& db_path, std::time_t start_time, std::time_t end_time);

}  // namespace travek::memwatch
