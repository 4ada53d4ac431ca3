// For tests that must act at one moment of another process's work, such as killing it while
// it writes a file: the changes to the names of one directory, as inotify reports them.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "common/posix.h"

namespace travek::testing {

class DirWatch {
 public:
  // Watches `dir` for the events of `mask` (IN_CREATE, IN_MODIFY, IN_MOVED_TO, ...); throws
  // std::runtime_error when it cannot.
  DirWatch(const std::filesystem::path& dir, std::uint32_t mask);

  // The name of the first event from now on for which `match` (event mask, name) holds;
  // nullopt when none came within the timeout.
  std::optional<std::string> WaitFor(const std::function<bool(std::uint32_t, const std::string&)>& match,
                                     std::chrono::milliseconds timeout);

 private:
  UniqueFd fd_;
};

}  // namespace travek::testing
