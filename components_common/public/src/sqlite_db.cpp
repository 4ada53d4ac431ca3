/*
 * Runs SQL on SQLite databases through a connection and a cursor, and turns engine failures into
 * typed errors, log lines and empty results. SqliteDbOperation opens or creates the file and
 * returns a connection with a cursor on the same handle, so the cursor may be used only while that
 * connection lives. The cursor opens a transaction by itself before a data change and leaves it
 * open until the caller commits or rolls back. A query keeps its statement and parameters between
 * execute and the fetch calls, and the next execute drops both. The cursor throws, while the _db
 * methods catch.
 */
#include "support/sqlite_db.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <climits>
#include <cstring>

#include "common/path_safety.h"
#include "common/posix.h"
#include "support/run_logger.h"

namespace travek::support {
namespace {

// Python's sqlite3 waits this long for a lock held by another connection.
constexpr int kBusyTimeoutMs = 5000;

bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

// The position of the first character of `sql` from `at` on that is neither blank nor part
// of a comment.
std::size_t skip_blanks_and_comments(std::string_view sql, std::size_t at) {
  while (at < sql.size()) {
    if (is_blank(sql[at])) {
      ++at;
    } else if (sql.compare(at, 2, "--") == 0) {
      const std::size_t end = sql.find('\n', at);
      at = end == std::string_view::npos ? sql.size() : end + 1;
    } else if (sql.compare(at, 2, "/*") == 0) {
      const std::size_t end = sql.find("*/", at + 2);
      at = end == std::string_view::npos ? sql.size() : end + 2;
    } else {
      break;
    }
  }
  return at;
}

// Tells by the first word alone, in upper or lower case, whether a transaction is needed. An
// insert behind a comment counts, while a statement that opens with WITH does not.
bool starts_data_change(std::string_view sql) {
  const std::size_t start = skip_blanks_and_comments(sql, 0);
  std::size_t end = start;
  while (end < sql.size() && std::isalpha(static_cast<unsigned char>(sql[end]))) ++end;
  std::string word;
  for (std::size_t i = start; i < end; ++i) word.push_back(static_cast<char>(std::toupper(static_cast<unsigned char>(sql[i]))));
  return word == "INSERT" || word == "UPDATE" || word == "DELETE" || word == "REPLACE";
}

void run_simple(sqlite3* db, const char* sql) {
  char* message = nullptr;
  const int rc = sqlite3_exec(db, sql, nullptr, nullptr, &message);
  sqlite3_free(message);
  if (rc != SQLITE_OK) throw SqliteError::from_engine(db, rc);
}

SqlValue column_value(sqlite3_stmt* statement, int column) {
  switch (sqlite3_column_type(statement, column)) {
    case SQLITE_INTEGER: return static_cast<long long>(sqlite3_column_int64(statement, column));
    case SQLITE_FLOAT: return sqlite3_column_double(statement, column);
    case SQLITE_NULL: return nullptr;
    default: {
      // Text and blobs both become strings of bytes. The pointer is fetched before the size, since
      // fetching it may convert the value. A blob of length zero gives a null pointer, which
      // becomes an empty string and not a null value.
      const auto* text = static_cast<const char*>(sqlite3_column_blob(statement, column));
      const int size = sqlite3_column_bytes(statement, column);
      return text == nullptr ? std::string() : std::string(text, static_cast<std::size_t>(size));
    }
  }
}

SqlRow read_row(sqlite3_stmt* statement) {
  const int columns = sqlite3_column_count(statement);
  SqlRow row;
  row.reserve(static_cast<std::size_t>(columns));
  for (int c = 0; c < columns; ++c) row.push_back(column_value(statement, c));
  return row;
}

std::string os_error_text(int error, const std::string& path) { return std::strerror(error) + (": '" + path + "'"); }

}  // namespace

SqliteError SqliteError::from_engine(sqlite3* db, int code) {
  SqliteErrorKind kind = SqliteErrorKind::Database;
  // An extended result code carries its primary code in the low byte: SQLITE_BUSY_SNAPSHOT, 517,
  // is 2 * 256 + 5, and 517 & 0xFF gives 5, SQLITE_BUSY. The error still keeps the full code.
  switch (code & 0xFF) {
    case SQLITE_ERROR:
    case SQLITE_PERM:
    case SQLITE_ABORT:
    case SQLITE_BUSY:
    case SQLITE_LOCKED:
    case SQLITE_READONLY:
    case SQLITE_INTERRUPT:
    case SQLITE_IOERR:
    case SQLITE_FULL:
    case SQLITE_CANTOPEN:
    case SQLITE_PROTOCOL:
    case SQLITE_EMPTY:
    case SQLITE_SCHEMA:
      kind = SqliteErrorKind::Operational;
      break;
    case SQLITE_INTERNAL:
    case SQLITE_NOTFOUND:
    case SQLITE_NOMEM:
    case SQLITE_TOOBIG:
    case SQLITE_CONSTRAINT:
    case SQLITE_MISMATCH:
    case SQLITE_MISUSE:
    case SQLITE_RANGE:
      kind = SqliteErrorKind::Other;
      break;
    default:  // SQLITE_CORRUPT, SQLITE_NOTADB and codes without a kind of their own
      break;
  }
  // The connection holds only the message of its latest call, so the error has to be built before
  // the handle is used again.
  const char* message = db != nullptr ? sqlite3_errmsg(db) : sqlite3_errstr(code);
  return SqliteError(kind, code, message != nullptr ? message : sqlite3_errstr(code));
}

SqliteStatement SqliteCursor::prepare(std::string_view sql) {
  if (sql.size() > static_cast<std::size_t>(INT_MAX)) {
    throw SqliteError(SqliteErrorKind::Other, SQLITE_TOOBIG, "query string is too large");
  }
  sqlite3_stmt* raw = nullptr;
  const char* tail = nullptr;
  const int rc = sqlite3_prepare_v2(db_, sql.data(), static_cast<int>(sql.size()), &raw, &tail);
  SqliteStatement statement(raw);
  if (rc != SQLITE_OK) throw SqliteError::from_engine(db_, rc);
  // The tail points behind the first statement. In "SELECT 1; -- end" 9 characters are consumed
  // and the rest is skipped up to the size of 16, so it passes; in "SELECT 1; SELECT 2" the
  // skipping stops at 10 of 18 and the text is refused.
  const auto consumed = static_cast<std::size_t>(tail - sql.data());
  // A second statement behind the first would otherwise be dropped or, in a caller that
  // loops over tails, run: refuse the whole text before anything runs.
  if (skip_blanks_and_comments(sql, consumed) != sql.size()) {
    throw SqliteError(SqliteErrorKind::Other, SQLITE_MISUSE, "You can only execute one statement at a time.");
  }
  return statement;
}

// Acts only in autocommit mode, that is when no transaction is open, because SQLite refuses a
// BEGIN inside another. Later changes therefore join the same transaction.
void SqliteCursor::begin_if_changing(std::string_view sql) {
  if (sqlite3_get_autocommit(db_) != 0 && starts_data_change(sql)) run_simple(db_, "BEGIN");
}

void SqliteCursor::bind(sqlite3_stmt* statement, std::span<const SqlValue> parameters) {
  // The count must match exactly, since SQLite would take an unbound parameter as NULL without an
  // error.
  const int wanted = sqlite3_bind_parameter_count(statement);
  if (static_cast<std::size_t>(wanted) != parameters.size()) {
    throw SqliteError(SqliteErrorKind::Other, SQLITE_RANGE,
                      "Incorrect number of bindings supplied. The current statement uses " + std::to_string(wanted) +
                          ", and there are " + std::to_string(parameters.size()) + " supplied.");
  }
  for (int i = 0; i < wanted; ++i) {
    const SqlValue& value = parameters[static_cast<std::size_t>(i)];
    int rc = SQLITE_OK;
    if (const auto* text = std::get_if<std::string>(&value)) {
      // The texts outlive every step of the statement that reads them (see execute).
      rc = sqlite3_bind_text64(statement, i + 1, text->data(), text->size(), SQLITE_STATIC, SQLITE_UTF8);
    } else if (const auto* integer = std::get_if<long long>(&value)) {
      rc = sqlite3_bind_int64(statement, i + 1, *integer);
    } else if (const auto* real = std::get_if<double>(&value)) {
      rc = sqlite3_bind_double(statement, i + 1, *real);
    } else {
      rc = sqlite3_bind_null(statement, i + 1);
    }
    if (rc != SQLITE_OK) throw SqliteError::from_engine(db_, rc);
  }
}

void SqliteCursor::execute(std::string_view sql, std::span<const SqlValue> parameters) {
  // The old statement goes before the parameters it points into, and before the new text is
  // checked, so a refused text leaves no rows to fetch.
  statement_.reset();
  kept_parameters_.clear();
  has_row_ = false;
  SqliteStatement statement = prepare(sql);
  if (!statement) return;  // only blanks and comments
  // Rows are fetched after this call returns, when the caller's parameters may be gone:
  // the statement reads copies of them.
  std::vector<SqlValue> kept(parameters.begin(), parameters.end());
  // Binding comes before the BEGIN, so a wrong number of parameters does not leave a transaction
  // open.
  bind(statement.get(), kept);
  begin_if_changing(sql);
  const int rc = sqlite3_step(statement.get());
  if (rc == SQLITE_ROW) {
    // Moving the vector hands over its storage, so the strings stay at the addresses that were
    // bound. Only a statement with a row waiting is kept; a finished one is released on return.
    kept_parameters_ = std::move(kept);
    statement_ = std::move(statement);
    has_row_ = true;
  } else if (rc != SQLITE_DONE) {
    throw SqliteError::from_engine(db_, rc);
  }
}

// Prepares the text once and runs it for each row. A failing row throws and leaves the changes of
// the earlier rows in the open transaction, for the caller to roll back or commit.
void SqliteCursor::executemany(std::string_view sql, std::span<const SqlRow> rows) {
  statement_.reset();
  kept_parameters_.clear();
  has_row_ = false;
  SqliteStatement statement = prepare(sql);
  if (!statement) return;
  begin_if_changing(sql);
  for (const SqlRow& row : rows) {
    bind(statement.get(), row);
    const int rc = sqlite3_step(statement.get());
    if (rc == SQLITE_ROW) {
      throw SqliteError(SqliteErrorKind::Other, SQLITE_MISUSE, "executemany() can only execute DML statements.");
    }
    if (rc != SQLITE_DONE) throw SqliteError::from_engine(db_, rc);
    // A statement that has been stepped takes new bindings only after a reset.
    sqlite3_reset(statement.get());
  }
}

// Returns the row the statement already stands on and then steps ahead, so has_row_ tells whether
// another one is waiting. The values are copied out first, as the next step makes them invalid.
std::optional<SqlRow> SqliteCursor::fetchone() {
  if (!has_row_) return std::nullopt;
  SqlRow row = read_row(statement_.get());
  const int rc = sqlite3_step(statement_.get());
  if (rc != SQLITE_ROW) {
    has_row_ = false;
    // Released as soon as the rows run out, so that outside a transaction a finished query no
    // longer holds a read lock.
    statement_.reset();
    kept_parameters_.clear();
    if (rc != SQLITE_DONE) throw SqliteError::from_engine(db_, rc);
  }
  return row;
}

std::vector<SqlRow> SqliteCursor::fetchall() {
  std::vector<SqlRow> rows;
  while (auto row = fetchone()) rows.push_back(std::move(*row));
  return rows;
}

// Does nothing without an open transaction, for which SQLite would report an error.
void SqliteConnection::commit() {
  if (db_ && sqlite3_get_autocommit(db_.get()) == 0) run_simple(db_.get(), "COMMIT");
}

void SqliteConnection::rollback() {
  if (db_ && sqlite3_get_autocommit(db_.get()) == 0) run_simple(db_.get(), "ROLLBACK");
}

SqliteDbOperation::SqliteDbOperation() : log_(db_operation_log()) {}

std::optional<SqliteDb> SqliteDbOperation::open(const std::string& real) const {
  sqlite3* raw = nullptr;
  // Never creates: the callers made or checked the file, and a link put in its place since
  // is not followed.
  const int rc = sqlite3_open_v2(real.c_str(), &raw, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOFOLLOW, nullptr);
  // SQLite usually hands out a handle even when the open fails; it carries the message and has to
  // be closed all the same.
  SqliteHandle db(raw);
  if (rc != SQLITE_OK) {
    log_->error("Database error: %s", SqliteError::from_engine(db.get(), rc).what());
    return std::nullopt;
  }
  sqlite3_busy_timeout(db.get(), kBusyTimeoutMs);
  // The plain pointer is taken before the owner is moved from, and the cursor only borrows it.
  sqlite3* handle = db.get();
  return SqliteDb{SqliteConnection(std::move(db)), SqliteCursor(handle)};
}

std::optional<SqliteDb> SqliteDbOperation::create_db(const std::string& db_path, mode_t mode) const {
  if (db_path.empty()) {
    log_->error("db path is not input");
    return std::nullopt;
  }
  const std::string real = ResolvedPath(db_path);
  // The file exists with its final mode before SQLite opens it, so its journals, which
  // take the database's mode, are never wider either. A link at the name is not followed.
  // Read-only: changing the mode needs no write access, which an owner may have taken from
  // the file (0400); O_NONBLOCK, so that a FIFO in its place does not hold the open.
  UniqueFd file = OpenInCanonicalParent(real, O_RDONLY | O_CREAT | O_NONBLOCK, mode);
  // fchmod is needed besides the mode given at the open: the umask may narrow that one, and it has
  // no effect on a file that already exists.
  if (!file || fchmod(file.get(), mode) != 0) {
    log_->error("Database error: %s", os_error_text(errno, real));
    return std::nullopt;
  }
  // Closed before SQLite opens the file: closing any descriptor of a file drops the POSIX locks
  // that the process holds on it, and SQLite relies on these.
  file.reset();
  return open(real);
}

bool SqliteDbOperation::check_open_db(const std::string& db_path) const {
  const UniqueFd file(::open(db_path.c_str(), O_RDONLY | O_CLOEXEC));
  int error = file ? 0 : errno;
  struct stat st {};
  // A directory can be opened for reading without an error, so it needs a test of its own.
  if (file && fstat(file.get(), &st) == 0 && S_ISDIR(st.st_mode)) error = EISDIR;
  if (error == 0) return true;
  if (error == ENOENT) {
    log_->error("[Critical] Database does not exist: %s", db_path);
  } else if (error == EACCES || error == EPERM) {
    log_->error("[Critical] Database permission denied: %s", db_path);
  } else {
    log_->error("Database error: %s", os_error_text(error, db_path));
  }
  return false;
}

std::optional<SqliteDb> SqliteDbOperation::connect_db(const std::string& db_path) const {
  if (!check_open_db(db_path)) return std::nullopt;
  return open(ResolvedPath(db_path));
}

// Exceptions of other types are ignored, and errors of kind Other, such as a violated constraint,
// are not logged; a caller of execute_db sees these only as a null result.
void SqliteDbOperation::get_db_error(const std::exception& error) const {
  const auto* db_error = dynamic_cast<const SqliteError*>(&error);
  if (db_error == nullptr) return;
  const std::string text = db_error->what();
  switch (db_error->kind()) {
    case SqliteErrorKind::Operational:
      // The table test comes first because a table name may hold the word column: "no such table:
      // column_info" matches both.
      if (text.find("no such table") != std::string::npos) {
        log_->error("The database table name has been modified or deleted. err: %s", text);
      } else if (text.find("column") != std::string::npos) {
        log_->error("The database table colomn header has been modified or deleted. err: %s", text);
      } else {
        log_->error("Database error: %s", text);
      }
      return;
    case SqliteErrorKind::Database:
      log_->error("[Critical] Database error: %s", text);
      return;
    case SqliteErrorKind::Other:
      return;
  }
}

SqliteCursor* SqliteDbOperation::execute_db(SqliteCursor& cursor, std::string_view sql,
                                            std::span<const SqlValue> parameters) const {
  try {
    cursor.execute(sql, parameters);
    return &cursor;
  } catch (const std::exception& error) {
    get_db_error(error);
    return nullptr;
  }
}

SqliteCursor* SqliteDbOperation::executemany_db(SqliteCursor& cursor, std::string_view sql,
                                                std::span<const SqlRow> rows) const {
  // An empty list gives null too, without touching the cursor, so null does not by itself mean a
  // failure.
  if (rows.empty()) return nullptr;
  try {
    cursor.executemany(sql, rows);
    return &cursor;
  } catch (const std::exception& error) {
    get_db_error(error);
    return nullptr;
  }
}

const std::shared_ptr<Logger>& db_operation_log() {
  static const std::shared_ptr<Logger> log = run_log::init_log("db_operation.log");
  return log;
}

}  // namespace travek::support
