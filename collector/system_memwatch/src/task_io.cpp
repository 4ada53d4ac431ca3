/*
 * File and process checks through which the task's processes coordinate. Failures come back as
 * false or an empty optional, so the caller decides what to log. process_state reads /proc through
 * read_text, and runs_below climbs the parents it returns; ended_unreaped asks the kernel instead
 * and works for the caller's own children only.
 */
#include "task_io.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <climits>
#include <sstream>

#include "common/path_safety.h"
#include "common/posix.h"
#include "support/public_function.h"

namespace travek::memwatch::task_io {

bool exists(const std::string& path) {
  // Follows links, so a dangling link counts as absent, as does a path that cannot be looked up.
  struct stat st {};
  return stat(path.c_str(), &st) == 0;
}

std::optional<std::string> read_text(const std::string& path) {
  const UniqueFd fd(open(path.c_str(), O_RDONLY | O_CLOEXEC));
  std::string text;
  if (!fd || !ReadAll(fd.get(), text)) return std::nullopt;
  return text;
}

bool write_text(const std::string& path, const std::string& text) {
  UniqueFd fd = CreateOwnerOnlyFile(path, O_WRONLY | O_TRUNC);
  return fd && WriteAll(fd.get(), text) && fd.reset();
}

bool write_json(const std::string& path, const nlohmann::ordered_json& value) {
  // Replaced whole, by a new file renamed over the old one: other processes of the task
  // and the suite read these files while they are rewritten.
  return support::write_json_to_txt(value, path);
}

std::vector<std::string> split_lines(const std::string& text) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  for (std::size_t end; (end = text.find('\n', start)) != std::string::npos; start = end + 1) {
    lines.push_back(text.substr(start, end - start));
  }
  lines.push_back(text.substr(start));
  return lines;
}

std::optional<pid_t> parse_pid(const std::string& text) {
  std::size_t begin = text.find_first_not_of(" \t\r");
  std::size_t end = text.find_last_not_of(" \t\r");
  // Ten characters suffice for INT_MAX (2147483647) and keep value far from overflow until the
  // range check; "00000000012" is refused for its length alone.
  if (begin == std::string::npos || end - begin + 1 > 10) return std::nullopt;
  long long value = 0;
  for (std::size_t i = begin; i <= end; ++i) {
    if (text[i] < '0' || text[i] > '9') return std::nullopt;
    value = value * 10 + (text[i] - '0');
  }
  if (value <= 0 || value > INT_MAX) return std::nullopt;
  return static_cast<pid_t>(value);
}

std::optional<ProcessState> process_state(pid_t pid) {
  const std::optional<std::string> stat = read_text("/proc/" + std::to_string(pid) + "/stat");
  if (!stat) return std::nullopt;
  // The command name in parentheses may hold anything, blanks and parentheses too: the
  // fields begin after the last ')'.
  const std::size_t close = stat->rfind(')');
  if (close == std::string::npos) return std::nullopt;
  // "7 (a) b) S 1 7 7" leaves " S 1 7 7": state S, parent 1.
  std::istringstream fields(stat->substr(close + 1));
  char state = 0;
  long long parent = 0, group = 0, session = 0;
  if (!(fields >> state >> parent >> group >> session)) return std::nullopt;
  return ProcessState{state, static_cast<pid_t>(parent), static_cast<pid_t>(group), static_cast<pid_t>(session)};
}

bool runs_below(pid_t pid, pid_t ancestor) {
  // The climb starts at the parent, so a process is not below itself. Each step is a fresh read,
  // and the cap of 64 ends it even if the parents change meanwhile.
  for (int depth = 0; depth < 64 && pid > 1; ++depth) {
    const std::optional<ProcessState> state = process_state(pid);
    if (!state) return false;
    if (state->parent == ancestor) return true;
    pid = state->parent;
  }
  return false;
}

bool ended_unreaped(pid_t pid) {
  siginfo_t info {};
  // With WNOHANG, waitid also returns 0 while the child still runs, leaving si_pid at 0; only a
  // matching si_pid proves the end.
  return waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid == pid;
}

}  // namespace travek::memwatch::task_io
