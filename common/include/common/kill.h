// Stops a process through the suite's script kill_process_diagnosis.sh <pid> <signal> <mode>,
// run without a shell under a fixed locale, its output discarded, its run time bounded.
#pragma once

#include <chrono>
#include <string>
#include <vector>

namespace travek::common {

// The longest wait for the script, in seconds.
inline constexpr int COMMUNICATE_TIMEOUT = 120;

// The process environment as it was at program start, with LC_ALL=en_GB.UTF-8.
const std::vector<std::string>& kill_environment();

struct KillSettings {
  std::string script;  // empty: the tool directory's kill_process_diagnosis.sh
  std::chrono::milliseconds timeout{std::chrono::seconds(COMMUNICATE_TIMEOUT)};
};

// The script's exit status (0: delivered); minus the signal number if a signal ended the
// script; -1 when it did not finish in time (it is then stopped and reaped) or did not
// start. A pid that is not a positive decimal number, a signal outside 1-64 or a mode that
// is not an integer gives -1 without starting anything.
int system_kill(const std::string& pid, const std::string& kill_signal = "15", long long kill_mode = 0,
                bool permission_root = true);
int system_kill(long long pid, const std::string& kill_signal = "15", long long kill_mode = 0,
                bool permission_root = true);
// As system_kill with the script and time-out given (tests, other install trees).
int system_kill_with(const KillSettings& settings, const std::string& pid, const std::string& kill_signal = "15",
                     long long kill_mode = 0, bool permission_root = true);

}  // namespace travek::common
