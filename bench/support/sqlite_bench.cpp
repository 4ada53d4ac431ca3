// executemany_db against the SQLite C API: both fill one six-column table with 1,000,000
// rows in one transaction through one prepared statement, on a file in a fresh directory.
// After the Google Benchmark table it prints the two rates and their ratio (target: the
// helper at least half the rate of the C API).
#include <benchmark/benchmark.h>
#include <sqlite3.h>
#include <stdlib.h>

#include <cstdio>
#include <filesystem>
#include <map>
#include <stdexcept>
#include <string>
#include <vector>

#include "support/sqlite_db.h"

namespace {

namespace fs = std::filesystem;
using travek::support::SqlRow;

constexpr long long kRows = 1000000;
constexpr const char* kCreate =
    "CREATE TABLE mem_stack_time_data (time_id INT, stack_id INT, alloc_size INT, alloc_count INT, "
    "alloc_distribution TEXT, alloc_pid INT)";
// The placeholders are filled by position, so the column order here must match both the bind
// indexes 1 to 6 in BM_sqlite_c_api and the value order in HelperRows.
constexpr const char* kInsert =
    "INSERT INTO mem_stack_time_data (time_id,stack_id,alloc_size,alloc_count,alloc_distribution,alloc_pid) "
    "VALUES (?, ?, ?, ?, ?, ?)";

// PlainRows fills this aggregate by position; swapping two of the integer fields would still
// compile and silently mix up columns.
struct PlainRow {
  long long time_id, stack_id, alloc_size, alloc_count;
  std::string distribution;
  long long pid;
};

// The text repeats every 4096 rows: row 5000 gives 5000 - 4096 = 904, so "[904, 64]".
std::string Distribution(long long i) { return "[" + std::to_string(i % 4096) + ", 64]"; }

// Built once, on the first call, and kept until the process ends. The values must stay equal to
// those of PlainRows, or the two benchmarks insert different data. Row 123456 becomes time_id 123,
// stack_id 456, alloc_size 7901184, alloc_count 72, "[576, 64]", 4242.
const std::vector<SqlRow>& HelperRows() {
  static const std::vector<SqlRow> rows = [] {
    std::vector<SqlRow> out;
    out.reserve(kRows);
    for (long long i = 0; i < kRows; ++i) out.push_back({i / 1000, i % 1000, i * 64, i % 97, Distribution(i), 4242LL});
    return out;
  }();
  return rows;
}

const std::vector<PlainRow>& PlainRows() {
  static const std::vector<PlainRow> rows = [] {
    std::vector<PlainRow> out;
    out.reserve(kRows);
    for (long long i = 0; i < kRows; ++i) out.push_back({i / 1000, i % 1000, i * 64, i % 97, Distribution(i), 4242});
    return out;
  }();
  return rows;
}

struct BenchDir {
  fs::path path;
  BenchDir() {
    // A writable array, because mkdtemp replaces the trailing X characters in place.
    char templ[] = "/tmp/travek-sqlite-bench-XXXXXX";
    if (mkdtemp(templ) == nullptr) throw std::runtime_error("mkdtemp failed");
    path = templ;
  }
  ~BenchDir() {
    // The error_code overload reports failure without throwing; a filesystem exception leaving a
    // destructor would end the process.
    std::error_code ec;
    fs::remove_all(path, ec);
  }
};

void Check(bool ok, const char* what) {
  if (!ok) throw std::runtime_error(what);
}

void BM_executemany_db(benchmark::State& state) {
  const auto& rows = HelperRows();
  travek::support::SqliteDbOperation op;
  for (auto _ : state) {
    state.PauseTiming();
    BenchDir dir;
    state.ResumeTiming();
    auto db = op.create_db((dir.path / "bench.db").string());
    Check(db.has_value(), "create_db");
    Check(op.execute_db(db->cursor, kCreate) != nullptr, "create table");
    Check(op.executemany_db(db->cursor, kInsert, rows) != nullptr, "executemany_db");
    db->connection.commit();
    db->connection.close();
  }
  state.SetItemsProcessed(state.iterations() * kRows);
}

void BM_sqlite_c_api(benchmark::State& state) {
  const auto& rows = PlainRows();
  for (auto _ : state) {
    state.PauseTiming();
    BenchDir dir;
    state.ResumeTiming();
    sqlite3* db = nullptr;
    Check(sqlite3_open_v2((dir.path / "bench.db").c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE,
                          nullptr) == SQLITE_OK,
          "open");
    Check(sqlite3_exec(db, kCreate, nullptr, nullptr, nullptr) == SQLITE_OK, "create table");
    // Without an explicit transaction SQLite would commit after each INSERT, and the commits would
    // dominate the time.
    Check(sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr) == SQLITE_OK, "begin");
    sqlite3_stmt* insert = nullptr;
    Check(sqlite3_prepare_v2(db, kInsert, -1, &insert, nullptr) == SQLITE_OK, "prepare");
    for (const PlainRow& row : rows) {
      sqlite3_bind_int64(insert, 1, row.time_id);
      sqlite3_bind_int64(insert, 2, row.stack_id);
      sqlite3_bind_int64(insert, 3, row.alloc_size);
      sqlite3_bind_int64(insert, 4, row.alloc_count);
      // SQLITE_STATIC makes SQLite use the string's bytes without copying them; they stay valid
      // because the rows live in a static vector.
      sqlite3_bind_text(insert, 5, row.distribution.data(), static_cast<int>(row.distribution.size()), SQLITE_STATIC);
      sqlite3_bind_int64(insert, 6, row.pid);
      Check(sqlite3_step(insert) == SQLITE_DONE, "step");
      // A stepped statement must be reset before it accepts new bindings.
      sqlite3_reset(insert);
    }
    sqlite3_finalize(insert);
    Check(sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr) == SQLITE_OK, "commit");
    sqlite3_close_v2(db);
  }
  // This yields the items_per_second counter that RateReporter reads: 1,000,000 rows in 2 s of
  // real time give 500,000.
  state.SetItemsProcessed(state.iterations() * kRows);
}

