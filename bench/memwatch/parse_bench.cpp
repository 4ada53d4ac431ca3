// handle_result over a synthetic sampler output of N intervals x 15 stacks x 20 frames,
// printed by leakwatch's own report printer (1,000 intervals are about 60 MB): the time of
// the whole parse and store, the rows per second against executemany_db filling the same
// rows into the same table, and the peak resident memory of a fresh process parsing 100
// and 1,000 intervals (it must not grow with the output).
//
//   bench_memwatch_parse [--benchmark_filter=...]
#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <stdexcept>
#include <string>
#include <vector>

#include "memwatch/mem_data_storage.h"
#include "memwatch/report_parser.h"
#include "memwatch/tables_setting.h"
#include "report_fixture.h"
#include "support/logger.h"
#include "support/sqlite_db.h"
#include "testing/testing.h"

namespace {

namespace fs = std::filesystem;
namespace fx = travek::memwatch::fixture;

constexpr int kStacks = 15;
constexpr int kFrames = 20;

using BenchDir = travek::testing::TempDir;

// Frame texts of the length a C++ program's frames have (about 150 characters).
fx::Stack BenchStack(std::int64_t id, std::int64_t size) {
  fx::Stack stack = fx::MakeStack(id, size, kFrames, "std::vector<std::basic_string<char>>::_M_realloc_insert_" +
                                                        std::to_string(id));
  for (auto& frame : stack.frames) frame += " [/usr/lib/x86_64-linux-gnu/libstdc++.so.6.0.30]";
  return stack;
}

// Steady: the same 15 stacks, growing, in every interval. Churn: the fifteenth is replaced
// by a new stack every ten intervals, as stacks come and go in the top of a long run.
struct Output {
  fs::path file;
  std::uint64_t bytes = 0;
};
Output WriteOutput(const fs::path& dir, int intervals, bool churn) {
  Output out{dir / "sampler_output.txt"};
  std::ofstream file(out.file, std::ios::binary);
  file << fx::AttachLine(4242);
  for (int k = 0; k < intervals; ++k) {
    std::vector<fx::Stack> stacks;
    for (int j = 0; j < kStacks - 1; ++j) stacks.push_back(BenchStack(j + 1, 4096LL * (k + 1) * (kStacks - j)));
    stacks.push_back(BenchStack(churn ? 1000 + k / 10 : kStacks, 4096));
    const std::string report = fx::Report(k, stacks);
    file << report;
    out.bytes += report.size();
  }
  return out;
}

long long Rows(const fs::path& db, const char* table) {
  travek::support::SqliteDbOperation op(std::make_shared<travek::support::NullLog>("bench"));
  auto open = op.connect_db(db.string());
  if (!open) return 0;
  open->cursor.execute(std::string("SELECT count(*) FROM ") + table);
  return std::get<long long>(open->cursor.fetchone()->at(0));
}

travek::memwatch::ParseResult Parse(const fs::path& dir, const fs::path& output) {
  const auto null_log = std::make_shared<travek::support::NullLog>("bench");
  travek::memwatch::LeakReportParser parser(null_log, null_log);
  return parser.handle_result(output.string(), dir.string());
}

std::map<std::string, double> g_rates;

void BM_handle_result(benchmark::State& state) {
  const int intervals = static_cast<int>(state.range(0));
  BenchDir dir("travek-memwatch-bench");
  const Output output = WriteOutput(dir.path(), intervals, state.range(1) != 0);
  long long rows = 0;
  for (auto _ : state) {
    state.PauseTiming();
    fs::remove(dir / "memwatch.db");
    fs::remove(dir / "report.json");
    state.ResumeTiming();
    if (!Parse(dir.path(), output.file).parsed) throw std::runtime_error("the output did not parse");
    state.PauseTiming();
    rows = Rows(dir / "memwatch.db", "mem_stack_time_data") + Rows(dir / "memwatch.db", "mem_stack_data");
    state.ResumeTiming();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * output.bytes));
  state.SetItemsProcessed(state.iterations() * rows);
  state.counters["rows"] = static_cast<double>(rows);
  state.counters["output_MB"] = static_cast<double>(output.bytes) / 1e6;
}

// executemany_db of as many six-column rows as 1,000 intervals give, in one transaction.
void BM_executemany_db(benchmark::State& state) {
  const long long rows_wanted = state.range(0);
  std::vector<travek::support::SqlRow> rows;
  rows.reserve(static_cast<std::size_t>(rows_wanted));
  for (long long i = 0; i < rows_wanted; ++i) {
    rows.push_back({i / kStacks, i % kStacks, i * 4096, i % 97, std::string("4KB-8KB ") + std::to_string(i % 500), 4242LL});
  }
  const travek::memwatch::TableSetting table = travek::memwatch::init_table_setting()[1];
  travek::support::SqliteDbOperation op(std::make_shared<travek::support::NullLog>("bench"));
  for (auto _ : state) {
    state.PauseTiming();
    BenchDir dir("travek-memwatch-bench");
    state.ResumeTiming();
    auto db = op.create_db((dir / "bench.db").string());
    if (!db || !op.execute_db(db->cursor, travek::memwatch::create_table_sql(table)) ||
        !op.executemany_db(db->cursor, travek::memwatch::insert_sql(table), rows)) {
      throw std::runtime_error("executemany_db failed");
    }
    db->connection.commit();
    db->connection.close();
  }
  state.SetItemsProcessed(state.iterations() * rows_wanted);
}

