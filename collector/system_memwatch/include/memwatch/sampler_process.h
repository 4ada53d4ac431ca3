// One run of the sampler program, as the sampler-run child of a memory task performs it:
// started without a shell, its three standard streams pipes, SIGINT and SIGQUIT ignored in
// it. Its standard output is echoed line by line to this program's standard output (wide
// frame lines wrapped to the terminal) and written byte for byte to a spool file, from
// which the report parser reads it afterwards; its standard error is collected alongside,
// so that neither pipe can fill up. A sampler that outlives its bound is stopped: SIGTERM,
// then SIGKILL after a grace. A SIGINT to this process while the sampler runs stops
// the sampler with SIGTERM (and a SIGCONT, which a stopped sampler needs to take it), and so
// does the end of this process (its parent-death signal, a SIGTERM only).
#pragma once

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/posix.h"
#include "leakwatch/group_grace.h"

namespace travek::memwatch {

// Columns of this program's console: COLUMNS when it is a positive number, else the
// terminal's width, else 80.
int echo_width();

// The echo of one output line (without its line end): a line that starts with "0x" and is
// wider than `width` characters is cut at that width and continued on lines that begin
// with 26 blanks, each again at most `width` wide (only when `width` is above 26); every
// line of the echo ends with a line feed.
std::string wrap_echo_line(std::string_view line, int width);

// What a sampler that got SIGTERM may take beyond the time it gives its application's group
// to end (leakwatch::kGroupGrace) before it counts as having outlived the signal.
inline constexpr std::chrono::milliseconds SAMPLER_STOP_MARGIN{std::chrono::seconds(5)};

// How long a sampler may run. Its duration counts from its first output (it prints once its
// probes are attached) or, while it has printed nothing, from `startup` after its start. It
// may fall behind its reports' pace by `allowance`: once `allowance` has passed since the end
// of its duration, and since the time its remaining reports need at one an interval after
// the last report it printed, it gets SIGTERM, and SIGKILL `kill_grace` later.
// (The duration and the reports' time must fit in milliseconds.)
struct SamplerBound {
  std::chrono::milliseconds duration{0};
  std::chrono::milliseconds interval{0};
  long long reports = 0;  // how many it prints in all
  std::chrono::milliseconds allowance{std::chrono::seconds(15)};
  std::chrono::milliseconds startup{std::chrono::seconds(60)};
  // On SIGTERM the sampler stops its application's group, which it gives kGroupGrace.
  std::chrono::milliseconds kill_grace{leakwatch::kGroupGrace + SAMPLER_STOP_MARGIN};
};

struct SamplerRun {
  std::vector<std::string> argv;
  // Receives the sampler's standard output (created 0600, truncated).
  std::string stdout_spool;
  // After standard output has ended, the longest wait for the sampler to exit.
  std::chrono::milliseconds exit_timeout{std::chrono::hours(1)};
  // How long the sampler may run (none: as long as it likes).
  std::optional<SamplerBound> bound;
  // Called once the sampler runs (to record its pid); true asks for it to be stopped at once.
  std::function<bool(pid_t)> on_started;
};

struct SamplerOutcome {
  // kTimedOut: it did not exit within exit_timeout of its output's end and was killed;
  // kOverran: it outlived its bound and was stopped.
  enum class End { kNotStarted, kEnded, kTimedOut, kOverran };
  End end = End::kNotStarted;
  bool killed = false;       // kOverran: it outlived SIGTERM by kill_grace and got SIGKILL
  std::string start_error;   // why it could not be started
  pid_t pid = -1;
  ExitStatus status;         // how it ended (kEnded)
  bool stopped_by_us = false;  // SIGTERM sent by this process (SIGINT, or asked at start)
  std::string err;           // its whole standard error
  // How long it sampled: from its first output (it prints once its eBPF program is built
  // and its probes are being attached) to its last (its last report). Neither the build
  // before nor the release of its probes and symbols after, which take seconds each, count.
  // 0 when it printed nothing.
  double sampled_seconds = 0;
  std::string spool_error;   // why the spool file lost output; empty when it holds all
};

// Runs the sampler to its end. Must run in a process of its own (it installs a SIGINT
// handler for the time of the run and leaves SIGINT ignored afterwards).
SamplerOutcome run_sampler(const SamplerRun& run);

}  // namespace travek::memwatch
