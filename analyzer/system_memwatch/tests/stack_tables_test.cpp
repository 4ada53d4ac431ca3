// A sampler output file in the data directory becomes report.json and the stack tables of
// memwatch.db: real files, real SQLite databases, output made by leakwatch's printer.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "console.h"
#include "memwatch/mem_data_storage.h"
#include "memwatch/report_parser.h"
#include "memwatch/tables_setting.h"
#include "report_fixture.h"
#include "support/public_function.h"
#include "capture_log.h"
#include "support/json_line.h"
#include "support/sqlite_db.h"
#include "testing/testing.h"

namespace travek::memwatch {
namespace {

namespace fs = std::filesystem;
namespace fx = fixture;
using support::SqlRow;
using support::SqlValue;
using travek::testing::ReadFile;
using travek::testing::TempDir;
using travek::testing::WriteFile;

// Whether a captured record holds the text.
bool Holds(const support::testing::CaptureLog& log, const std::string& part) {
  for (const auto& m : log.messages()) {
    if (m.find(part) != std::string::npos) return true;
  }
  return false;
}

std::vector<SqlRow> Query(const fs::path& db, const std::string& sql) {
  support::SqliteDbOperation operation(std::make_shared<support::testing::CaptureLog>());
  std::optional<support::SqliteDb> open = operation.connect_db(db);
  if (!open) return {};
  open->cursor.execute(sql);
  return open->cursor.fetchall();
}

std::vector<std::string> Tables(const fs::path& db) {
  std::vector<std::string> names;
  for (const SqlRow& row : Query(db, "SELECT name FROM sqlite_master WHERE type = 'table' ORDER BY name")) {
    names.push_back(std::get<std::string>(row[0]));
  }
  return names;
}

class StackTables : public ::testing::Test {
 protected:
  // Spools `text` as the sampler run does and parses it.
  ParseResult Run(const std::string& text) {
    WriteFile(output(), text, 0600);
    LeakReportParser parser(log, storage_log);
    return parser.handle_result(output(), data.path());
  }
  fs::path output() const { return data / "sampler_output.txt"; }
  fs::path db() const { return data / "memwatch.db"; }

