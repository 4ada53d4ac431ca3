// The sampler run's bound, with real processes: a sampler that outlives it gets SIGTERM,
// and SIGKILL when it outlives that by the grace; the bound counts from its first output, or
// from the start-up limit while it has printed nothing; one that ends in time is not touched.
#include "memwatch/sampler_process.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <string>

#include "testing/testing.h"

namespace {

namespace tt = travek::testing;
using travek::memwatch::SamplerOutcome;
using namespace std::chrono_literals;

TEST(SamplerBound, StopsWhatOutlivesIt) {
  const struct Case {
    const char* what;
    std::string script;
    std::chrono::milliseconds startup;
    SamplerOutcome::End end;
    bool killed;
    bool sigterm;                   // ended by the SIGTERM
    std::chrono::milliseconds at;   // about when it ends
  } cases[] = {
      {"hangs after its first line", "echo attached; exec sleep 60", 30s, SamplerOutcome::End::kOverran, false, true,
       1s},
      {"ignores SIGTERM", "trap '' TERM; echo attached; while :; do sleep 0.1; done", 30s,
       SamplerOutcome::End::kOverran, true, false, 2s},
      {"prints nothing", "exec sleep 60", 1s, SamplerOutcome::End::kOverran, false, true, 2s},
      {"ends in time", "echo attached; sleep 0.2", 30s, SamplerOutcome::End::kEnded, false, false, 200ms},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    tt::TempDir dir;
    travek::memwatch::SamplerRun run{.argv = {"/bin/sh", "-c", c.script}, .stdout_spool = (dir / "out").string()};
    run.run_limit = 1s;
    run.startup_limit = c.startup;
    run.kill_grace = 1s;
    const auto started = std::chrono::steady_clock::now();
    const SamplerOutcome outcome = travek::memwatch::run_sampler(run);
    const auto took = std::chrono::steady_clock::now() - started;
    EXPECT_EQ(outcome.end, c.end);
    EXPECT_EQ(outcome.killed, c.killed);
    if (c.end == SamplerOutcome::End::kEnded || c.sigterm) {
      const travek::ExitStatus expected =
          c.sigterm ? travek::ExitStatus{.exited = false, .signal = SIGTERM} : travek::ExitStatus{};
      EXPECT_EQ(outcome.status, expected);
    }
    EXPECT_GE(took, c.at);
    EXPECT_LT(took, c.at + 2s);
  }
}

}  // namespace
