// Programs released at one moment: each starts with its standard input on one shared pipe
// and waits for its end (the hosts' start gates) once it is ready; closing the pipe releases
// them all at once.
#pragma once

#include <fcntl.h>
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "common/posix.h"
#include "common/spawn.h"
#include "testing/testing.h"

namespace collector_test {

struct Released {
  pid_t pid = -1;
  std::optional<travek::ExitStatus> status;  // none when it had to be killed
  std::string out;
  std::string err;
};

// Starts every argument vector (standard output and error into files under `work`),
// releases them together and waits for all of them.
inline std::vector<Released> RunTogether(const std::vector<std::vector<std::string>>& argvs,
                                         const std::filesystem::path& work,
                                         std::chrono::milliseconds timeout = std::chrono::seconds(60)) {
  std::optional<travek::Pipe> gate = travek::OpenPipe();
  if (!gate) throw std::runtime_error("pipe2 failed");
  const std::vector<std::string> env = travek::testing::BuildEnvironment({});
  std::vector<Released> released(argvs.size());
  for (size_t i = 0; i < argvs.size(); ++i) {
    auto file = [&](const char* kind) {
      std::filesystem::path path = work / (kind + std::to_string(i));
      return travek::UniqueFd(open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
    };
    travek::UniqueFd out = file("out");
    travek::UniqueFd err = file("err");
    released[i].pid = travek::Spawn({.argv = argvs[i],
                                     .env = env,
                                     .in = travek::Stream::Fd(gate->readEnd.get()),
                                     .out = travek::Stream::Fd(out.get()),
                                     .err = travek::Stream::Fd(err.get())});
  }
  gate.reset();
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (size_t i = 0; i < released.size(); ++i) {
    Released& one = released[i];
    if (one.pid <= 0) continue;
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    one.status = travek::WaitExitFor(one.pid, std::max(left, std::chrono::milliseconds(0)));
    if (!one.status) {
      kill(one.pid, SIGKILL);
      travek::WaitExit(one.pid);
    }
    one.out = travek::testing::ReadFile(work / ("out" + std::to_string(i)));
    one.err = travek::testing::ReadFile(work / ("err" + std::to_string(i)));
  }
  return released;
}

}  // namespace collector_test
