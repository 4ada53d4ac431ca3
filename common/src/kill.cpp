/*
 * Runs a shell script that is handed a process id, a signal number and a mode, and returns the
 * script's exit code. The system_kill overloads lead to system_kill_with, which checks the
 * numbers, picks the script, starts it with Spawn and follows it with a ChildWatch. The script
 * sees the environment captured at program start, with a fixed locale. Refused input, a failed
 * start and a time-out all give -1.
 */
#include "common/kill.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <optional>

#include "collector_common/install_paths.h"
#include "common/spawn.h"

extern char** environ;

namespace travek::common {

namespace {

constexpr const char* kScriptName = "kill_process_diagnosis.sh";
constexpr const char* kLocale = "LC_ALL=en_GB.UTF-8";
// After the time-out the script gets this long to end on SIGTERM before SIGKILL.
constexpr std::chrono::seconds kTermGrace{1};

std::vector<std::string> capture_environment() {
  std::vector<std::string> env;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
    std::string kv = *e;
    // An inherited LC_ALL is dropped so that the list holds just the one entry added below.
    if (kv.rfind("LC_ALL=", 0) == 0) continue;
    env.push_back(std::move(kv));
  }
  env.push_back(kLocale);
  return env;
}

// Taken when the program starts, as the script must see it.
const std::vector<std::string> g_start_environment = capture_environment();

// A positive decimal number up to `max`, in its canonical form; none otherwise.
std::optional<std::string> canonical_decimal(const std::string& text, long long min, long long max) {
  // Eighteen digits always fit a long long, so strtoll cannot overflow. Signs and blanks are
  // refused, and "007" comes back as "7".
  if (text.empty() || text.size() > 18) return std::nullopt;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
  }
  long long value = std::strtoll(text.c_str(), nullptr, 10);
  if (value < min || value > max) return std::nullopt;
  return std::to_string(value);
}

// The sys_diagnosis directory of this program's tree.
std::string sys_install_path() {
  std::string tool = cli::get_tool_dir_path();  // ".../sys_diagnosis/components/tool/"
  std::string dir = tool;
  // Each pass removes one path component: "/x/components/tool/" becomes "/x/components/" and then
  // "/x/"; the trim after the loop leaves "/x".
  for (int up = 0; up < 2; ++up) {
    while (dir.size() > 1 && dir.back() == '/') dir.pop_back();
    dir = dir.substr(0, dir.rfind('/') + 1);
  }
  while (dir.size() > 1 && dir.back() == '/') dir.pop_back();
  return dir;
}

bool exists(const std::string& path) {
  struct stat st {};
  return stat(path.c_str(), &st) == 0;
}

}  // namespace

const std::vector<std::string>& kill_environment() { return g_start_environment; }

int system_kill_with(const KillSettings& settings, const std::string& pid, const std::string& kill_signal,
                     long long kill_mode, bool permission_root) {
  // Only a real process id reaches the script, which runs as root: never 0, -1 or a list.
  std::optional<std::string> pid_text = canonical_decimal(pid, 1, INT_MAX);
  // Signal 0, which would only probe for the process, is refused along with anything above 64.
  std::optional<std::string> signal_text = canonical_decimal(kill_signal, 1, 64);
  if (!pid_text || !signal_text) return -1;

  std::vector<std::string> argv;
  const std::string user_script =
      permission_root || !settings.script.empty() ? "" : sys_install_path() + "/components/tool/" + kScriptName;
  // The script of the install tree runs through bash and so needs no execute permission. With root
  // permission, a configured script or no such file, the chosen script is executed directly.
  if (!user_script.empty() && exists(user_script)) {
    argv = {"/usr/bin/bash", user_script};
  } else {
    argv = {settings.script.empty() ? cli::get_tool_dir_path() + kScriptName : settings.script};
  }
  argv.push_back(*pid_text);
  argv.push_back(*signal_text);
  argv.push_back(std::to_string(kill_mode));

  const pid_t child = Spawn({.argv = argv, .env = g_start_environment, .in = Stream::Null(), .out = Stream::Null(),
                             .err = Stream::Null()});
  if (child < 0) return -1;

  ChildWatch watch(child);
  // A script that ends within the grace period after SIGTERM still counts as timed out.
  if (watch.WaitFor(settings.timeout) == ChildWatch::State::kRunning) {
    kill(child, SIGTERM);
    if (watch.WaitFor(kTermGrace) == ChildWatch::State::kRunning) {
      kill(child, SIGKILL);
      // This duration means no time limit to WaitFor; the wait collects the killed child so that
      // no zombie is left.
      watch.WaitFor(std::chrono::milliseconds::max());
    }
    return -1;
  }
  if (watch.Check() != ChildWatch::State::kEnded) return -1;
  return watch.status().SignedCode();
}

int system_kill(const std::string& pid, const std::string& kill_signal, long long kill_mode, bool permission_root) {
  return system_kill_with({}, pid, kill_signal, kill_mode, permission_root);
}

int system_kill(long long pid, const std::string& kill_signal, long long kill_mode, bool permission_root) {
  // Values above INT_MAX pass this test and are refused by canonical_decimal.
  if (pid <= 0) return -1;
  return system_kill(std::to_string(pid), kill_signal, kill_mode, permission_root);
}

}  // namespace travek::common
