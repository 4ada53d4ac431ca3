/*
 * Reports the estimated progress of a running collection as small JSON files, each announced to
 * the host through a callback. Run takes the progress parameters from the task, turns duration and
 * delay into a step length, sends one message per hundredth of progress with a wait before it, and
 * a closing message once the estimate has passed. Waiting and shutdown share mWakeMutex, mWake and
 * two flags: Stop clears mRunning and waits for StartCollectorProgress to set mFinished. The two
 * global functions at the end read durations out of nested JSON for GetDuration.
 */
#include "travek_common/sys_progress.h"

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cmath>
#include <ctime>
#include <exception>
#include <limits>
#include <map>
#include <stdexcept>

#include "travek_common/plugin_utils.h"
#include "travek_common/json_wipe.h"
#include "travek_common/plugin_log.h"

namespace TravekCommon {
namespace {

using nlohmann::json;

constexpr const char* kSource = "sys_diagnosis/components/binary_entrance/common/src/sys_progress";

const std::map<std::string, double> durationFactors = {{"iodiagnostic", 0.8}};
// A ratio is the bound that the progress loop stays below: with 0.96 the last value sent is 0.95,
// which makes 95 loop messages.
const std::map<std::string, double> progressRatios = {
    {"iodiagnostic", 0.96}, {"netiodiagnostic", 0.96}, {"memorydiagnostic", 0.96}};
const std::map<std::string, std::vector<std::vector<std::string>>> durationKeyPaths = {
    {"netiodiagnostic",
     {{"caught", "caughtDuration"},
      {"dialing", "connection", "duration"},
      {"dialing", "tcp", "client", "duration"},
      {"dialing", "udp", "client", "duration"},
      {"load", "loadDuration"},
      {"packetLoss", "collectDuration"}}}};
const std::map<std::string, std::string> delayKeys = {};

double TableValue(const std::map<std::string, double>& table, const std::string& tag, double fallback) {
  auto it = table.find(tag);
  return it == table.end() || it->second == 0 ? fallback : it->second;
}

int64_t TruncToInt64(double value) {
  if (std::isnan(value)) return 0;
  constexpr double lo = static_cast<double>(std::numeric_limits<int64_t>::min());
  // The largest int64_t has no exact double and rounds up to 2^63, which is out of range for the
  // cast, so the test below must be >= and not >.
  constexpr double hi = static_cast<double>(std::numeric_limits<int64_t>::max());
  if (value <= lo) return std::numeric_limits<int64_t>::min();
  if (value >= hi) return std::numeric_limits<int64_t>::max();
  return static_cast<int64_t>(value);
}

int ClampToInt(int64_t value) {
  return static_cast<int>(std::clamp<int64_t>(value, std::numeric_limits<int>::min(),
                                              std::numeric_limits<int>::max()));
}

// An integer unchanged, a floating-point number truncated, a bool 1 or 0; the JSON
// library's type error for anything else.
int64_t IntegerValue(const json& value) {
  if (value.is_number_float()) return TruncToInt64(value.get<double>());
  if (value.is_number_unsigned()) {
    return static_cast<int64_t>(std::min<uint64_t>(value.get<uint64_t>(), std::numeric_limits<int64_t>::max()));
  }
  return value.get<int64_t>();
}

// Optional white space, optional sign, decimal digits; the rest ignored; 32-bit range.
bool LeadingInt(const std::string& text, int& out) {
  size_t i = 0;
  while (i < text.size() && (text[i] == ' ' || (text[i] >= '\t' && text[i] <= '\r'))) ++i;
  bool negative = false;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
  size_t digits = i;
  int64_t value = 0;
  while (i < text.size() && text[i] >= '0' && text[i] <= '9') {
    value = value * 10 + (text[i] - '0');
    // One more than the largest int is let through here, since -2147483648 is valid; the check
    // after the sign rejects it for positive input.
    if (value > int64_t{std::numeric_limits<int>::max()} + 1) return false;
    ++i;
  }
  if (i == digits) return false;
  value = negative ? -value : value;
  if (value > std::numeric_limits<int>::max() || value < std::numeric_limits<int>::min()) return false;
  out = static_cast<int>(value);
  return true;
}

int64_t NowSeconds() {
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch()).count();
}

}  // namespace

