// Command pipelines without a shell: a command text is cut at every "|" and each piece
// split into words by shell-like rules (quotes group, backslashes escape, nothing is
// expanded); each piece runs as one program whose standard output feeds the next.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "common/posix.h"
#include "support/logger.h"

namespace travek::support {

inline constexpr const char* TIMEOUT_ERROR_INFO = "execute failed,err communicate out";
inline constexpr std::chrono::milliseconds kShellDefaultTimeout = std::chrono::seconds(3600);

// The shell-like words of one command (no "|" cut); throws std::invalid_argument for an
// unclosed quote or a final backslash.
std::vector<std::string> shell_split(const std::string& text);

// The word lists of the pipeline's stages; an empty command gives none (and the warning
// "cmd is NULL"). Throws std::invalid_argument for an unclosed quote or a final backslash.
std::vector<std::vector<std::string>> shell_cmd_format(const std::string& cmd, Logger* logger = nullptr);

// Runs the pipeline and returns the last stage's output, valid UTF-8 (invalid bytes are
// dropped); its exit code (minus the signal number when a signal ended it) goes to
// *exit_code. A stage that cannot be started gives "execute failed,err info:<error>" and
// 1, the time-out TIMEOUT_ERROR_INFO and 1. With `env`, the stages get exactly its entries,
// LC_ALL set to "en_GB.UTF-8" in the caller's map first; without, the process's
// environment. With a result directory, the stages' process ids are appended to its
// subprocess_pid.txt. The caller's output and error streams are never the stages'; the
// first stage reads nothing. Every pipe is drained while the stages run; at the end, stages
// still alive get SIGTERM and then, after a short grace, SIGKILL, and all are reaped.
std::string exec_shell_cmd_with_pipe(const std::string& cmd, std::map<std::string, std::string>* env = nullptr,
                                     int* exit_code = nullptr, const std::string& result_dir = "",
                                     std::chrono::milliseconds timeout = kShellDefaultTimeout,
                                     Logger* logger = nullptr);

// (output, exit code) of exec_shell_cmd_with_pipe, after reopening the support library's
// log files (for use right after a fork).
std::pair<std::string, int> exec_shell_cmd(const std::string& cmd, std::map<std::string, std::string>* env = nullptr,
                                           const std::string& result_dir = "",
                                           std::chrono::milliseconds timeout = kShellDefaultTimeout,
                                           Logger* logger = nullptr);

// One run of argument vectors chained by pipes; the runner behind the functions above and
// the launcher check.
struct PipelineRun {
  std::string start_error;  // why a stage did not start; empty when all did
  bool timed_out = false;
  ExitStatus last;          // of the last stage, when it ended in time
  std::string out;          // the last stage's output and error output
  std::string err;
  std::vector<pid_t> pids;  // of the stages started
};

// `started` is called with the stages' ids once all of them run.
PipelineRun run_pipeline(const std::vector<std::vector<std::string>>& stages,
                         const std::optional<std::vector<std::string>>& env, std::chrono::milliseconds timeout,
                         const std::function<void(const std::vector<pid_t>&)>& started = {});

}  // namespace travek::support
