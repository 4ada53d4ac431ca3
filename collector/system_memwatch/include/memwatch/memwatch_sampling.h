// The sampling driver of the memory diagnosis: runs one request against a task's data
// directory D and answers with a result record {status, info, data}.
//
//   MemwatchSampling driver(task_param);          // taskType "start", "stop" or "terminate"
//   SamplingResult result = driver.memwatch_sampling_task();
//
// "start" forks one sampler child per diagnostic type (only "usage" is known), watches
// D/error.txt from a detached thread once a second and stops the children through the kill
// helper once that file exists, waits for the first child, and classifies error.txt into the
// result. A child that ends with a non-zero status could not record its end: that is a
// failure (5001133606) as well, and so is a task file the driver itself cannot write. "terminate" (which the task runs from its SIGINT handler while a "start" waits in
// the same process) creates stop_flag.txt and cancels; "stop" cancels and removes
// task_status.json. A cancel forks one child per type of task_info.conf that stops the
// sampler and its application.
//
// Children start with SIGTERM at its default action, an empty signal mask and no end of the
// tasker's signal pipe; each wait names its pid. A child is never signalled once it has
// been reaped: the watcher is told to stop, and has finished any kill it was making, before
// the driver reaps. A "start" makes this process the subreaper of its descendants, so that
// an application whose sampler was stopped is adopted here and a cancel can still tell it
// from an unrelated process.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "memwatch/mem_public_sampling.h"
#include "memwatch/task_files.h"
#include "memwatch/usage_sampling.h"
#include "support/logger.h"

namespace travek::memwatch {

struct SamplingResult {
  int status = 0;    // 0 success, 1 failure
  std::string info;  // a ten-digit code, or the error lines collected
  nlohmann::ordered_json data = nlohmann::ordered_json::object();
  bool operator==(const SamplingResult&) const = default;
};

// Classifies the lines of an error.txt.
SamplingResult classify_error_text(const std::string& text);

class MemwatchSampling : public MemPublicSampling {
 public:
  // `tool_dir`: where the sampler programs and process_id.txt lie.
  explicit MemwatchSampling(const nlohmann::ordered_json& task_param, std::string tool_dir = executable_dir());
  // The sampler object and the operation tables refer to this object's record and to itself.
  MemwatchSampling(const MemwatchSampling&) = delete;
  MemwatchSampling& operator=(const MemwatchSampling&) = delete;

  SamplingResult memwatch_sampling_task();

  // The error watch: true when the program starts; cleared by a "start" after its child
  // has ended and by every cancel. A start's watcher runs while it is true.
  static std::atomic<bool>& error_watch();

 private:
  using Operation = std::function<void()>;

  SamplingResult start();
  SamplingResult stop();
  SamplingResult terminate();
  SamplingResult cancel();
  // Forks a child that runs the operation and ends; -1 when it cannot be forked.
  pid_t fork_child(const std::string& type, const Operation& operation);
  void stop_failed_samplers();
  // The process group of an application whose sampler ended without stopping it (it was
  // killed outright, so the application, adopted here, has had its parent-death SIGKILL):
  // what the application started in its group is stopped too, and it is reaped.
  void stop_orphaned_applications();
  void remove_pid_files();
  SamplingResult classify_error_file();
  // A failure that nothing recorded: error.txt gets the code unless it holds one already,
  // and the result is classified from it; when even error.txt cannot be written, the
  // result carries the code all the same.
  SamplingResult record_failure(std::string_view code);

  nlohmann::ordered_json task_param_;
  TaskPaths paths_;
  std::unique_ptr<MemUsageSampling> usage_;
  std::map<std::string, Operation> start_ops_;
  std::map<std::string, Operation> cancel_ops_;
  std::vector<pid_t> children_;
  nlohmann::ordered_json status_;
  std::shared_ptr<support::Logger> log_;
};

}  // namespace travek::memwatch