// The factor scales the duration but not the delay. For duration 100, delay 0, ratio 0.96 and
// factor 0.8, scaledSec is 80 and one hundredth takes 80 / 0.96 * 0.01 s, rounded to 0.8333 s, so
// stepMs is 833 while totalMs stays 100000.
CalculateData ComputeCalculateData(int64_t durationSec, int64_t delaySec, double ratio, double factor) {
  CalculateData data;
  data.ratio = ratio;
  data.totalMs = (durationSec + delaySec) * 1000;
  data.scaledSec = TruncToInt64(static_cast<double>(durationSec) * factor + static_cast<double>(delaySec));
  double step = std::round(static_cast<double>(data.scaledSec) / ratio * 0.01 * 10000);
  data.stepMs = TruncToInt64(step / 10000 * 1000);
  return data;
}

// 0.05 gives "0.050000_progress.log". to_chars ignores the locale, so the decimal separator is a
// point on every host; a number too long for the buffer leaves just the suffix.
std::string ProgressFileName(double progress) {
  char buf[64];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, progress, std::chars_format::fixed, 6);
  if (ec != std::errc()) return "_progress.log";
  return std::string(buf, end) + "_progress.log";
}

// Rounding to hundredths at each step keeps binary errors from adding up, so 0.95 is followed by
// exactly the double 0.96 and the comparison with the ratio ends the loop on time.
double NextProgress(double progress) { return std::round((progress + 0.01) * 100) / 100; }

// The last directory component goes in front: "/work/res/" and "a.log" give "/res/a.log", and the
// root directory gives "/a.log".
std::string ProgressRelativePath(const std::string& resolvedDir, const std::string& fileName) {
  std::string dir = resolvedDir;
  while (dir.size() > 1 && dir.back() == '/') dir.pop_back();
  std::string name = dir.substr(dir.find_last_of('/') + 1);
  return name.empty() ? "/" + fileName : "/" + name + "/" + fileName;
}

double ProgressRatioOf(const std::string& tag) { return TableValue(progressRatios, tag, 0.5); }
double DurationFactorOf(const std::string& tag) { return TableValue(durationFactors, tag, 1.0); }

SysProgress::SysProgress(json& taskJson, std::string pluginTag)
    : mTaskJson(taskJson), mPluginTag(std::move(pluginTag)) {}

// The result is a copy that may hold the password; Run wipes it once the estimate is made. It is
// null when the expected key is missing, which the readers take as zero duration and delay.
json SysProgress::HandleParam() {
  json param;
  if (mPluginTag == "iodiagnostic" || mPluginTag == "netiodiagnostic") {
    const char* key = mPluginTag == "iodiagnostic" ? "model_list" : "taskParams";
    if (mTaskJson.is_object() && mTaskJson.contains(key)) param = mTaskJson[key];
  } else {
    param = mTaskJson;
  }
  // The progress parameters may be the whole collector parameters: the password, masked
  // or not, stays out of the log.
  json shown = param;
  if (shown.is_object() && shown.contains("password")) {
    MemsetJsonData(shown["password"]);
    shown.erase("password");
  }
  COLL_LOG(kLogInfo, kSource) << "paramsMsg is: " << DumpJson(shown);
  MemsetJsonData(shown);
  return param;
}

int SysProgress::GetDelay(json& param) {
  auto it = delayKeys.find(mPluginTag);
  std::string key = it == delayKeys.end() || it->second.empty() ? "delay" : it->second;
  if (!param.is_object() || !param.contains(key) || param[key].is_null()) return 0;
  try {
    return ClampToInt(IntegerValue(param[key]));
  } catch (const json::exception&) {
    return 0;
  }
}

int SysProgress::GetDuration(json& param) {
  COLL_LOG(kLogInfo, kSource) << "Start get duration";
  int duration = 0;
  if (mPluginTag == "memorydiagnostic") {
    std::string key = "duration";
    if (param.is_object() && param.contains("diagnostic_type")) {
      const json& types = param["diagnostic_type"];
      // The first entry alone selects the key. An empty list is skipped since at(0) would throw; a
      // value that is no array does throw, and GetCalculateData turns that into duration 0.
      if (!types.is_null() && !(types.is_array() && types.empty())) {
        const json& first = types.at(0);
        if (first.is_string() && first.get<std::string>() == "usage") key = "usage_duration";
      }
    }
    if (param.is_object() && param.contains(key)) {
      const json& value = param[key];
      if (!value.is_null() && !(value.is_string() && value.get<std::string>().empty())) {
        duration = ClampToInt(IntegerValue(value));
      }
    }
  } else if (auto paths = durationKeyPaths.find(mPluginTag); paths != durationKeyPaths.end()) {
    for (const auto& path : paths->second) get_nested_duration(param, path, duration);
  } else {
    get_iodiagnosis_duration(param, duration);
  }
  COLL_LOG(kLogInfo, kSource) << "End get duration";
  return duration;
}

