/*
 * Exercises SqliteDbOperation on real database files: creating, connecting, running one or many
 * statements, and the text logged for each kind of failure. Failures come back as an empty
 * optional or a null cursor, so the tests read the captured log to tell them apart, including
 * those meant to be silent. Each test works in its own temporary directory. Cases that need
 * another user or a read-only mount run in a child process, whose log lines return over standard
 * output, so the parent's credentials and mounts stay as they were.
 */
#include "support/sqlite_db.h"

#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <iostream>

#include "capture_log.h"
#include "testing/fake_machine.h"
#include "testing/testing.h"

namespace travek::support {
namespace {

namespace fs = std::filesystem;
using travek::support::testing::CaptureLog;
using travek::testing::ModeOf;
using travek::testing::TempDir;

// Shared fixture: a scratch directory, an operation object and the log it writes to. Tests that
// provoke several failures clear the records in between, so that each comparison covers one step.
class SqliteDbTest : public ::testing::Test {
 protected:
  // Throws on failure because gtest's ASSERT macros work only in functions returning void; the
  // exception ends the test instead.
  SqliteDb Create(const fs::path& path) {
    std::optional<SqliteDb> db = op.create_db(path.string());
    if (!db) throw std::runtime_error("create_db failed: " + path.string());
    return std::move(*db);
  }
  // The table name is spliced into the SQL, since a name cannot be a bound parameter. The table
  // must exist: the cursor is used without a null check.
  long long Count(SqliteCursor& cursor, const std::string& table) {
    auto rows = op.execute_db(cursor, "SELECT count(*) FROM " + table)->fetchall();
    return std::get<long long>(rows.at(0).at(0));
  }

