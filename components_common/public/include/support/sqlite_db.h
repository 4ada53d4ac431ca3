// A thin layer over an SQLite database file: owner-only creation, opening an existing file
// after a read test, statements with bound parameters only, and every database error
// logged with a text chosen by its kind instead of escaping to the caller.
#pragma once

#include <sqlite3.h>
#include <sys/types.h>

#include <cstddef>
#include <memory>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "support/logger.h"

namespace travek::support {

// One SQL value: NULL, integer, real or text.
using SqlValue = std::variant<std::nullptr_t, long long, double, std::string>;
using SqlRow = std::vector<SqlValue>;

// The kinds of database errors, by the engine's primary result code.
enum class SqliteErrorKind {
  Operational,  // the statement failed: missing table or column, syntax, busy, locked,
                // read-only, cannot open, input/output, disk full
  Database,     // a damaged file, a file that is not a database
  Other,        // constraint violations, misuse of the interface
};

class SqliteError : public std::runtime_error {
 public:
  SqliteError(SqliteErrorKind kind, int code, const std::string& message)
      : std::runtime_error(message), kind_(kind), code_(code) {}
  // The error of the engine's result code `code`, with its current message on `db`.
  static SqliteError from_engine(sqlite3* db, int code);
  SqliteErrorKind kind() const { return kind_; }
  int code() const { return code_; }

 private:
  SqliteErrorKind kind_;
  int code_;
};

struct SqliteCloser {
  void operator()(sqlite3* db) const noexcept { sqlite3_close_v2(db); }
};
struct SqliteFinalizer {
  void operator()(sqlite3_stmt* statement) const noexcept { sqlite3_finalize(statement); }
};
using SqliteHandle = std::unique_ptr<sqlite3, SqliteCloser>;
using SqliteStatement = std::unique_ptr<sqlite3_stmt, SqliteFinalizer>;

// Runs statements on a connection and hands out their result rows. A data-changing
// statement (INSERT, UPDATE, DELETE, REPLACE) opens a transaction when none is open, which
// lasts until the connection commits; everything else runs as it comes. A cursor is used
// while its connection lives. Its operations throw SqliteError.
class SqliteCursor {
 public:
  explicit SqliteCursor(sqlite3* db) : db_(db) {}

  // Exactly one statement: text after it other than blanks and comments is refused before
  // anything runs. `parameters` bind its placeholders, as many as it has.
  void execute(std::string_view sql, std::span<const SqlValue> parameters = {});
  // One prepared statement run once per row; it must not yield rows.
  void executemany(std::string_view sql, std::span<const SqlRow> rows);
  // The next result row of the last statement, none after the last.
  std::optional<SqlRow> fetchone();
  std::vector<SqlRow> fetchall();

 private:
  SqliteStatement prepare(std::string_view sql);
  void begin_if_changing(std::string_view sql);
  void bind(sqlite3_stmt* statement, std::span<const SqlValue> parameters);

  sqlite3* db_;
  SqliteStatement statement_;          // of the last statement while it still has rows
  std::vector<SqlValue> kept_parameters_;  // what that statement's placeholders read
  bool has_row_ = false;
};

// An open database; closing without commit rolls the open transaction back.
class SqliteConnection {
 public:
  explicit SqliteConnection(SqliteHandle db) : db_(std::move(db)) {}
  sqlite3* get() const { return db_.get(); }
  SqliteCursor cursor() const { return SqliteCursor(db_.get()); }
  // Ends the open transaction, if any, keeping its changes; throws SqliteError.
  void commit();
  void rollback();
  void close() { db_.reset(); }

 private:
  SqliteHandle db_;
};

struct SqliteDb {
  SqliteConnection connection;
  SqliteCursor cursor;
};

class SqliteDbOperation {
 public:
  // Logs to the support library's "db_operation.log".
  SqliteDbOperation();
  explicit SqliteDbOperation(std::shared_ptr<Logger> log) : log_(std::move(log)) {}

  // Creates the file (with `mode`, owner-only by default) when missing, sets an existing
  // file's permissions to `mode`, and opens it.
  std::optional<SqliteDb> create_db(const std::string& db_path, mode_t mode = 0600) const;
  // Opens an existing database that can be read; never creates one.
  std::optional<SqliteDb> connect_db(const std::string& db_path) const;
  bool check_open_db(const std::string& db_path) const;
  // Logs a failure by its kind; errors that are no database errors are not logged.
  void get_db_error(const std::exception& error) const;
  // The cursor after the statement, or none when it failed (the failure is logged).
  SqliteCursor* execute_db(SqliteCursor& cursor, std::string_view sql,
                           std::span<const SqlValue> parameters = {}) const;
  // As execute_db, once per row; none without rows.
  SqliteCursor* executemany_db(SqliteCursor& cursor, std::string_view sql, std::span<const SqlRow> rows = {}) const;

 private:
  std::optional<SqliteDb> open(const std::string& real_path) const;

  std::shared_ptr<Logger> log_;
};

// The support library's "db_operation.log" run logger (a null logger when it cannot be made).
const std::shared_ptr<Logger>& db_operation_log();

// The longest database path SQLite can open and write here: its file-system layer refuses
// a path once the name of the database's journal (the path and "-journal") would exceed
// its limit.
std::size_t max_db_path_length();

}  // namespace travek::support
