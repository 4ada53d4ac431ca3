// A task program for the sampling driver's tests, run from a test tree laid out like an
// install (the collector programs and the kill script beside it):
//
//   memwatch_probe <task_param.json> <result.json>
//
// It runs a "start" request with the record of the file and, as the memory task does, turns
// its first SIGINT or SIGQUIT into a terminate request with the same record, whose result it
// writes to <result.json>.terminate. It leads a process group of its own, so that a test can
// press Ctrl+C on it and its children as a terminal would (SIGINT to the group).
#include <signal.h>
#include <unistd.h>

#include <fstream>
#include <iostream>
#include <sstream>

#include "collector_common/signals.h"
#include "memwatch/memwatch_sampling.h"

namespace {

using json = nlohmann::ordered_json;

void write_result(const std::string& path, const travek::memwatch::SamplingResult& result) {
  std::ofstream(path) << json{{"status", result.status}, {"info", result.info}}.dump();
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::cerr << "usage: memwatch_probe <task_param.json> <result.json>\n";
    return 2;
  }
  setpgid(0, 0);
  std::stringstream text;
  text << std::ifstream(argv[1]).rdbuf();
  const json record = json::parse(text.str());
  const std::string result_path = argv[2];

  bool signalled = false;
  travek::cli::SignalQueue::install({SIGINT, SIGQUIT, SIGTERM}, [&](int signo) {
    if (signo == SIGTERM || signalled) return;
    signalled = true;
    json terminate = record;
    terminate["taskType"] = "terminate";
    write_result(result_path + ".terminate", travek::memwatch::MemwatchSampling(terminate).memwatch_sampling_task());
  });
  const travek::memwatch::SamplingResult result = travek::memwatch::MemwatchSampling(record).memwatch_sampling_task();
  travek::cli::SignalQueue::dispatch();
  write_result(result_path, result);
  return 0;
}
