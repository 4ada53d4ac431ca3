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

namespace travek::memwatch {

// Columns of this program's console: COLUMNS when it is a positive number, else the
// terminal's width, else 80.
int echo_width();

// The echo of one output line (without its line end): a line that starts with "0x" and is
// wider than `width` characters is cut at that width and continued on lines that begin
// with 26 blanks, each again at most `width` wide (only when `width` is above 26); every
// line of the echo ends with a line feed.
std::string wrap_echo_line(std::string_view line, int width);

struct SamplerRun {
  std::vector<std::string> argv;
  // Receives the sampler's standard output (created 0600, truncated).
  std::string stdout_spool;
  // After standard output has ended, the longest wait for the sampler to exit.
  std::chrono::milliseconds exit_timeout{std::chrono::hours(1)};
  // The longest the sampler may run, counted from its first output (it prints once its
  // probes are attached) or, while it has printed nothing, from `startup_limit` after its
  // start; then it gets SIGTERM, and SIGKILL `kill_grace` later. None: no bound.
  std::optional<std::chrono::milliseconds> run_limit;
  std::chrono::milliseconds startup_limit{std::chrono::seconds(60)};
  std::chrono::milliseconds kill_grace{std::chrono::seconds(5)};
  // Called once the sampler runs (to record its pid); true asks for it to be stopped at once.
  std::function<bool(pid_t)> on_started;
};

struct SamplerOutcome {
  // kTimedOut: it did not exit within exit_timeout of its output's end and was killed;
  // kOverran: it outlived run_limit and was stopped.
  enum class End { kNotStarted, kEnded, kTimedOut, kOverran };
  End end = End::kNotStarted;
  bool killed = false;       // kOverran: it outlived SIGTERM by kill_grace and got SIGKILL
  std::string start_error;   // why it could not be started
  pid_t pid = -1;
  ExitStatus status;         // how it ended (kEnded)
  bool stopped_by_us = false;  // SIGTERM sent by this process (SIGINT, or asked at start)
  std::string err;           // its whole standard error
  double run_seconds = 0;    // from its start to its end
  std::string spool_error;   // why the spool file lost output; empty when it holds all
};

// Runs the sampler to its end. Must run in a process of its own (it installs a SIGINT
// handler for the time of the run and leaves SIGINT ignored afterwards).
SamplerOutcome run_sampler(const SamplerRun& run);

}  // namespace travek::memwatch