  // Declaration order matters: log refers to the object capture owns, and op is built from
  // capture. The directory comes first and is therefore destroyed last.
  TempDir dir;
  std::shared_ptr<CaptureLog> capture = std::make_shared<CaptureLog>();
  CaptureLog& log = *capture;
  SqliteDbOperation op{capture};
};

TEST_F(SqliteDbTest, CreateMakesOwnerOnlyFilesAndResetsAnExistingOne) {
  const fs::path path = dir / "new.db";
  const mode_t old_umask = umask(0);  // the mode must come from the create itself
  SqliteDb db = Create(path);
  // The umask belongs to the whole process, so it is put back before anything else creates a file.
  umask(old_umask);
  EXPECT_EQ(ModeOf(path), 0600);
  // An open write transaction has its rollback journal, which takes the database's mode.
  ASSERT_NE(op.execute_db(db.cursor, "CREATE TABLE t (a INT)"), nullptr);
  // The insert opens a transaction that stays open until the commit below, which is why the
  // journal can be examined in between.
  ASSERT_NE(op.execute_db(db.cursor, "INSERT INTO t VALUES (1)"), nullptr);
  ASSERT_TRUE(fs::exists(dir / "new.db-journal"));
  EXPECT_EQ(ModeOf(dir / "new.db-journal"), 0600);
  db.connection.commit();
  db.connection.close();

  ASSERT_EQ(chmod(path.c_str(), 0644), 0);
  SqliteDb again = Create(path);
  EXPECT_EQ(ModeOf(path), 0600);
  // Creating over an existing database narrows its mode from 0644 to 0600 but keeps its content:
  // the row committed earlier is still there.
  EXPECT_EQ(Count(again.cursor, "t"), 1);
  EXPECT_TRUE(log.records.empty());
}

TEST_F(SqliteDbTest, CreateRefusesAnEmptyPathAndADanglingLink) {
  EXPECT_FALSE(op.create_db(""));
  fs::create_symlink(dir / "elsewhere.db", dir / "link.db");
  EXPECT_FALSE(op.create_db((dir / "link.db").string()));
  // The link's target must not come into being: following the link would create a database at a
  // place the caller did not name.
  EXPECT_FALSE(fs::exists(dir / "elsewhere.db"));
  ASSERT_EQ(log.records.size(), 2u);
  EXPECT_EQ(log.records[0].message, "db path is not input");
  // rfind with position 0 tests for a prefix, leaving the rest of the message open.
  EXPECT_EQ(log.records[1].message.rfind("Database error: ", 0), 0u) << log.records[1].message;
}

TEST_F(SqliteDbTest, ConnectNeverCreates) {
  const fs::path path = dir / "missing.db";
  EXPECT_FALSE(op.connect_db(path.string()));
  EXPECT_FALSE(fs::exists(path));
  EXPECT_EQ(log.messages(), std::vector<std::string>{"[Critical] Database does not exist: " + path.string()});
  EXPECT_EQ(log.records[0].level, LogLevel::ERROR);

  log.records.clear();
  EXPECT_FALSE(op.connect_db(dir.path().string()));
  ASSERT_EQ(log.records.size(), 1u);
  EXPECT_EQ(log.records[0].message.rfind("Database error: Is a directory", 0), 0u) << log.records[0].message;
}

TEST_F(SqliteDbTest, ErrorTextsByKind) {
  // Connecting to this file succeeds; the error appears when the first statement makes SQLite read
  // the header. The case therefore expects its message from execute_db and not from connect_db.
  travek::testing::WriteFile(dir / "garbage.db", std::string(4096, 'x'));
  struct Case {
    const char* what;
    // An empty string means that no extra statement runs before the tested one.
    const char* setup;  // run first on the same connection; nullptr: the garbage file
    const char* sql;
    std::vector<std::string> logged;
  };
  const std::vector<Case> cases = {
      {"dropped table", "DROP TABLE t", "INSERT INTO t VALUES (1, 'a')",
       {"The database table name has been modified or deleted. err: no such table: t"}},
      {"missing column on insert", "", "INSERT INTO t (id, size) VALUES (1, 2)",
       {"The database table colomn header has been modified or deleted. err: table t has no column named size"}},
      {"missing column on select", "", "SELECT size FROM t",
       {"The database table colomn header has been modified or deleted. err: no such column: size"}},
      {"syntax", "", "SELEC 1", {"Database error: near \"SELEC\": syntax error"}},
      {"not a database", nullptr, "SELECT * FROM sqlite_master", {"[Critical] Database error: file is not a database"}},
      {"UNIQUE violation, silently", "INSERT INTO t VALUES (1, 'a')", "INSERT INTO t VALUES (1, 'b')", {}},
      {"wrong number of parameters, silently", "", "INSERT INTO t VALUES (?, ?)", {}},
  };
  int n = 0;
  for (const auto& c : cases) {
    // A file per case keeps a dropped table or an inserted row from reaching the next case.
    const fs::path path = dir / ("case" + std::to_string(n++) + ".db");
    if (c.setup != nullptr) {
      // This connection lasts for the block only, so the table must already be in the file when
      // connect_db opens it again. No commit is needed for the CREATE TABLE.
      SqliteDb made = Create(path);
      ASSERT_NE(op.execute_db(made.cursor, "CREATE TABLE t (id INT PRIMARY KEY, name TEXT)"), nullptr);
    }
    std::optional<SqliteDb> db = op.connect_db((c.setup != nullptr ? path : dir / "garbage.db").string());
    ASSERT_TRUE(db) << c.what;
    if (c.setup != nullptr && *c.setup != '\0') {
      ASSERT_NE(op.execute_db(db->cursor, c.setup), nullptr) << c.what;
    }
    // Drops whatever the setup logged, so that the comparison below covers the tested statement
    // alone. An empty expected list thus proves that the failure was silent.
    log.records.clear();
    EXPECT_EQ(op.execute_db(db->cursor, c.sql), nullptr) << c.what;
    EXPECT_EQ(log.messages(), c.logged) << c.what;
    for (const auto& record : log.records) EXPECT_EQ(record.level, LogLevel::ERROR) << c.what;
  }
}

TEST_F(SqliteDbTest, StackedStatementRunsNothing) {
  SqliteDb db = Create(dir / "s.db");
  ASSERT_NE(op.execute_db(db.cursor, "CREATE TABLE t (a TEXT)"), nullptr);
  for (const char* sql : {"SELECT 1; DROP TABLE t", "INSERT INTO t VALUES ('x'); DROP TABLE t",
                          "SELECT 1 /* c */ ;\n DROP TABLE t -- tail"}) {
    EXPECT_EQ(op.execute_db(db.cursor, sql), nullptr) << sql;
  }
  // A NUL byte does not hide a second statement either.
  EXPECT_EQ(op.execute_db(db.cursor, std::string_view("SELECT 1\0; DROP TABLE t", 24)), nullptr);
  // The count checks two things at once: the table was not dropped, and the INSERT ahead of the
  // second DROP did not run either.
  EXPECT_EQ(Count(db.cursor, "t"), 0);
  EXPECT_NE(sqlite3_get_autocommit(db.connection.get()), 0) << "no transaction was opened";
  // Blanks, a semicolon and comments after the one statement are fine.
  EXPECT_NE(op.execute_db(db.cursor, "SELECT 1;  -- done\n/* end */"), nullptr);
}

TEST_F(SqliteDbTest, ParametersAreBoundNotSpliced) {
  SqliteDb db = Create(dir / "p.db");
  ASSERT_NE(op.execute_db(db.cursor, "CREATE TABLE t (a TEXT, b INT, c REAL, d TEXT)"), nullptr);
  const std::string hostile = "x'); DROP TABLE t; --";
  // One value of each kind: text, integer, real and null. Comparing the whole row after reading it
  // back shows that the types survive as well as the quoted text.
  const SqlRow row = {hostile, 7LL, 2.5, nullptr};
  ASSERT_NE(op.execute_db(db.cursor, "INSERT INTO t VALUES (?, ?, ?, ?)", row), nullptr);
  SqliteCursor* read = op.execute_db(db.cursor, "SELECT * FROM t WHERE a = ?", std::vector<SqlValue>{hostile});
  ASSERT_NE(read, nullptr);
  EXPECT_EQ(read->fetchall(), std::vector<SqlRow>{row});
}

TEST_F(SqliteDbTest, ExecutemanyIsOneTransactionUntilCommit) {
  const fs::path path = dir / "m.db";
  SqliteDb db = Create(path);
  ASSERT_NE(op.execute_db(db.cursor, "CREATE TABLE t (a INT, b TEXT)"), nullptr);
  EXPECT_EQ(op.executemany_db(db.cursor, "INSERT INTO t VALUES (?, ?)"), nullptr);
  EXPECT_TRUE(log.records.empty()) << "no rows: none, silently";

  std::vector<SqlRow> rows;
  for (long long i = 0; i < 100; ++i) rows.push_back({i, "row " + std::to_string(i)});
  ASSERT_NE(op.executemany_db(db.cursor, "INSERT INTO t VALUES (?, ?)", rows), nullptr);
  // Zero means that autocommit is off, so the transaction begun for the batch is still open and
  // the caller decides when to commit.
  EXPECT_EQ(sqlite3_get_autocommit(db.connection.get()), 0);
  // A second connection sees committed data only, which makes it the witness for what the batch
  // has really stored.
  std::optional<SqliteDb> other = op.connect_db(path.string());
  ASSERT_TRUE(other);
  EXPECT_EQ(Count(other->cursor, "t"), 0) << "not visible before the commit";
  db.connection.commit();
  EXPECT_EQ(Count(other->cursor, "t"), 100);

  // A failing row ends the batch with none; closing without commit drops the rows before it.
  rows.push_back(SqlRow{1LL});
  // The rows now hold the 100 good ones followed by one with a single value for two placeholders.
  // The batch fails at that last row, after the others were inserted, and the count stays 100
  // instead of growing to 200.
  ASSERT_EQ(op.executemany_db(db.cursor, "INSERT INTO t VALUES (?, ?)", rows), nullptr);
  db.connection.close();
  EXPECT_EQ(Count(other->cursor, "t"), 100);
}

// Runs body in a child process in a mount namespace of its own after setup (dropping to the
// nobody user, mounting a file system) and returns the lines it logged. The body answers
// whether its results were the expected ones.
std::vector<std::string> LoggedInChild(const std::function<bool(SqliteDbOperation&)>& body,
                                       const std::function<bool()>& setup) {
  // Exit code 3 means that the setup failed and 4 that the body's results were wrong, so a failed
  // expectation shows which step to look at. The log is built inside the child and printed,
  // because the child's memory does not reach the parent.
  auto result = travek::testing::RunInFakeMachine({}, [&] {
    if (!setup()) return 3;
    auto child_log = std::make_shared<CaptureLog>();
    SqliteDbOperation child_op(child_log);
    if (!body(child_op)) return 4;
    for (const auto& message : child_log->messages()) std::cout << message << "\n";
    std::cout.flush();
    return 0;
  });
  EXPECT_EQ(result.exitCode, 0) << result.err;
  std::vector<std::string> lines;
  std::string line;
  // Splits the output at line breaks. Text after the last break would be dropped, but each message
  // is printed with one.
  for (char c : result.out) {
    if (c == '\n') {
      lines.push_back(line);
      line.clear();
    } else {
      line.push_back(c);
    }
  }
  return lines;
}

TEST_F(SqliteDbTest, PermissionFailures) {
  TRAVEK_REQUIRE_ROOT();
  const fs::path path = dir / "root.db";
  {
    SqliteDb db = Create(path);
    ASSERT_NE(op.execute_db(db.cursor, "CREATE TABLE t (a INT)"), nullptr);
  }
  // Lets the nobody user enter the directory, so that the refusal comes from the file's own 0600
  // mode.
  ASSERT_EQ(chmod(dir.path().c_str(), 0755), 0);
  // The group has to change first: after setuid the process no longer has the right to change it.
  const auto as_nobody = [] { return setgid(65534) == 0 && setuid(65534) == 0; };
  EXPECT_EQ(LoggedInChild([&](SqliteDbOperation& o) { return !o.connect_db(path.string()); }, as_nobody),
            std::vector<std::string>{"[Critical] Database permission denied: " + path.string()});

  // The same database on a file system mounted read-only: reading works, writing is refused.
  const fs::path mnt = dir / "ro";
  fs::create_directory(mnt);
  // The file system is mounted writable, filled and then remounted read-only, since the copy could
  // not be made afterwards.
  const auto read_only = [&] {
    if (mount("tmpfs", mnt.c_str(), "tmpfs", 0, "size=1m") != 0) return false;
    std::error_code ec;
    fs::copy_file(path, mnt / "root.db", ec);
    return !ec && mount(nullptr, mnt.c_str(), nullptr, MS_REMOUNT | MS_RDONLY, nullptr) == 0;
  };
  const auto lines = LoggedInChild(
      [&](SqliteDbOperation& o) {
        std::optional<SqliteDb> db = o.connect_db((mnt / "root.db").string());
        return db && o.execute_db(db->cursor, "SELECT * FROM t") != nullptr &&
               o.execute_db(db->cursor, "INSERT INTO t VALUES (1)") == nullptr &&
               !o.create_db((mnt / "new.db").string());
      },
      read_only);
  // Reading logs nothing, so the two lines belong to the refused INSERT and the refused create, in
  // that order.
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0], "Database error: attempt to write a readonly database");
  EXPECT_EQ(lines[1], "Database error: Read-only file system: '" + (mnt / "new.db").string() + "'");
}