// The peak resident set of a fresh process that parses and stores `intervals` intervals,
// and of one that only starts (kilobytes).
struct Peak {
  long baseline_kb = 0;
  long peak_kb = 0;
};
Peak PeakRss(int intervals, bool churn) {
  BenchDir dir("travek-memwatch-bench");
  const Output output = WriteOutput(dir.path(), intervals, churn);
  int fds[2];
  if (pipe(fds) != 0) throw std::runtime_error("pipe");
  const pid_t pid = fork();
  if (pid < 0) throw std::runtime_error("fork");
  if (pid == 0) {
    close(fds[0]);
    rusage before{};
    getrusage(RUSAGE_SELF, &before);
    const bool parsed = Parse(dir.path(), output.file).parsed;
    rusage after{};
    getrusage(RUSAGE_SELF, &after);
    const long values[2] = {before.ru_maxrss, parsed ? after.ru_maxrss : -1};
    _exit(write(fds[1], values, sizeof values) == sizeof values ? 0 : 1);
  }
  close(fds[1]);
  long values[2] = {0, 0};
  const bool got = read(fds[0], values, sizeof values) == sizeof values;
  close(fds[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  if (!got || values[1] < 0) throw std::runtime_error("the measuring child failed");
  return {values[0], values[1]};
}

// The stack writer alone over the same rows: what its batching costs against one
// executemany_db call.
void BM_mem_data_storage(benchmark::State& state) {
  const long long rows_wanted = state.range(0);
  std::vector<travek::memwatch::StackTimeRow> rows;
  rows.reserve(static_cast<std::size_t>(rows_wanted));
  for (long long i = 0; i < rows_wanted; ++i) {
    rows.push_back({i / kStacks, i % kStacks, i * 4096, i % 97, "4KB-8KB " + std::to_string(i % 500), 4242});
  }
  const auto null_log = std::make_shared<travek::support::NullLog>("bench");
  for (auto _ : state) {
    state.PauseTiming();
    BenchDir dir("travek-memwatch-bench");
    state.ResumeTiming();
    travek::memwatch::MemDataStorage storage((dir / "memwatch.db").string(), null_log,
                                             travek::support::SqliteDbOperation(null_log));
    storage.add_time_rows(rows);
    storage.data_instore({});
    if (storage.failed()) throw std::runtime_error("data_instore failed");
  }
  state.SetItemsProcessed(state.iterations() * rows_wanted);
}

class RateReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& run : runs) {
      const auto it = run.counters.find("items_per_second");
      if (run.run_type == Run::RT_Iteration && it != run.counters.end()) {
        double& best = g_rates[run.run_name.function_name + "/" + run.run_name.args];
        best = std::max(best, static_cast<double>(it->second));
      }
    }
    ConsoleReporter::ReportRuns(runs);
  }
};

}  // namespace

// Rows of 1,000 intervals with churn: a time row per interval for each of the 14 lasting
// and the 100 passing stacks (back-filled before a stack's first sighting, zero after its
// last), and their 114 stack rows.
constexpr long long kRowsOf1000 = (14 + 100) * 1000 + 114;

BENCHMARK(BM_handle_result)
    ->ArgNames({"intervals", "churn"})
    ->Args({100, 0})
    ->Args({1000, 0})
    ->Args({1000, 1})
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1)
    ->Repetitions(3)
    ->UseRealTime();
BENCHMARK(BM_mem_data_storage)->Arg(kRowsOf1000)->Unit(benchmark::kMillisecond)->Iterations(1)->Repetitions(3)->UseRealTime();
BENCHMARK(BM_executemany_db)->Arg(kRowsOf1000)->Unit(benchmark::kMillisecond)->Iterations(1)->Repetitions(3)->UseRealTime();

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  struct Measured {
    int intervals;
    bool churn;
    Peak peak;
  };
  std::vector<Measured> peaks;
  // 5,000 steady intervals (300 MB) show where the growth ends: SQLite's page cache (2 MB by
  // default) and one batch of rows, both filled.
  for (const int intervals : {100, 1000, 5000}) peaks.push_back({intervals, false, PeakRss(intervals, false)});
  for (const int intervals : {100, 1000}) peaks.push_back({intervals, true, PeakRss(intervals, true)});
  RateReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  std::printf("\npeak resident memory of a process parsing and storing the output:\n");
  for (const auto& m : peaks) {
    std::printf("  %5d intervals, %s: %7.1f MB (%7.1f MB before the parse)\n", m.intervals,
                m.churn ? "churn " : "steady", m.peak.peak_kb / 1024.0, m.peak.baseline_kb / 1024.0);
  }
  const std::string parse_key = "BM_handle_result/intervals:1000/churn:1";
  const double parse = g_rates.count(parse_key) ? g_rates[parse_key] : 0;
  const std::string raw_key = "BM_executemany_db/" + std::to_string(kRowsOf1000);
  const double raw = g_rates.count(raw_key) ? g_rates[raw_key] : 0;
  const std::string store_key = "BM_mem_data_storage/" + std::to_string(kRowsOf1000);
  const double store = g_rates.count(store_key) ? g_rates[store_key] : 0;
  if (parse > 0 && store > 0 && raw > 0) {
    std::printf("rows per second (%lld rows, one transaction):\n", kRowsOf1000);
    std::printf("  handle_result, parse and store   %10.0f  (%.2f of executemany_db)\n", parse, parse / raw);
    std::printf("  MemDataStorage, store only       %10.0f  (%.2f of executemany_db)\n", store, store / raw);
    std::printf("  executemany_db, one call         %10.0f\n", raw);
  }
  benchmark::Shutdown();
  return 0;
}
