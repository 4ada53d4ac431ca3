// The sampler run's bound, with real processes: a sampler that outlives it gets SIGTERM,
// and SIGKILL when it outlives that by the grace. The bound counts from its first output, or
// from the start-up limit while it has printed nothing, and follows its reports when they
// fall behind their interval; one that ends in time is not touched. Its sampled time is
// that from its first output to its last.
#include "memwatch/sampler_process.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "common/posix.h"

#include "testing/testing.h"

namespace {

namespace tt = travek::testing;
using travek::memwatch::SamplerOutcome;
using namespace std::chrono_literals;

// A report's title line as the sampler prints it.
const std::string kTitle = "printf '\\033[0m\\033[38m\\033[1mMemory Allocate Summary Report-%s\\n' ";

TEST(SamplerBound, StopsWhatOutlivesIt) {
  using End = SamplerOutcome::End;
  const struct Case {
    const char* what;
    std::string script;
    std::chrono::milliseconds startup;
    End end;
    bool killed;
    bool sigterm;                  // ended by the SIGTERM
    std::chrono::milliseconds at;  // about when it ends
    // About how long it sampled: from its first line (before it, it builds its eBPF
    // program) to its last (after it, it releases its probes).
    std::chrono::milliseconds sampled = 0ms;
    std::chrono::milliseconds grace = 1s;  // between SIGTERM and SIGKILL
  } cases[] = {
      // Bound: 1 s of duration, three reports 1 s apart, 1 s behind them at the most.
      {"hangs after its first line", "echo attached; exec sleep 60", 30s, End::kOverran, false, true, 2s},
      {"ignores SIGTERM", "trap '' TERM; echo attached; while :; do sleep 0.1; done", 30s, End::kOverran, true, false,
       3s},
      {"prints nothing", "exec sleep 60", 1s, End::kOverran, false, true, 3s},
      {"hangs after its first report", "echo attached; sleep 0.5; " + kTitle + "1; exec sleep 60", 30s, End::kOverran,
       false, true, 3500ms, 500ms},
      {"keeps up with reports that fall behind",
       "echo attached; for k in 1 2 3; do sleep 1.5; " + kTitle + "$k; done; sleep 0.2", 30s, End::kEnded, false,
       false, 4700ms, 4500ms},
      {"ends in time", "echo attached; sleep 0.2", 30s, End::kEnded, false, false, 200ms},
      {"builds long, reports once and takes long to end",
       "sleep 1.5; echo attached; sleep 0.3; " + kTitle + "1; sleep 1.5", 30s, End::kEnded, false, false, 3300ms,
       300ms},
      // On SIGTERM the sampler stops its application's group, which may take the group's
      // whole grace; the sampler's own grace allows for that and more: one that ends 6 s
      // after the signal is not killed.
      {"ends slowly on SIGTERM, as when stopping its application",
       "trap 'sleep 6; trap - TERM; kill -TERM $$' TERM; echo attached; while :; do sleep 0.1; done", 30s,
       End::kOverran, false, true, 8s, 0ms, travek::memwatch::SamplerBound{}.kill_grace},
  };
  // What a case's run gave, handed back by the child that ran it.
  struct Seen {
    End end;
    bool killed;
    travek::ExitStatus status;
    std::chrono::milliseconds took;
    double sampled_seconds;
  };
  // Each case in a child of its own, all at once (a run installs process-wide handlers).
  std::vector<std::pair<pid_t, travek::UniqueFd>> children;
  tt::TempDir dir;
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    std::optional<travek::Pipe> report = travek::OpenPipe();
    ASSERT_TRUE(report);
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      travek::memwatch::SamplerRun run{.argv = {"/bin/sh", "-c", cases[i].script},
                                       .stdout_spool = (dir / std::to_string(i)).string()};
      run.bound = travek::memwatch::SamplerBound{
          .duration = 1s, .interval = 1s, .reports = 3, .allowance = 1s, .startup = cases[i].startup,
          .kill_grace = cases[i].grace};
      const auto started = std::chrono::steady_clock::now();
      const SamplerOutcome outcome = travek::memwatch::run_sampler(run);
      const Seen seen{outcome.end, outcome.killed, outcome.status,
                      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started),
                      outcome.sampled_seconds};
      _exit(travek::WriteAll(report->writeEnd.get(), &seen, sizeof seen) ? 0 : 1);
    }
    report->writeEnd.reset();
    children.emplace_back(child, std::move(report->readEnd));
  }
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.what);
    Seen seen{};
    std::string bytes;
    EXPECT_TRUE(travek::ReadAll(children[i].second.get(), bytes));
    EXPECT_EQ(travek::WaitExit(children[i].first), travek::ExitStatus{});
    ASSERT_EQ(bytes.size(), sizeof seen);
    std::memcpy(&seen, bytes.data(), sizeof seen);
    EXPECT_EQ(seen.end, c.end);
    EXPECT_EQ(seen.killed, c.killed);
    if (c.end == End::kEnded || c.sigterm) {
      const travek::ExitStatus expected =
          c.sigterm ? travek::ExitStatus{.exited = false, .signal = SIGTERM} : travek::ExitStatus{};
      EXPECT_EQ(seen.status, expected);
    }
    EXPECT_GE(seen.took, c.at);
    EXPECT_LT(seen.took, c.at + 1500ms);
    const double sampled = std::chrono::duration<double>(c.sampled).count();
    EXPECT_GE(seen.sampled_seconds, sampled - 0.05);
    // Sleeps only stretch on a loaded machine: the bound grows with the time sampled, and
    // still leaves out the build before the first line and the end after the last.
    EXPECT_LT(seen.sampled_seconds, sampled * 1.5 + 1.0);
  }
}

}  // namespace
