// The bounds-checked functions against the C library's unchecked ones. After the usual
// Google Benchmark table it prints each pair's ratio and difference against the targets:
// copies, fills and moves at most 5 % slower from 256 bytes up and at most 3 ns below;
// the formatter at most 1.5 times vsnprintf.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "bounds/bounds_checked.h"

namespace {

// Each bounded function and its C library counterpart run the same loop on buffers set up the same
// way, and the registrations fix which of them run and under which names. main drives them through
// RatioReporter, which files each time under its run name while the normal table prints.
// PrintRatios then rebuilds those names from the sizes below and looks the times up. Names are the
// only link between the two halves: a size listed here without a matching Arg() prints no row, and
// one registered but not listed is measured without being compared.
const std::vector<long> kSizes = {16, 256, 4096, 1 << 20};

struct Buffers {
  // The 64 spare bytes leave room for the move benchmarks, which write n bytes starting 8 bytes
  // in. Filling both vectors here also touches their memory before timing starts.
  explicit Buffers(std::size_t n) : src(n + 64, 'a'), dest(n + 64, 'b') {}
  std::vector<char> src;
  std::vector<char> dest;
};

void BM_memcpy_s(benchmark::State& state) {
  // The length comes from the benchmark state at run time, so the compiler cannot replace the call
  // with a copy of a known fixed size.
  const auto n = static_cast<std::size_t>(state.range(0));
  Buffers b(n);
  for (auto _ : state) {
    // The stated capacity is n + 64, so the check passes on every iteration and the success path
    // is what gets timed. For n = 16 the bound is 80.
    benchmark::DoNotOptimize(memcpy_s(b.dest.data(), b.dest.size(), b.src.data(), n));
    // Makes the compiler treat the written bytes as observed; without it the repeated copy of
    // unchanged data could be dropped or moved out of the loop.
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * n));
}

void BM_memcpy(benchmark::State& state) {
  const auto n = static_cast<std::size_t>(state.range(0));
  Buffers b(n);
  for (auto _ : state) {
    benchmark::DoNotOptimize(std::memcpy(b.dest.data(), b.src.data(), n));
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * n));
}

void BM_memset_s(benchmark::State& state) {
  const auto n = static_cast<std::size_t>(state.range(0));
  Buffers b(n);
  for (auto _ : state) {
    // The capacity comes second and the fill value third, so the arguments do not line up with
    // those of memset.
    benchmark::DoNotOptimize(memset_s(b.dest.data(), b.dest.size(), 0, n));
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * n));
}

void BM_memset(benchmark::State& state) {
  const auto n = static_cast<std::size_t>(state.range(0));
  Buffers b(n);
  for (auto _ : state) {
    benchmark::DoNotOptimize(std::memset(b.dest.data(), 0, n));
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * n));
}

// Moves within one buffer, the ranges overlapping by all but 8 bytes.
void BM_memmove_s(benchmark::State& state) {
  const auto n = static_cast<std::size_t>(state.range(0));
  Buffers b(n);
  for (auto _ : state) {
    // The capacity shrinks by 8 because the destination starts 8 bytes into the buffer. For n = 16
    // the source is bytes 0 to 15 and the destination bytes 8 to 23, with 72 bytes left in the
    // 80-byte buffer. Bytes 8 to 15 belong to both, so a plain ascending byte copy would overwrite
    // source bytes before reading them.
    benchmark::DoNotOptimize(memmove_s(b.dest.data() + 8, b.dest.size() - 8, b.dest.data(), n));
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * n));
}

void BM_memmove(benchmark::State& state) {
  const auto n = static_cast<std::size_t>(state.range(0));
  Buffers b(n);
  for (auto _ : state) {
    benchmark::DoNotOptimize(std::memmove(b.dest.data() + 8, b.dest.data(), n));
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * n));
}

// Both formatters are reached through an identical variadic wrapper.
[[gnu::noinline]] int Bounded(char* dest, std::size_t size, const char* format, ...) {
  va_list args;
  va_start(args, format);
  const int n = vsprintf_s(dest, size, format, args);
  va_end(args);
  return n;
}

// Kept out of line like its twin, so that both sides pay for one real call and the same va_list
// setup, and the difference left is the formatter's own.
[[gnu::noinline]] int Library(char* dest, std::size_t size, const char* format, ...) {
  va_list args;
  va_start(args, format);
  const int n = std::vsnprintf(dest, size, format, args);
  va_end(args);
  return n;
}

using Formatter = int (*)(char*, std::size_t, const char*, ...);

// The formatter is a template argument rather than a run-time pointer, so each instance has its
// call target fixed at compile time.
template <Formatter F>
void BM_PathFormat(benchmark::State& state) {
  char buf[1024];
  for (auto _ : state) {
    benchmark::DoNotOptimize(F(buf, sizeof buf, "%s/%s", "/var/log/travek/components_log", "memwatch.log"));
    benchmark::ClobberMemory();
  }
}

