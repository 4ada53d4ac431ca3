// Small file reads and writes of the sampler run and the driver.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace travek::memwatch::task_io {

bool exists(const std::string& path);
// The whole file; none when it cannot be opened or read.
std::optional<std::string> read_text(const std::string& path);
// Replaces the file's content (created 0600, never through a link at its name).
bool write_text(const std::string& path, const std::string& text);
// The one-line JSON text of the task files, written whole.
bool write_json(const std::string& path, const nlohmann::ordered_json& value);
// The text split at line ends ("a\n" gives "a" and "").
std::vector<std::string> split_lines(const std::string& text);
// A whole decimal pid above 0; none otherwise.
std::optional<pid_t> parse_pid(const std::string& text);
struct ProcessState {
  char state = '?';
  pid_t parent = 0;
  pid_t group = 0;
  pid_t session = 0;
};
// The state letter, parent, process group and session of /proc/<pid>/stat; none when the
// process is gone (or its line cannot be read).
std::optional<ProcessState> process_state(pid_t pid);
// The process runs below `ancestor` (its parent, its parent's parent, ... is `ancestor`).
bool runs_below(pid_t pid, pid_t ancestor);
// Whether the child has ended, without reaping it: its pid stays reserved until it is
// reaped, so signalling it until then cannot reach another process.
bool ended_unreaped(pid_t pid);

}  // namespace travek::memwatch::task_io
