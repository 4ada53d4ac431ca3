// log_bench: written and filtered statements of the logging library, spdlog's
// basic_file_sink_mt flushed on every line (both put each line into the file when the
// statement ends), and a raw open/append/close loop as the floor.
#include "log/log.h"

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <spdlog/sinks/basic_file_sink.h>
#include <spdlog/spdlog.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

namespace {

namespace fs = std::filesystem;

// Handler() pastes this text into a JSON string without escaping, so it must hold no quotes or
// backslashes.
constexpr const char* kHeader = "%time%level%pid%tid%tname%file%function%line";
constexpr const char* kSpdlogPattern = "[%Y-%m-%d %H:%M:%S] [%l] [ProcessID:%P] [ThreadID:%t] [%s:%!:%#] %v";

// One directory for every file of the run, removed at exit.
struct BenchDir {
  fs::path path;
  BenchDir() {
    // mkdtemp replaces the X's in place, so this has to be a writable array, not a pointer to a
    // literal.
    char templ[] = "/tmp/travek-log-bench-XXXXXX";
    path = ::mkdtemp(templ);
  }
  ~BenchDir() {
    std::error_code ec;
    fs::remove_all(path, ec);
  }
};

// The directory is made on the first call, whichever thread makes it, and removed when static
// objects are destroyed.
BenchDir& Dir() {
  static BenchDir dir;
  return dir;
}

// Gives each name its own config file and log directory, so two handlers must not share a name.
// The temporary ofstream is destroyed at the end of its statement, which puts the whole config on
// disk before CreateLogHandler gets its path.
int32_t Handler(const std::string& name, const std::string& level, uint64_t logSize) {
  fs::path logs = Dir().path / name;
  fs::create_directories(logs);
  fs::path cfg = Dir().path / (name + ".json");
  std::ofstream(cfg) << R"({"logPath":")" << logs.string() << R"(","logFile":"bench.log","logLevel":")" << level
                     << R"(","logSize":)" << logSize << R"(,"backupCount":3,"autoReload":false,"logHeaderFormat":")"
                     << kHeader << R"("})";
  return TravekLog::LogHandlerRecorder::GetRecorder()->CreateLogHandler(cfg.string());
}

int32_t WrittenHandler() {
  // The static creates one handler for all threads and for the repeated calls the benchmark
  // library makes while it settles the iteration count. The limit of 2^40 is about a million times
  // the rotating handler's 2^20, to keep rotation out of this measurement.
  static int32_t id = Handler("written", "DEBUG", 1ULL << 40);
  return id;
}

int32_t RotatingHandler() {
  static int32_t id = Handler("rotating", "DEBUG", 1048576);
  return id;
}

int32_t FilteringHandler() {
  static int32_t id = Handler("filtered", "ERROR", 1ULL << 40);
  return id;
}

// basic_logger_mt registers the name globally and throws if it is taken, so callers keep the
// result in a static.
std::shared_ptr<spdlog::logger> SpdlogLogger(const std::string& name, spdlog::level::level_enum level) {
  fs::create_directories(Dir().path / "spdlog");
  auto logger = spdlog::basic_logger_mt(name, (Dir().path / "spdlog" / (name + ".log")).string(), true);
  logger->set_pattern(kSpdlogPattern);
  logger->set_level(level);
  // Trace is the lowest level, so every line that passes the logger's level is flushed.
  logger->flush_on(spdlog::level::trace);
  return logger;
}

void Truncate(const fs::path& file) {
  std::error_code ec;
  // The error code absorbs a missing file, as with raw.log before its first open.
  fs::resize_file(file, 0, ec);
}

void BM_TravekWritten(benchmark::State& state) {
  int32_t id = WrittenHandler();
  // One thread empties the file; the others wait at the start of the timed loop, so no timed write
  // comes before the truncation.
  if (state.thread_index() == 0) {
    Truncate(Dir().path / "written" / "bench.log");
  }
  int n = 0;
  for (auto _ : state) {
    TRAVEK_LOG(id, TravekLog::LOG_INFO) << "collector message number " << n++ << " of the run";
  }
  // Each thread reports its own iterations and the library sums them; with UseRealTime the rate is
  // total lines per wall-clock second.
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_TravekWritten)->Threads(1)->Threads(4)->Threads(16)->UseRealTime();

void BM_TravekWrittenRotating(benchmark::State& state) {
  // Nothing is truncated here, so a call carries on from the file size the previous one left.
  int32_t id = RotatingHandler();
  int n = 0;
  for (auto _ : state) {
    TRAVEK_LOG(id, TravekLog::LOG_INFO) << "collector message number " << n++ << " of the run";
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_TravekWrittenRotating)->Threads(1)->UseRealTime();

void BM_SpdlogWritten(benchmark::State& state) {
  static std::shared_ptr<spdlog::logger> logger = SpdlogLogger("written", spdlog::level::debug);
  if (state.thread_index() == 0) {
    Truncate(Dir().path / "spdlog" / "written.log");
  }
  int n = 0;
  for (auto _ : state) {
    SPDLOG_LOGGER_INFO(logger, "collector message number {} of the run", n++);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_SpdlogWritten)->Threads(1)->Threads(4)->Threads(16)->UseRealTime();

void BM_RawOpenAppendClose(benchmark::State& state) {
  fs::path file = Dir().path / "raw.log";
  if (state.thread_index() == 0) {
    Truncate(file);
  }
  const std::string line =
      "[2026-01-01 00:00:00] [INFO] [ProcessID:1234] [ThreadID:140000000000000] [bench] "
      "[log_bench:BM_RawOpenAppendClose:99] collector message number 12345 of the run\n";
  for (auto _ : state) {
    // O_APPEND places each write at the current end of the file, so threads with separate
    // descriptors do not overwrite one another.
    int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    benchmark::DoNotOptimize(::write(fd, line.data(), line.size()));
    ::close(fd);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_RawOpenAppendClose)->Threads(1)->Threads(4)->Threads(16)->UseRealTime();

void BM_TravekFiltered(benchmark::State& state) {
  int32_t id = FilteringHandler();
  int n = 0;
  for (auto _ : state) {
    TRAVEK_LOG(id, TravekLog::LOG_DEBUG) << "collector message number " << n++ << " of the run";
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_TravekFiltered)->Threads(1)->Threads(16)->UseRealTime();

void BM_SpdlogFiltered(benchmark::State& state) {
  static std::shared_ptr<spdlog::logger> logger = SpdlogLogger("filtered", spdlog::level::err);
  int n = 0;
  for (auto _ : state) {
    // SPDLOG_LOGGER_DEBUG would be compiled out at spdlog's default active level, leaving nothing
    // to time. Here n++ is still evaluated, but the message is not formatted.
    logger->debug("collector message number {} of the run", n++);  // a run-time level test
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_SpdlogFiltered)->Threads(1)->Threads(16)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