// Mixes zero-padded fields, strings and a long: hour 6 comes out as 06 and second 5 as 05. Each
// argument's type has to match its conversion, because a variadic call does not convert it.
template <Formatter F>
void BM_LogLineFormat(benchmark::State& state) {
  char buf[1024];
  for (auto _ : state) {
    benchmark::DoNotOptimize(F(buf, sizeof buf,
                               "[%04d-%02d-%02d %02d:%02d:%02d.%03d][%s][ProcessID:%d][ThreadID:%lu]"
                               "[%s:%s:%d] %s",
                               2026, 12, 16, 6, 30, 5, 123, "INFO", 4242, 140233445566UL,
                               "sub_process.cpp", "Run", 128, "collector process started"));
    benchmark::ClobberMemory();
  }
}

// Covers the length modifiers, padding and sign flags: 0xabcdef under %08lx gives 00abcdef, 42
// under %-6d is followed by four spaces, and 7 under %+d gives +7.
template <Formatter F>
void BM_IntegerMix(benchmark::State& state) {
  char buf[1024];
  for (auto _ : state) {
    benchmark::DoNotOptimize(F(buf, sizeof buf, "%d %u %x %ld %lu %08lx %lld %-6d|%+d", -12345, 987654U,
                               0xbeefU, -7000000000L, 123456789012UL, 0xabcdefUL, -1LL, 42, 7));
    benchmark::ClobberMemory();
  }
}

// The fastest repetition: other work on the machine only ever adds time.
double Min(const std::vector<double>& v) { return *std::min_element(v.begin(), v.end()); }

// Each pair runs back to back, so that drift of the machine's load hits both alike. On a busy
// machine also pass --benchmark_repetitions=N --benchmark_enable_random_interleaving=true; the
// ratio table then uses the fastest repetition of each.
BENCHMARK(BM_memcpy_s)->Arg(16)->ComputeStatistics("min", Min);
// The statistic's name must stay "min", since ReportRuns picks the aggregate by that string. The
// library computes it only when a benchmark is repeated.
BENCHMARK(BM_memcpy)->Arg(16)->ComputeStatistics("min", Min);
BENCHMARK(BM_memcpy_s)->Arg(256)->ComputeStatistics("min", Min);
BENCHMARK(BM_memcpy)->Arg(256)->ComputeStatistics("min", Min);
BENCHMARK(BM_memcpy_s)->Arg(4096)->ComputeStatistics("min", Min);
BENCHMARK(BM_memcpy)->Arg(4096)->ComputeStatistics("min", Min);
// The library appends the argument in decimal, so this run is called BM_memcpy_s/1048576, the same
// text PrintRatios builds from the last entry of kSizes.
BENCHMARK(BM_memcpy_s)->Arg(1 << 20)->ComputeStatistics("min", Min);
BENCHMARK(BM_memcpy)->Arg(1 << 20)->ComputeStatistics("min", Min);
BENCHMARK(BM_memset_s)->Arg(16)->ComputeStatistics("min", Min);
BENCHMARK(BM_memset)->Arg(16)->ComputeStatistics("min", Min);
BENCHMARK(BM_memset_s)->Arg(256)->ComputeStatistics("min", Min);
BENCHMARK(BM_memset)->Arg(256)->ComputeStatistics("min", Min);
BENCHMARK(BM_memset_s)->Arg(4096)->ComputeStatistics("min", Min);
BENCHMARK(BM_memset)->Arg(4096)->ComputeStatistics("min", Min);
BENCHMARK(BM_memset_s)->Arg(1 << 20)->ComputeStatistics("min", Min);
BENCHMARK(BM_memset)->Arg(1 << 20)->ComputeStatistics("min", Min);
BENCHMARK(BM_memmove_s)->Arg(16)->ComputeStatistics("min", Min);
BENCHMARK(BM_memmove)->Arg(16)->ComputeStatistics("min", Min);
BENCHMARK(BM_memmove_s)->Arg(256)->ComputeStatistics("min", Min);
BENCHMARK(BM_memmove)->Arg(256)->ComputeStatistics("min", Min);
BENCHMARK(BM_memmove_s)->Arg(4096)->ComputeStatistics("min", Min);
BENCHMARK(BM_memmove)->Arg(4096)->ComputeStatistics("min", Min);
BENCHMARK(BM_memmove_s)->Arg(1 << 20)->ComputeStatistics("min", Min);
BENCHMARK(BM_memmove)->Arg(1 << 20)->ComputeStatistics("min", Min);
// Name() replaces the template's own name. PrintRatios looks for exactly these strings, so a
// rename on one side only makes the row vanish without an error.
BENCHMARK(BM_PathFormat<Bounded>)->Name("BM_vsprintf_s/path")->ComputeStatistics("min", Min);
BENCHMARK(BM_PathFormat<Library>)->Name("BM_vsnprintf/path")->ComputeStatistics("min", Min);
BENCHMARK(BM_LogLineFormat<Bounded>)->Name("BM_vsprintf_s/logline")->ComputeStatistics("min", Min);
BENCHMARK(BM_LogLineFormat<Library>)->Name("BM_vsnprintf/logline")->ComputeStatistics("min", Min);
BENCHMARK(BM_IntegerMix<Bounded>)->Name("BM_vsprintf_s/integers")->ComputeStatistics("min", Min);
BENCHMARK(BM_IntegerMix<Library>)->Name("BM_vsnprintf/integers")->ComputeStatistics("min", Min);