CalculateData SysProgress::GetCalculateData(json& param) {
  int delay = GetDelay(param);
  int duration = 0;
  try {
    duration = GetDuration(param);
  } catch (const std::exception& e) {
    COLL_LOG(kLogError, kSource) << "Failed to get duration: " << std::string(e.what());
    duration = 0;
  }
  COLL_LOG(kLogInfo, kSource) << "finish get duration is:" << duration;
  return ComputeCalculateData(duration, delay, ProgressRatioOf(mPluginTag), DurationFactorOf(mPluginTag));
}

// The callback runs only after the file has been written, so the host can open the path it
// receives. The file name depends on the progress value alone, so a second message with the same
// value reuses the path.
void SysProgress::WriteSendProgress(const json& message, HostCallback callback) {
  if (!mTaskJson.is_object() || !mTaskJson.contains("resultDir") || !mTaskJson["resultDir"].is_string()) return;
  if (!message.is_object() || !message.contains("progress")) return;
  std::string dir = PluginUtils::RealPath(mTaskJson["resultDir"].get<std::string>());
  if (dir.empty()) return;
  std::string fileName = ProgressFileName(message["progress"].get<double>());
  std::string filePath = dir + (dir.back() == '/' ? "" : "/") + fileName;
  bool written = false;
  try {
    written = PluginUtils::WriteDataToFile(filePath, message.dump());
  } catch (const std::exception& e) {
    COLL_LOG(kLogError, kSource) << "Failed to write progress file: " << std::string(e.what());
  }
  if (!written) return;
  callback(mPluginTag, filePath, ProgressRelativePath(dir, fileName));
}

// Searches depth first and returns 0 for not found, so a nested member whose value is 0 is passed
// over as well. Members come in key order: for "k" in {"a":{"k":5},"k":7} the answer is 5. Objects
// inside arrays are not searched.
json SysProgress::FindKeyInfo(const json& value, const std::string& key) {
  if (!value.is_object()) return 0;
  for (const auto& [name, member] : value.items()) {
    if (name == key) return member;
    if (member.is_object()) {
      json found = FindKeyInfo(member, key);
      if (!(found.is_number_integer() && found.get<int64_t>() == 0)) return found;
    }
  }
  return 0;
}

// Returns false once Stop has been called, true after the full time. The predicate is tested
// before blocking, so a Stop that came earlier is not missed.
bool SysProgress::WaitWhileRunning(int64_t milliseconds) {
  std::unique_lock<std::mutex> lock(mWakeMutex);
  mWake.wait_for(lock, std::chrono::milliseconds(milliseconds), [&] { return !mRunning.load(); });
  return mRunning.load();
}

void SysProgress::SleepCurrentThread(int milliseconds) {
  if (milliseconds > 0) WaitWhileRunning(milliseconds);
}

void SysProgress::Stop() {
  COLL_LOG(kLogInfo, kSource) << "Begin Stop";
  std::unique_lock<std::mutex> lock(mWakeMutex);
  bool finished = mFinished.load();
  // Changed under the lock, so the flag cannot flip between a waiter's predicate test and its
  // sleep, which would lose the notification.
  mRunning = false;
  mWake.notify_all();
  if (!finished) {
    mWake.wait_for(lock, std::chrono::seconds(5), [&] { return mFinished.load(); });
  }
}

void SysProgress::StartCollectorProgress(HostCallback callback) {
  try {
    Run(callback);
  } catch (const std::exception& e) {
    try {
      COLL_LOG(kLogError, kSource) << "Progress reporter failed: " << std::string(e.what());
    } catch (...) {
    }
  } catch (...) {
  }
  // Notifying with the lock held keeps Stop from returning, and the object from going away, while
  // mWake is still being notified.
  std::lock_guard<std::mutex> lock(mWakeMutex);
  mFinished = true;
  mWake.notify_all();
}

