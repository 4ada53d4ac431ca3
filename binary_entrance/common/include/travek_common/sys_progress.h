// Progress reporter of a collection: estimates how long the collection takes from its
// parameters and, on a thread of its own, writes progress files into the result directory
// and hands each one to the host callback.
#pragma once

#include <nlohmann/json.hpp>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "travek_common/coll_parent.h"

namespace TravekCommon {

struct CalculateData {
  double ratio = 0.5;       // progress ceiling
  int64_t totalMs = 0;      // (duration + delay) * 1000
  int64_t scaledSec = 0;    // duration * factor + delay, truncated
  int64_t stepMs = 0;       // planned time between two progress messages
};

// The arithmetic of the estimate, kept apart from JSON and threads.
CalculateData ComputeCalculateData(int64_t durationSec, int64_t delaySec, double ratio, double factor);
// 0.01 -> "0.010000_progress.log", whatever the process's locale.
std::string ProgressFileName(double progress);
// The next whole hundredth after p.
double NextProgress(double progress);
// "/" + name of the result directory + "/" + file name ("/" + file name for the root).
std::string ProgressRelativePath(const std::string& resolvedDir, const std::string& fileName);
// Ceiling, duration factor and duration key paths of a plug-in tag.
double ProgressRatioOf(const std::string& tag);
double DurationFactorOf(const std::string& tag);

class SysProgress {
 public:
  SysProgress(nlohmann::json& taskJson, std::string pluginTag);
  SysProgress(const SysProgress&) = delete;
  SysProgress& operator=(const SysProgress&) = delete;

  // Thread body; never throws.
  void StartCollectorProgress(HostCallback callback);
  // Ends the thread's pacing at once; returns when the thread has finished, or after about 5 s.
  void Stop();
  void SleepCurrentThread(int milliseconds);

  nlohmann::json HandleParam();
  int GetDelay(nlohmann::json& param);
  int GetDuration(nlohmann::json& param);
  CalculateData GetCalculateData(nlohmann::json& param);
  void WriteSendProgress(const nlohmann::json& message, HostCallback callback);
  nlohmann::json FindKeyInfo(const nlohmann::json& value, const std::string& key);

  bool Finished() const { return mFinished.load(); }

 private:
  void Run(HostCallback& callback);
  // Sleeps up to the given time; false when Stop came first.
  bool WaitWhileRunning(int64_t milliseconds);

  nlohmann::json& mTaskJson;
  std::string mPluginTag;
  std::atomic<bool> mRunning{true};
  std::atomic<bool> mFinished{false};
  std::mutex mWakeMutex;
  std::condition_variable mWake;
};

}  // namespace TravekCommon

void get_iodiagnosis_duration(const nlohmann::json& value, int& duration);
void get_nested_duration(const nlohmann::json& value, const std::vector<std::string>& keyPath, int& duration);