// Keeps every run's time (ns per iteration) for the ratio table.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const auto& run : runs) {
      if (run.error_occurred) continue;
      // The library reports the time in the run's own unit. A run of 2.5 in microseconds becomes
      // 2.5 * 1e9 / 1e6 = 2500 ns.
      const double ns = run.GetAdjustedRealTime() *
                        benchmark::GetTimeUnitMultiplier(benchmark::kNanosecond) /
                        benchmark::GetTimeUnitMultiplier(run.time_unit);
      // With --benchmark_repetitions the fastest repetition stands for the benchmark.
      if (run.run_type == Run::RT_Aggregate && run.aggregate_name == "min") {
        // run_name leaves out the aggregate's suffix, so this key equals the one used in times_
        // for the same benchmark.
        fastest_[run.run_name.str()] = ns;
      } else if (run.run_type == Run::RT_Iteration) {
        // Repetitions share one key, so the last one stays. That value counts only when there is
        // no "min" aggregate.
        times_[run.run_name.str()] = ns;
      }
    }
    // The base class still prints the usual table; without this call only the ratios would appear.
    ConsoleReporter::ReportRuns(runs);
  }

  void PrintRatios() const {
    std::printf("\n%-24s %12s %12s %8s %10s  %s\n", "pair", "bounded ns", "libc ns", "ratio",
                "diff ns", "target");
    const std::pair<const char*, const char*> memoryPairs[] = {
        {"BM_memcpy_s", "BM_memcpy"}, {"BM_memset_s", "BM_memset"}, {"BM_memmove_s", "BM_memmove"}};
    for (const auto& [ours, theirs] : memoryPairs) {
      for (long size : kSizes) {
        const std::string suffix = "/" + std::to_string(size);
        // Very short calls are judged by difference, as a fixed checking cost weighs heavily in a
        // ratio. A call of 4 ns against 2 ns has a ratio of 2.0 but differs by 2 ns, so it meets
        // the small-size target.
        const bool small = size < 256;
        Row(std::string(ours) + suffix, std::string(theirs) + suffix,
            small ? "<= +3 ns" : "<= 1.05x", [small](double ratio, double diff) {
              return small ? diff <= 3.0 : ratio <= 1.05;
            });
      }
    }
    for (const char* format : {"path", "logline", "integers"}) {
      Row(std::string("BM_vsprintf_s/") + format, std::string("BM_vsnprintf/") + format,
          "<= 1.5x", [](double ratio, double) { return ratio <= 1.5; });
    }
  }

 private:
  template <typename Ok>
  void Row(const std::string& ours, const std::string& theirs, const char* target, Ok ok) const {
    const double a = Time(ours);
    const double b = Time(theirs);
    // Time gives -1 for a name it does not hold, which is also the case after a run that reported
    // an error.
    if (a < 0 || b < 0) return;  // filtered out
    const double ratio = a / b;
    const double diff = a - b;
    // Adding 3 skips the "BM_" prefix, so BM_memcpy_s/16 prints as memcpy_s/16. Names passed as
    // ours must therefore start with a three-character prefix.
    std::printf("%-24s %12.2f %12.2f %8.3f %10.2f  %s %s\n", ours.c_str() + 3, a, b, ratio, diff,
                target, ok(ratio, diff) ? "met" : "MISSED");
  }

  // The fastest repetition takes precedence over a plain run's time. A measured time is not
  // negative, so -1 can stand for absence.
  double Time(const std::string& name) const {
    if (const auto m = fastest_.find(name); m != fastest_.end()) return m->second;
    if (const auto t = times_.find(name); t != times_.end()) return t->second;
    return -1;
  }

  std::map<std::string, double> times_;
  std::map<std::string, double> fastest_;
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  // Initialize has already removed the flags it knows from argv, so whatever is left over is a
  // mistake on the command line.
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  // Has to follow the run, which fills the reporter's maps. A missed target shows only in the
  // table; the exit status stays 0.
  reporter.PrintRatios();
  benchmark::Shutdown();
  return 0;
}
