// Stand-in for the suite's collector interpreter (<install>/Travek/tools/python_venv/bin/python3):
// it is started as "python3 <script> -m <json> -l <level>", reads exactly one line from its
// standard input, and then plays the part of the scenario file named by
// TRAVEK_COLLECTOR_SCENARIO that matches the task's "taskType" ("start" when none).
//
// Scenario file: {"record": "<dir>", "start": PART, "stop": PART, "terminate": PART}
//   record: when set, <dir>/<taskType>.json receives {"argv": [...], "stdin": "...", "pid": n}
//           before the steps run.
//   pipeSize: when set, the capacity asked for the standard-output pipe (F_SETPIPE_SZ), so
//           that big outputs arrive in few batches.
//   PART:   {"steps": [STEP, ...], "exit": n}; a missing part writes {"status":0} and exits 0.
//   STEP:   {"out": text} / {"err": text}   one write of the text to standard output / error
//           {"outFile": path}              the file's bytes to standard output
//           {"line": n, "stream": "out"|"err"}  n bytes of 'x' and a newline in one write
//           {"sleepMs": n}
//           {"waitFifo": path}             blocks until a writer opens the FIFO and closes it
//           {"signalFifo": path}           opens the FIFO for writing, writes one byte, closes
#include <fcntl.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "common/posix.h"

namespace {

using nlohmann::json;

using travek::WriteAll;

// Reads up to and including the first newline, never further: the rest of the stream is
// not the stand-in's to consume.
std::string ReadOneLine() {
  std::string line;
  char c;
  while (true) {
    ssize_t n = read(STDIN_FILENO, &c, 1);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    line.push_back(c);
    if (c == '\n') break;
  }
  return line;
}

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    std::fprintf(stderr, "collector stand-in: cannot read %s\n", path.c_str());
    std::exit(3);
  }
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Streams a file to standard output in large writes, as a busy collector would.
void CopyFileToStdout(const std::string& path) {
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    std::fprintf(stderr, "collector stand-in: cannot read %s\n", path.c_str());
    std::exit(3);
  }
  std::vector<char> buf(1 << 20);
  ssize_t n;
  while ((n = read(fd, buf.data(), buf.size())) > 0 || (n < 0 && errno == EINTR)) {
    if (n > 0 && !WriteAll(STDOUT_FILENO, buf.data(), static_cast<size_t>(n))) break;
  }
  close(fd);
}

void Record(const std::string& dir, const std::string& task, int argc, char** argv,
            const std::string& stdinLine) {
  json rec;
  rec["argv"] = json::array();
  for (int i = 0; i < argc; ++i) rec["argv"].push_back(argv[i]);
  rec["stdin"] = stdinLine;
  rec["pid"] = getpid();
  std::string path = dir + "/" + task + ".json";
  std::string tmp = path + ".tmp";
  int fd = open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0 || !WriteAll(fd, rec.dump(-1, ' ', false, json::error_handler_t::replace)) ||
      close(fd) != 0 || rename(tmp.c_str(), path.c_str()) != 0) {
    std::fprintf(stderr, "collector stand-in: cannot record %s\n", path.c_str());
    std::exit(3);
  }
}

void RunStep(const json& step) {
  if (step.contains("out")) {
    WriteAll(STDOUT_FILENO, step["out"].get<std::string>());
  } else if (step.contains("err")) {
    WriteAll(STDERR_FILENO, step["err"].get<std::string>());
  } else if (step.contains("outFile")) {
    CopyFileToStdout(step["outFile"].get<std::string>());
  } else if (step.contains("line")) {
    std::string text(step["line"].get<size_t>(), 'x');
    text.push_back('\n');
    int fd = step.value("stream", std::string("out")) == "err" ? STDERR_FILENO : STDOUT_FILENO;
    WriteAll(fd, text);
  } else if (step.contains("sleepMs")) {
    std::this_thread::sleep_for(std::chrono::milliseconds(step["sleepMs"].get<int>()));
  } else if (step.contains("waitFifo")) {
    int fd = open(step["waitFifo"].get<std::string>().c_str(), O_RDONLY | O_CLOEXEC);
    char buf[64];
    while (fd >= 0 && (read(fd, buf, sizeof buf) > 0 || errno == EINTR)) {
    }
    if (fd >= 0) close(fd);
  } else if (step.contains("signalFifo")) {
    int fd = open(step["signalFifo"].get<std::string>().c_str(), O_WRONLY | O_CLOEXEC);
    if (fd >= 0) {
      WriteAll(fd, "x");
      close(fd);
    }
  } else {
    std::fprintf(stderr, "collector stand-in: unknown step %s\n", step.dump().c_str());
    std::exit(3);
  }
}

}  // namespace

int main(int argc, char** argv) {
  std::string stdinLine = ReadOneLine();

  std::string task = "start";
  for (int i = 1; i + 1 < argc; ++i) {
    if (std::string(argv[i]) != "-m") continue;
    json params = json::parse(argv[i + 1], nullptr, false);
    if (params.is_object() && params.contains("taskType") && params["taskType"].is_string()) {
      task = params["taskType"].get<std::string>();
    }
    break;
  }

  json scenario = json::object();
  if (const char* path = std::getenv("TRAVEK_COLLECTOR_SCENARIO"); path && *path) {
    scenario = json::parse(ReadFile(path), nullptr, false);
    if (!scenario.is_object()) {
      std::fprintf(stderr, "collector stand-in: scenario %s is not a JSON object\n", path);
      return 3;
    }
  }
  if (scenario.contains("pipeSize")) {
    fcntl(STDOUT_FILENO, F_SETPIPE_SZ, scenario["pipeSize"].get<int>());
  }
  if (scenario.contains("record")) {
    Record(scenario["record"].get<std::string>(), task, argc, argv, stdinLine);
  }
  if (!scenario.contains(task)) {
    WriteAll(STDOUT_FILENO, "{\"status\":0}\n");
    return 0;
  }
  const json& part = scenario[task];
  for (const auto& step : part.value("steps", json::array())) RunStep(step);
  return part.value("exit", 0);
}