// One iteration is one complete fill, repeated five times. Real time counts waiting for the disk,
// which CPU time would miss. PrintSummary looks the function name up as text, so rename both
// together.
BENCHMARK(BM_executemany_db)->Unit(benchmark::kMillisecond)->Iterations(1)->Repetitions(5)->UseRealTime();
BENCHMARK(BM_sqlite_c_api)->Unit(benchmark::kMillisecond)->Iterations(1)->Repetitions(5)->UseRealTime();

// Keeps the best rate of each benchmark for the summary.
class RateReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& run : runs) {
      // Skips the aggregates over the repetitions, such as mean and standard deviation.
      if (run.run_type != Run::RT_Iteration) continue;
      const auto it = run.counters.find("items_per_second");
      if (it == run.counters.end()) continue;
      // The bare function name carries no iteration or repetition suffix, so all repetitions share
      // one entry, which starts at 0.
      double& best = best_[run.run_name.function_name];
      best = std::max(best, static_cast<double>(it->second));
    }
    ConsoleReporter::ReportRuns(runs);
  }
  void PrintSummary() const {
    const double helper = best_.count("BM_executemany_db") ? best_.at("BM_executemany_db") : 0;
    const double raw = best_.count("BM_sqlite_c_api") ? best_.at("BM_sqlite_c_api") : 0;
    // A benchmark left out by a filter has no entry and counts as 0; returning here also avoids
    // dividing by zero.
    if (helper == 0 || raw == 0) return;
    std::printf("\nexecutemany_db  %12.0f rows/s\nSQLite C API    %12.0f rows/s\nratio           %12.2f (target >= 0.50)\n",
                helper, raw, helper / raw);
  }

 private:
  std::map<std::string, double> best_;
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  // Builds both row sets up front, so that their construction stays out of the measured runs.
  HelperRows();
  PlainRows();
  RateReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  reporter.PrintSummary();
  benchmark::Shutdown();
  return 0;
}