  TempDir data;
  std::shared_ptr<support::testing::CaptureLog> log = std::make_shared<support::testing::CaptureLog>();
  std::shared_ptr<support::testing::CaptureLog> storage_log = std::make_shared<support::testing::CaptureLog>();
};

SqlRow TimeRow(long long t, long long id, long long size, long long count, std::string dist, long long pid) {
  return {t, id, size, count, std::move(dist), pid};
}

TEST_F(StackTables, OutputBecomesReportJsonAndBothTables) {
  fx::Stack a0 = fx::MakeStack(7, 100, 3), a1 = fx::MakeStack(7, 300, 3);
  a0.frames[1] = std::string(320, 'w') + " [/bin/app] [unknown]";  // wrapped over three lines
  const fx::Stack b1 = fx::MakeStack(9, 64);
  const std::string text = fx::AttachLine(4242) + fx::Report(0, {a0}) + fx::Report(1, {a1, b1}) + fx::Report(2, {b1});
  const ParseResult result = Run(text);
  EXPECT_TRUE(result.parsed);
  EXPECT_EQ(result.pieces, 4u);
  EXPECT_EQ(result.intervals_seen, 3u);

  // The streamed file holds exactly what the writer makes of the whole text.
  EXPECT_EQ(ReadFile(data / "report.json"), support::dump_json_line(nlohmann::ordered_json(text)));
  struct stat st {};
  ASSERT_EQ(stat((data / "report.json").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(stat(db().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  const std::vector<SqlRow> stacks = {
      {7LL, a0.frames[0], fx::StoredFrames(a0), 2LL, 2LL, 2LL},
      {9LL, b1.frames[0], fx::StoredFrames(b1), 1LL, 2LL, 2LL},
  };
  EXPECT_EQ(Query(db(), "SELECT * FROM mem_stack_data ORDER BY rowid"), stacks);
  const std::vector<SqlRow> times = {
      TimeRow(0, 7, 100, a0.count, a0.distribution, 4242),
      TimeRow(0, 9, 0, 0, "", -1),  // back-filled when stack 9 first appears
      TimeRow(1, 7, 300, a1.count, a1.distribution, 4242),
      TimeRow(1, 9, 64, b1.count, b1.distribution, 4242),
      TimeRow(2, 7, 0, 0, "", -1),
      TimeRow(2, 9, 64, b1.count, b1.distribution, 4242),
  };
  EXPECT_EQ(Query(db(), "SELECT * FROM mem_stack_time_data ORDER BY rowid"), times);
  EXPECT_TRUE(Holds(*storage_log, "create table: mem_stack_data"));
  EXPECT_TRUE(Holds(*storage_log, "create table: mem_stack_time_data"));
}

TEST_F(StackTables, SchemasAreThoseOuterReadersKnow) {
  ASSERT_TRUE(Run(fx::Report(0, {fx::MakeStack(1, 10)})).parsed);
  const std::vector<SqlRow> sql = Query(db(), "SELECT name, sql FROM sqlite_master WHERE type = 'table' ORDER BY rowid");
  const std::vector<SqlRow> want = {
      {std::string("mem_stack_data"),
       std::string("CREATE TABLE mem_stack_data (stack_id INT PRIMARY KEY, stack_name TEXT, stack_info TEXT, "
                   "increase_count INT, show_count INT, max_time_id INT)")},
      {std::string("mem_stack_time_data"),
       std::string("CREATE TABLE mem_stack_time_data (time_id INT, stack_id INT, alloc_size INT, alloc_count INT, "
                   "alloc_distribution TEXT, alloc_pid INT, FOREIGN KEY (stack_id) REFERENCES mem_stack(stack_id))")},
  };
  EXPECT_EQ(sql, want);
  const auto columns = [&](const std::string& table) {
    std::vector<SqlRow> out;
    for (SqlRow row : Query(db(), "PRAGMA table_info(" + table + ")")) out.push_back({row[1], row[2], row[5]});
    return out;
  };
  const std::string T = "TEXT", I = "INT";
  EXPECT_EQ(columns("mem_stack_data"),
            (std::vector<SqlRow>{{std::string("stack_id"), I, 1LL}, {std::string("stack_name"), T, 0LL},
                                 {std::string("stack_info"), T, 0LL}, {std::string("increase_count"), I, 0LL},
                                 {std::string("show_count"), I, 0LL}, {std::string("max_time_id"), I, 0LL}}));
  EXPECT_EQ(columns("mem_stack_time_data"),
            (std::vector<SqlRow>{{std::string("time_id"), I, 0LL}, {std::string("stack_id"), I, 0LL},
                                 {std::string("alloc_size"), I, 0LL}, {std::string("alloc_count"), I, 0LL},
                                 {std::string("alloc_distribution"), T, 0LL}, {std::string("alloc_pid"), I, 0LL}}));
  EXPECT_EQ(Query(db(), "PRAGMA foreign_key_list(mem_stack_time_data)").at(0).at(2), SqlValue(std::string("mem_stack")));

  const std::vector<TableSetting> settings = init_table_setting();
  ASSERT_EQ(settings.size(), 2u);
  EXPECT_EQ(settings[0].format, "stack_id,stack_name,stack_info,increase_count,show_count,max_time_id");
  EXPECT_EQ(settings[1].format, "time_id,stack_id,alloc_size,alloc_count,alloc_distribution,alloc_pid");
}

// The sampler run's data directory: <result>/data, so that common_info measures <result>.
class CommonInfo : public StackTables {
 protected:
  fs::path data_dir() const { return data / "result/data"; }
  ParseResult RunIn(const std::string& text) {
    fs::create_directories(data_dir());
    WriteFile(data_dir() / "sampler_output.txt", text, 0600);
    const ParseResult result = LeakReportParser(log, storage_log).handle_result(data_dir() / "sampler_output.txt",
                                                                                data_dir());
    fs::remove(data_dir() / "sampler_output.txt");  // as the sampler run does before the size is taken
    return result;
  }
  fs::path db() const { return data_dir() / "memwatch.db"; }
};

TEST_F(CommonInfo, RunWithoutStacksLeavesBothTablesEmptyAndOneInfoRow) {
  EXPECT_TRUE(RunIn(fx::AttachLine(1) + fx::Report(0, {}) + fx::Report(1, {})).parsed);
  fs::create_directory(data_dir() / "log");
  WriteFile(data_dir() / "log/collection.log", std::string(2 << 20, 'l'));  // logs are not counted
  WriteFile(data_dir() / "usage.txt", std::string(3 << 20, 'u'));
  // Everything under the result directory but the logs: usage.txt, report.json, the database.
  const auto counted = (3 << 20) + fs::file_size(data_dir() / "report.json") + fs::file_size(db());
  char size[32];
  std::snprintf(size, sizeof size, "%.3f MB", static_cast<double>(counted) / 1048576);
  write_common_info(db(), 1767225600, 1767225661);
  EXPECT_EQ(Tables(db()), (std::vector<std::string>{"common_info", "mem_stack_data", "mem_stack_time_data"}));
  EXPECT_TRUE(Query(db(), "SELECT * FROM mem_stack_data").empty());
  EXPECT_TRUE(Query(db(), "SELECT * FROM mem_stack_time_data").empty());
  const std::vector<SqlRow> info = Query(db(), "SELECT * FROM common_info");
  ASSERT_EQ(info.size(), 1u);
  EXPECT_EQ(info[0][0], SqlValue(support::timestamp_to_timeformat(1767225600)));
  EXPECT_EQ(info[0][1], SqlValue(support::timestamp_to_timeformat(1767225661)));
  EXPECT_EQ(info[0][2], SqlValue(std::string(size)));
  EXPECT_EQ(Query(db(), "SELECT sql FROM sqlite_master WHERE name = 'common_info'"),
            (std::vector<SqlRow>{{std::string(
                "CREATE TABLE common_info (start_time varchar[255], end_time varchar(255), size varchar(255))")}}));
  // Each task has a new database: a second common_info is an error, not a second row.
  EXPECT_THROW(write_common_info(db(), 1, 2), std::runtime_error);
  EXPECT_EQ(Query(db(), "SELECT count(*) FROM common_info"), (std::vector<SqlRow>{{1LL}}));
}

TEST_F(CommonInfo, ParseFailureLeavesOnlyCommonInfo) {
  EXPECT_FALSE(RunIn(fx::AttachLine(1)).parsed);
  write_common_info(db(), 10, 20);
  EXPECT_EQ(Tables(db()), (std::vector<std::string>{"common_info"}));
}

TEST_F(StackTables, ParseFailureCreatesNoStackTable) {
  // The failure shows only in the last piece, after thousands of rows went into the
  // database: they are rolled back with the tables.
  const std::string error = zelvo_utils::Output::Render(zelvo_utils::Output::Kind::kError, "ERROR: map read failed");
  std::string text;
  for (int k = 0; k < 4200; ++k) text += fx::Report(k, {});
  text += fx::Report(4200, {fx::MakeStack(3, 30)}) + fx::Report(4201, {}) + error;
  const ParseResult result = Run(text);
  EXPECT_FALSE(result.parsed);
  EXPECT_EQ(result.pieces, 4203u);
  EXPECT_EQ(result.intervals_seen, 4201u);
  EXPECT_TRUE(fs::exists(db()));
  EXPECT_TRUE(Tables(db()).empty());
  EXPECT_EQ(ReadFile(data / "report.json"), support::dump_json_line(nlohmann::ordered_json(text)));

  const ParseResult none = Run("Attaching to pid 1, Ctrl+C to quit.\n");
  EXPECT_FALSE(none.parsed);
  EXPECT_EQ(none.pieces, 1u);
  EXPECT_TRUE(Tables(db()).empty());
}

TEST_F(StackTables, ReportJsonBytesOfUnusualText) {
  // A character across the first read's end, a non-ASCII letter, the escape sequences of
  // the console writer, a character beyond the BMP, and bytes that are no UTF-8 (dropped,
  // as when the output is read as text).
  std::string text(65535, 'x');
  text += "\xC3\xA9 \x1b[0m \xF0\x9F\x98\x80 \"q\" \\ \t\xFF\xC3\n";
  const std::string expected_tail = "\\u00e9 \\u001b[0m \\ud83d\\ude00 \\\"q\\\" \\\\ \\t\\n\"";
  EXPECT_FALSE(Run(text).parsed);
  const std::string json = ReadFile(data / "report.json");
  EXPECT_EQ(json, "\"" + std::string(65535, 'x') + expected_tail);
  EXPECT_TRUE(nlohmann::json::accept(json));
}

TEST_F(StackTables, LateStackBackFillsAcrossBatches) {
  // 4500 intervals without stacks, then one: its back-filled rows span two inserts.
  std::string text;
  for (int k = 0; k < 4500; ++k) text += fx::Report(k, {});
  text += fx::Report(4500, {fx::MakeStack(42, 4096)});
  ASSERT_TRUE(Run(text).parsed);
  EXPECT_EQ(Query(db(), "SELECT count(*), min(time_id), max(time_id), sum(alloc_size) FROM mem_stack_time_data"),
            (std::vector<SqlRow>{{4501LL, 0LL, 4500LL, 4096LL}}));
  EXPECT_EQ(Query(db(), "SELECT time_id FROM mem_stack_time_data ORDER BY rowid DESC LIMIT 1"),
            (std::vector<SqlRow>{{4500LL}}));
  EXPECT_EQ(Query(db(), "SELECT max_time_id, show_count FROM mem_stack_data"), (std::vector<SqlRow>{{4500LL, 1LL}}));
}

// A write that fails keeps the parse but is named in the result, so that the run can tell
// that its result is not all there: the database, or report.json.
TEST_F(StackTables, StorageFailureKeepsTheParse) {
  fs::create_directory(db());  // no database can be made there
  ParseResult result = Run(fx::Report(0, {fx::MakeStack(1, 10)}));
  EXPECT_TRUE(result.parsed);
  EXPECT_TRUE(Holds(*storage_log, "Failed to store the stack tables"));
  EXPECT_TRUE(fs::is_directory(db()));
  EXPECT_EQ(result.write_error, "cannot store the stack tables in memwatch.db: cannot open the database " + db().string());
  fs::remove(db());

  fs::remove(data / "report.json");
  fs::create_directory(data / "report.json");
  result = Run(fx::Report(0, {fx::MakeStack(1, 10)}));
  EXPECT_TRUE(result.parsed);
  EXPECT_EQ(result.write_error, "cannot create " + (data / "report.json").string() + ": Is a directory");
  fs::remove(data / "report.json");

  result = Run(fx::Report(0, {fx::MakeStack(1, 10)}));
  EXPECT_EQ(result.write_error, "");
  // Output that does not parse has no tables to store: nothing failed to be written.
  fs::remove(db());
  fs::create_directory(db());
  EXPECT_EQ(Run("no report here\n").write_error, "");
}

}  // namespace
}  // namespace travek::memwatch
