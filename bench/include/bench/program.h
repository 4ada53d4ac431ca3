// What the whole-process benchmarks share: a started program whose output is read on demand
// (with a line to send, optionally), the median of repeated figures, and the loop time a
// workload prints last.
#pragma once

#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "common/posix.h"
#include "common/spawn.h"

namespace travek::bench {

class Program {
 public:
  // Standard output is read here, standard error dropped; standard input is a pipe for
  // Send() when asked for, empty otherwise.
  explicit Program(SpawnSpec request, bool pipe_in = false) {
    std::optional<Pipe> out = OpenPipe();
    std::optional<Pipe> in = OpenPipe();
    if (!out || !in) throw std::runtime_error("pipe");
    request.out = Stream::Fd(out->writeEnd.get());
    request.err = Stream::Null();
    request.in = pipe_in ? Stream::Fd(in->readEnd.get()) : Stream::Null();
    pid_ = Spawn(request);
    if (pid_ < 0) throw std::runtime_error("cannot start " + request.argv.front());
    out_ = std::move(out->readEnd);
    in_ = std::move(in->writeEnd);
  }
  ~Program() {
    in_.reset();
    if (reaped_) return;
    kill(pid_, SIGKILL);
    WaitExit(pid_);
  }
  Program(const Program&) = delete;
  Program& operator=(const Program&) = delete;

  pid_t pid() const { return pid_; }
  const std::string& output() const { return text_; }
  void Send(const std::string& text) {
    if (!WriteAll(in_.get(), text)) throw std::runtime_error("send");
  }
  void CloseIn() { in_.reset(); }
  // Reads until the output holds the text; false when it ended or the time ran out first.
  bool ReadFor(const std::string& text, std::chrono::seconds limit = std::chrono::seconds(240)) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (text_.find(text) == std::string::npos) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      pollfd p{out_.get(), POLLIN, 0};
      if (poll(&p, 1, 500) <= 0) continue;
      char block[65536];
      const ssize_t n = read(out_.get(), block, sizeof block);
      if (n <= 0) return false;
      text_.append(block, static_cast<std::size_t>(n));
    }
    return true;
  }
  // Reads to the end of the output and reaps the program (a traced loop on a busy machine
  // may take many minutes, so there is no time limit).
  std::string Finish() {
    ReadFor("\x01 never \x01", std::chrono::hours(24));
    WaitExit(pid_);
    reaped_ = true;
    return text_;
  }

 private:
  pid_t pid_ = -1;
  UniqueFd out_, in_;
  bool reaped_ = false;
  std::string text_;
};

inline double Median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

// The workload's last line is its loop time in seconds.
inline double LoopSeconds(const std::string& out) {
  const std::size_t end = out.find_last_not_of('\n');
  const std::size_t begin = end == std::string::npos ? std::string::npos : out.rfind('\n', end);
  try {
    return std::stod(out.substr(begin == std::string::npos ? 0 : begin + 1));
  } catch (const std::exception&) {
    throw std::runtime_error("the workload printed no loop time: '" + out + "'");
  }
}

}  // namespace travek::bench