TEST_F(SqliteDbTest, CreateReopensADatabaseItsOwnerNarrowed) {
  TRAVEK_REQUIRE_ROOT();  // root opens whatever the mode: the owner here is the nobody user
  ASSERT_EQ(chmod(dir.path().c_str(), 0755), 0);
  const fs::path own = dir / "own";
  fs::create_directory(own);
  // The nobody user needs a directory of its own, because creating a database also means creating
  // files beside it.
  ASSERT_EQ(chown(own.c_str(), 65534, 65534), 0);
  const auto as_nobody = [] { return setgid(65534) == 0 && setuid(65534) == 0; };
  // Made read-only or readable by others: opened, owner-only again, and writable.
  const auto lines = LoggedInChild(
      [&](SqliteDbOperation& o) {
        for (const mode_t mode : {0400, 0440, 0444, 0640}) {
          // to_string writes the mode in decimal, so 0400 gives "m256.db" and 0640 gives
          // "m416.db". The names just have to differ.
          const fs::path path = own / ("m" + std::to_string(mode) + ".db");
          {
            // The inner block closes this connection before the mode changes, so the second
            // create_db has to open the file afresh under the narrowed mode.
            std::optional<SqliteDb> made = o.create_db(path.string());
            if (!made || !o.execute_db(made->cursor, "CREATE TABLE t (a INT)")) return false;
          }
          if (chmod(path.c_str(), mode) != 0) return false;
          std::optional<SqliteDb> db = o.create_db(path.string());
          if (!db || ModeOf(path) != 0600 || !o.execute_db(db->cursor, "INSERT INTO t VALUES (1)")) {
            // Printed instead of returned as a failure, so the loop goes on to the remaining
            // modes. Each such line reaches the parent and breaks the comparison with an empty
            // list.
            std::cout << "refused with mode 0" << std::oct << mode << std::dec << "\n";
          }
        }
        return true;
      },
      as_nobody);
  EXPECT_EQ(lines, std::vector<std::string>{});
}

}  // namespace
}  // namespace travek::support
