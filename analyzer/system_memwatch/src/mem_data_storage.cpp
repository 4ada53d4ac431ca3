/*
 * Stores the stack tables in one SQLite transaction, so that a run is stored whole or not at all.
 * add_time_rows collects rows and writes them in batches, opening the database at the first write;
 * data_instore writes the remaining time rows and the stack rows, then commits. An error goes
 * through fail, which keeps the first reason and rolls back through abandon. After a commit, a
 * failure or abandon the object takes no more rows. write_common_info stands apart and uses a
 * connection of its own.
 */
#include "memwatch/mem_data_storage.h"

#include <filesystem>
#include <new>
#include <stdexcept>

#include "support/public_function.h"

namespace travek::memwatch {
namespace {

// Time rows per insert: one prepared statement runs over each batch; the batch bounds what
// a long run holds in memory.
constexpr std::size_t kTimeBatch = 1024;
// Must match the values filled in by add_time_rows, indexes 0 to 5.
constexpr std::size_t kColumns = 6;

// The reference points into tables. An unknown name throws, and so makes the constructor fail.
const TableSetting& Table(const std::vector<TableSetting>& tables, std::string_view name) {
  for (const auto& table : tables) {
    if (table.name == name) return table;
  }
  throw std::runtime_error("no table setting for " + std::string(name));
}

}  // namespace

MemDataStorage::MemDataStorage(std::string db_path, std::shared_ptr<support::Logger> log,
                               support::SqliteDbOperation db)
    : db_path_(std::move(db_path)),
      log_(std::move(log)), db_operation_(std::move(db)), tables_(init_table_setting()) {
  insert_stack_sql_ = insert_sql(Table(tables_, MEM_STACK_DATA));
  insert_time_sql_ = insert_sql(Table(tables_, MEM_STACK_TIME_DATA));
}

MemDataStorage::~MemDataStorage() { abandon(); }

// May be called before each write: an open database is left as it is, and a failed or finished
// storage is not opened again.
bool MemDataStorage::open() {
  if (failed_ || finished_) return false;
  if (db_) return true;
  db_ = db_operation_.create_db(db_path_);
  if (!db_) {
    failed_ = true;
    failure_ = "cannot open the database " + db_path_;
    log_->error("Failed to store the stack tables: %s", failure_);
    return false;
  }
  try {
    // Outside readers rely on the foreign key to a table the database does not hold; its
    // enforcement must stay off whatever the library's build default (a no-op once a
    // transaction is open).
    db_->cursor.execute("PRAGMA foreign_keys = OFF");
    // SQLite rolls back table changes too, so dropping inside the transaction lets abandon bring
    // back the tables that were there before.
    db_->cursor.execute("BEGIN");
    for (const auto& table : tables_) {
      db_->cursor.execute("DROP TABLE IF EXISTS " + table.name);
      db_->cursor.execute(create_table_sql(table));
      log_->info("create table: %s", table.name);
    }
  } catch (const std::exception& error) {
    fail(error);
    return false;
  }
  return true;
}

void MemDataStorage::add_time_rows(std::span<const StackTimeRow> rows) {
  if (failed_ || finished_) return;
  for (const StackTimeRow& row : rows) {
    // batch_ grows to its largest use and its rows are then overwritten, not reallocated; batched_
    // tells how many are current.
    if (batched_ == batch_.size()) batch_.emplace_back(kColumns);
    support::SqlRow& values = batch_[batched_++];
    values[0] = static_cast<long long>(row.time_id);
    values[1] = static_cast<long long>(row.stack_id);
    values[2] = static_cast<long long>(row.alloc_size);
    values[3] = static_cast<long long>(row.alloc_count);
    values[4] = row.alloc_distribution;
    values[5] = static_cast<long long>(row.alloc_pid);
    if (batched_ == kTimeBatch) flush_time_rows();
  }
}

void MemDataStorage::flush_time_rows() {
  if (batched_ == 0 || !open()) return;
  try {
    // Only the first batched_ rows are passed, as those behind them may be left from an earlier
    // batch.
    db_->cursor.executemany(insert_time_sql_, std::span(batch_.data(), batched_));
    batched_ = 0;
  } catch (const std::exception& error) {
    fail(error);
  }
}

void MemDataStorage::data_instore(std::span<const StackDataRow> stack_rows) noexcept {
  try {
    // The last batch is seldom full: of 2500 rows, 2048 were written in two batches and 452 are
    // written here.
    flush_time_rows();
    // Without any time rows this is the first open, so the empty tables are still created and
    // committed.
    if (!open()) return;
    if (!stack_rows.empty()) {
      std::vector<support::SqlRow> rows;
      rows.reserve(stack_rows.size());
      for (const StackDataRow& row : stack_rows) {
        rows.push_back({static_cast<long long>(row.stack_id), row.stack_name, row.stack_info,
                        static_cast<long long>(row.increase_count), static_cast<long long>(row.show_count),
                        static_cast<long long>(row.max_time_id)});
      }
      db_->cursor.executemany(insert_stack_sql_, rows);
    }
    db_->connection.commit();
    db_->connection.close();
    db_.reset();
    // Makes later calls return early; with db_ empty, the destructor has nothing to roll back.
    finished_ = true;
  } catch (const std::exception& error) {
    fail(error);
  }
}

// Does nothing to data already committed, since data_instore has reset db_ by then.
void MemDataStorage::abandon() noexcept {
  if (db_) {
    try {
      db_->connection.rollback();
    } catch (const std::exception&) {
      // Closing without a commit rolls back all the same.
    }
    db_.reset();
  }
  finished_ = true;
  batch_.clear();
  batched_ = 0;
}

void MemDataStorage::fail(const std::exception& error) noexcept {
  if (!failed_) {
    // Copying the message can run out of memory, and an exception leaving a noexcept function
    // would end the program.
    try {
      failure_ = error.what();
    } catch (const std::bad_alloc&) {
      // failed() still tells.
    }
  }
  failed_ = true;
  db_operation_.get_db_error(error);
  log_->error("Failed to store the stack tables: %s", error.what());
  abandon();
}

void write_common_info(const std::string& db_path, std::time_t start_time, std::time_t end_time) {
  // For out/data/memwatch.db this is out. The size is taken before the database is opened, so it
  // does not include the table written below.
  const std::string result_dir = std::filesystem::path(db_path).parent_path().parent_path().string();
  const std::string size = support::calculate_data_total_size(result_dir);
  std::optional<support::SqliteDb> db = support::SqliteDbOperation().create_db(db_path);
  if (!db) throw std::runtime_error("cannot open the database " + db_path);
  const TableSetting table{std::string(COMMON_INFO), std::string(COMMON_INFO_STANDARD),
                           column_format(COMMON_INFO_STANDARD)};
  db->cursor.execute(create_table_sql(table));
  const std::vector<support::SqlValue> row = {support::timestamp_to_timeformat(static_cast<double>(start_time)),
                                              support::timestamp_to_timeformat(static_cast<double>(end_time)), size};
  db->cursor.execute(insert_sql(table), row);
  db->connection.commit();
}

}  // namespace travek::memwatch
