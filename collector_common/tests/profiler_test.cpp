// The stage profiler on real code of this test program: where the thread spends its own time
// comes first, also while it waits in a system call.
#include "collector_common/profiler.h"

#include <gtest/gtest.h>
#include <poll.h>

#include <algorithm>
#include <chrono>

namespace {

using travek::cli::SamplingProfiler;

volatile unsigned long long g_sink;

__attribute__((noinline)) void burn_cpu_for(std::chrono::milliseconds span) {
  const auto end = std::chrono::steady_clock::now() + span;
  while (std::chrono::steady_clock::now() < end) {
    for (int i = 0; i < 100000; ++i) g_sink = g_sink + static_cast<unsigned long long>(i);
  }
}

TEST(SamplingProfiler, SelfTimePerFunctionMostFirst) {
  SamplingProfiler profiler;
  ASSERT_TRUE(profiler.sampling());
  SamplingProfiler second;  // one profiler at a time: this one records nothing
  EXPECT_FALSE(second.sampling());
  burn_cpu_for(std::chrono::milliseconds(300));
  // Waiting counts as the waiting function's own time. Each sample interrupts the wait, so
  // it is waited for again until its end, as every wait of the tasks does.
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(150);
  for (auto now = std::chrono::steady_clock::now(); now < end; now = std::chrono::steady_clock::now()) {
    poll(nullptr, 0, static_cast<int>(std::chrono::ceil<std::chrono::milliseconds>(end - now).count()));
  }
  profiler.stop();

  const std::vector<SamplingProfiler::FunctionTime> functions = profiler.functions();
  ASSERT_FALSE(functions.empty());
  EXPECT_NE(functions.front().function.find("burn_cpu_for"), std::string::npos) << functions.front().function;
  EXPECT_EQ(functions.front().module, "profiler_test");
  const auto waited = std::find_if(functions.begin(), functions.end(),
                                   [](const auto& f) { return f.function.find("poll") != std::string::npos; });
  ASSERT_NE(waited, functions.end());
  // About 300 and 150 samples at one a millisecond; ticks missed while the thread did not
  // run are counted where it runs next.
  EXPECT_GT(functions.front().samples, 200u);
  EXPECT_GT(waited->samples, 100u);
  EXPECT_TRUE(second.functions().empty());

  const std::string table = profiler.statistics();
  EXPECT_NE(table.find("samples, one every 1.000 ms of wall-clock time\n"), std::string::npos) << table;
  EXPECT_NE(table.find("   samples    self(s)   self%  function [module]\n"), std::string::npos) << table;
  EXPECT_LT(table.find("burn_cpu_for"), table.find("poll")) << table;
}

}  // namespace