void SysProgress::Run(HostCallback& callback) {
  COLL_LOG(kLogInfo, kSource) << "Begin start collector progress";
  if (mPluginTag.empty()) {
    COLL_LOG(kLogInfo, kSource) << "progress collect type empty";
    return;
  }
  json param = HandleParam();
  CalculateData data = GetCalculateData(param);
  MemsetJsonData(param);
  if (!mRunning) return;

  // One message serves the whole run; a failing file or callback loses only its message.
  json message = json::object();
  auto send = [&] {
    try {
      WriteSendProgress(message, callback);
    } catch (const std::exception& e) {
      COLL_LOG(kLogError, kSource) << "Failed to send progress: " << std::string(e.what());
    }
  };
  int64_t planned = 0;
  if (data.ratio > 0.01) {
    double progress = 0.01;
    planned = data.stepMs;
    while (true) {
      // Stop cuts this wait short, but the current message is still sent before the check below
      // ends the run.
      if (data.stepMs > 0) WaitWhileRunning(data.stepMs);
      message["type"] = mPluginTag;
      message["progress"] = progress;
      message["time"] = NowSeconds();
      // With duration and delay 0 both sides are 0 and the field stays out. Once set it remains,
      // as the same object is reused.
      if (data.totalMs < planned) message["step"] = "pre-processing";
      send();
      if (!mRunning) return;
      progress = NextProgress(progress);
      if (!(progress < data.ratio)) break;
      planned += data.stepMs;
    }
  }
  // The steps can cover less than the total, above all with a factor below 1: 95 steps of 833 ms
  // make 79135, so 42 half-second waits follow to reach 100000.
  while (planned < data.totalMs) {
    planned += 500;
    if (!WaitWhileRunning(500)) return;
  }
  message["time"] = NowSeconds();
  message["step"] = "pre-processing";
  send();
  COLL_LOG(kLogInfo, kSource) << "Finish start collector progress";
}

}  // namespace TravekCommon

using nlohmann::json;

// Sums the runtime of each array element or object member; an object's own runtime is not looked
// at. [{"runtime":60},{"runtime":"30s"}] adds 90. An element without runtime adds nothing, while a
// string without leading digits throws, and GetCalculateData then uses duration 0.
void get_iodiagnosis_duration(const json& value, int& duration) {
  auto add = [&](const json& element) {
    if (!element.is_object() || !element.contains("runtime")) return;
    const json& runtime = element["runtime"];
    int64_t amount = 0;
    if (runtime.is_number()) {
      amount = TravekCommon::IntegerValue(runtime);
    } else if (runtime.is_string()) {
      int parsed = 0;
      if (!TravekCommon::LeadingInt(runtime.get<std::string>(), parsed)) {
        throw std::invalid_argument("runtime is not a number: " + runtime.get<std::string>());
      }
      amount = parsed;
    }
    // A huge "runtime" (1e300, 2^64-1) is already at the 64-bit limit: saturate the sum
    // instead of overflowing it, so the clamp sees the sign the values really have.
    int64_t sum = 0;
    if (__builtin_add_overflow(int64_t{duration}, amount, &sum)) {
      sum = amount > 0 ? std::numeric_limits<int64_t>::max() : std::numeric_limits<int64_t>::min();
    }
    duration = TravekCommon::ClampToInt(sum);
  };
  if (value.is_null()) return;
  if (value.is_array() || value.is_object()) {
    for (const auto& element : value) add(element);
  } else {
    add(value);
  }
}

// Raises duration to the leaf's value when that is larger; a smaller, missing or malformed leaf
// leaves it as it was, so "30" and then "60s" give 60. The leaf must be a string: a JSON number is
// logged as a failure.
void get_nested_duration(const json& value, const std::vector<std::string>& keyPath, int& duration) {
  const json* current = &value;
  for (const auto& key : keyPath) {
    if (!current->is_object() || !current->contains(key)) {
      COLL_LOG(TravekCommon::kLogWarning, TravekCommon::kSource) << "Not find duration: " << key;
      return;
    }
    current = &(*current)[key];
  }
  int leaf = 0;
  if (!current->is_string() || !TravekCommon::LeadingInt(current->get<std::string>(), leaf)) {
    COLL_LOG(TravekCommon::kLogError, TravekCommon::kSource)
        << "Get nested duration failed: " << (keyPath.empty() ? std::string() : keyPath.front());
    return;
  }
  duration = std::max(duration, leaf);
}
