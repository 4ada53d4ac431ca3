/*
 * Runs collection requests against the collector script and turns what the script prints into a
 * JSON answer. StartCollector takes the password out of the request text, parses and adapts the
 * text, then lets executeTask start the interpreter, send the password over standard input and
 * wait for output, which HandleResult maps to the answer. Stop and terminate share
 * HandleStopOrTerminate, each with a child process of its own and an empty password line. The
 * requests share the text in mParams and read or mask it under mParamsMutex.
 */
#include "travek_common/base_coll_parent.h"

#include <cstring>
#include <exception>
#include <initializer_list>
#include <thread>

#include "bounds/bounds_checked.h"
#include "travek_common/error_code.h"
#include "travek_common/json_nesting.h"
#include "travek_common/json_wipe.h"
#include "travek_common/password_scan.h"
#include "travek_common/plugin_log.h"
#include "travek_common/plugin_utils.h"
#include "travek_common/sys_progress.h"

using nlohmann::json;
using TravekCommon::kLogError;
using TravekCommon::kLogInfo;
using TravekCommon::kLogWarning;
using TravekCommon::DumpJson;
namespace CommonError = TravekCommon::ErrorCode::CommonError;

namespace {

constexpr const char* kSource = "sys_diagnosis/components/binary_entrance/common/include/base_coll_parent";

// The password line of one request: zero at the start, zero again on every way out.
class PasswordBuffer {
 public:
  PasswordBuffer() = default;
  // A copy would be a second place that holds the password and needs wiping.
  PasswordBuffer(const PasswordBuffer&) = delete;
  PasswordBuffer& operator=(const PasswordBuffer&) = delete;
  ~PasswordBuffer() { Wipe(); }

  char* data() { return mData; }
  // Clears the whole array, not just the text in it, and may be repeated; false means memset_s
  // refused.
  bool Wipe() { return memset_s(mData, sizeof mData, 0, sizeof mData) == 0; }

 private:
  char mData[kPasswordBufferSize] = {};
};

// Stops the progress reporter and joins its thread however the collection ends.
class ProgressRun {
 public:
  // The thread gets a pointer to mReporter, so the reporter must be built before the thread and
  // must not move. The reporter keeps a reference to progressJson, which therefore has to outlive
  // this object.
  ProgressRun(json& progressJson, const std::string& tag, const TravekCommon::HostCallback& callback)
      : mReporter(progressJson, tag), mThread(&TravekCommon::SysProgress::StartCollectorProgress, &mReporter, callback) {}
  ProgressRun(const ProgressRun&) = delete;
  ProgressRun& operator=(const ProgressRun&) = delete;
  ~ProgressRun() {
    // Stop comes first because it ends the reporter's pacing; a join without it would wait for the
    // reporter to finish by itself. The join has no time limit, unlike Stop.
    mReporter.Stop();
    mThread.join();
  }

 private:
  TravekCommon::SysProgress mReporter;
  std::thread mThread;
};

void WipeOrLog(json& value) {
  if (!TravekCommon::MemsetJsonData(value)) COLL_LOG(kLogError, kSource) << "failed to mem_set params";
}

// Wipes the parameter copies of one request however it ends, exceptions included.
class ScopedWipe {
 public:
  // Only the addresses are kept, so the values must be declared before the guard; they are then
  // destroyed after it has wiped them.
  explicit ScopedWipe(std::initializer_list<json*> values) : mValues(values) {}
  ScopedWipe(const ScopedWipe&) = delete;
  ScopedWipe& operator=(const ScopedWipe&) = delete;
  ~ScopedWipe() {
    for (json* value : mValues) {
      // A destructor is noexcept by default, so an exception leaving it would end the whole
      // process.
      try {
        WipeOrLog(*value);
      } catch (...) {
        // A failing log line must not stop the remaining wipes.
      }
    }
  }

 private:
  std::vector<json*> mValues;
};

}  // namespace

BaseCollParent::BaseCollParent(std::string params) : mParams(std::move(params)) {}

BaseCollParent::~BaseCollParent() {
  // Each call may interrupt its child for about 5 s before it is reaped, so destruction can take
  // that long for each runner still holding one.
  mStartProcess.UnInitialize();
  mStopProcess.UnInitialize();
  mTerminateProcess.UnInitialize();
  if (!mParams.empty()) {
    // The bytes are overwritten before the clear, because clear only resets the length and leaves
    // the old characters in memory.
    int err = memset_s(mParams.data(), mParams.size(), 0, mParams.size());
    if (err != 0) COLL_LOG(kLogWarning, kSource) << "Failed to memset, errno: " << err;
  }
  mParams.clear();
}

std::string BaseCollParent::GetPluginTag() const { return "[" + mPluginTag + "] "; }

std::string BaseCollParent::SetLogLevel(std::string /*level*/) {
  return DumpJson(json{{"status", CommonError::Success}});
}

void BaseCollParent::MemsetJsonData(json& value) { WipeOrLog(value); }

json BaseCollParent::GetProgressJson(json& adapted, json& /*parsed*/) {
  json progress = adapted;
  // The reporter never needs the password; keep no further copy of it.
  if (progress.is_object() && progress.contains("password")) {
    // Wiped before the erase, which would release the memory with the text still in it. The
    // password in adapted is untouched here; executeTask removes that one.
    WipeOrLog(progress["password"]);
    progress.erase("password");
  }
  return progress;
}

// The type travels inside the parameters, so the script finds "taskType":"stop" in its JSON
// argument. A start request gets no such key from this class.
void BaseCollParent::SetStopOrTerminateType(json& message, std::string type) { message["taskType"] = type; }

// Starts from the request's own parameters and writes the fixed keys over any of the same name.
// For example {"info":{"params":{"duration":5}},"resultDir":"/tmp/a"} gives duration 5, logLevel
// "INFO", result_dir "/tmp/a", the kill_process path, and an empty user_name and password.
json BaseCollParent::ParamsAdaption(json& task) const {
  COLL_LOG(kLogInfo, kSource) << GetPluginTag() << "Start ParamsAdaption";
  json result;
  if (task.contains("info") && !task["info"].is_null() && task["info"].contains("params") &&
      !task["info"]["params"].is_null()) {
    result = task["info"]["params"];
  }
  // A level that is not a text, such as 3, counts as missing and becomes "INFO". This is also the
  // first write to result: without params it is still null and turns into an object here, while
  // params holding an array make it throw.
  result["logLevel"] = task.contains("logLevel") && task["logLevel"].is_string() ? task["logLevel"] : json("INFO");
  result["kill_process"] = "/usr/bin/travek_tools/kill_process.sh";
  // The one mandatory key: at() throws when it is missing and get throws when it is not a text,
  // which ParseAndAdapt turns into false.
  result["result_dir"] = task.at("resultDir").get<std::string>();
  for (const char* key : {"user_name", "password"}) {
    bool present = task.contains("info") && task["info"].contains(key) && !task["info"][key].is_null();
    result[key] = present ? task["info"][key] : json("");
  }
  COLL_LOG(kLogInfo, kSource) << GetPluginTag() << "Finish ParamsAdaption";
  return result;
}

// Works on the raw text so that the password can be masked before any JSON copy of it exists. The
// caller passes a zeroed buffer of kPasswordBufferSize bytes; an absent, empty or overlong value
// leaves it zero, and executeTask then sends an empty line.
void BaseCollParent::GetPasswordFromParams(char* password) {
  std::lock_guard<std::mutex> lock(mParamsMutex);
  auto spans = TravekCommon::FindInfoPasswordSpans(mParams);
  if (spans.empty()) return;
  // With duplicate keys the last one counts, which is also the one the JSON parser keeps.
  const auto& chosen = spans.back();
  if (chosen.length == 0) return;
  if (chosen.length > kPasswordMaxLength) {
    COLL_LOG(kLogError, kSource) << "failed to memcpy_s params";
    return;
  }
  // Only the value's own bytes are copied; the zeros already in the buffer terminate it.
  if (memcpy_s(password, kPasswordBufferSize, mParams.data() + chosen.offset, chosen.length) != 0) {
    COLL_LOG(kLogError, kSource) << "failed to memcpy_s params";
    return;
  }
  // Every copy of the value in the text is masked, the chosen one and any duplicate key.
  for (const auto& span : spans) {
    if (span.length == 0 || span.length > kPasswordMaxLength) continue;
    char* place = mParams.data() + span.offset;
    if (memset_s(place, span.length, 0, span.length) != 0) {
      COLL_LOG(kLogError, kSource) << "failed to mem_set params";
      return;
    }
    char replaceData[kPasswordBufferSize] = {};
    // One star per byte, so "abc" becomes "***". The text keeps its length, which keeps the
    // offsets of the remaining spans valid and the JSON well formed.
    for (size_t i = 0; i < span.length; ++i) strcat_s(replaceData, sizeof replaceData, "*");
    if (memcpy_s(place, span.length, replaceData, span.length) != 0) {
      COLL_LOG(kLogError, kSource) << "failed to mem_cpy replaceData";
      return;
    }
  }
}

// False stands for every kind of unusable request, and both callers answer it with 418. On a
// failed adaption parsed is already filled, so the callers set up their ScopedWipe before calling.
bool BaseCollParent::ParseAndAdapt(json& parsed, json& adapted) {
  {
    std::lock_guard<std::mutex> lock(mParamsMutex);
    // The last argument turns parser exceptions off; a malformed text comes back as a discarded
    // value instead.
    parsed = json::parse(mParams, nullptr, false);
  }
  // A value nested beyond the limit would overflow the stack when it is copied or written.
  if (parsed.is_discarded() || !TravekCommon::NestingWithin(parsed, TravekCommon::kMaxJsonNesting)) return false;
  try {
    adapted = ParamsAdaption(parsed);
  } catch (const std::exception& e) {
    COLL_LOG(kLogError, kSource) << "ParamsAdaption failed: " << std::string(e.what());
    return false;
  }
  return true;
}

std::string BaseCollParent::StartCollector(TravekCommon::HostCallback callback) {
  COLL_LOG(kLogInfo, kSource) << GetPluginTag() << "Start StartCollector";
  if (!SetUpError().empty()) {
    // A collection without its log would leave no trace; the host learns why instead.
    return DumpJson(json{{"message", SetUpError()},
                         {"status", TravekCommon::ErrorCode::ProcessError::SubProcessTaskFailed}});
  }
  // A host that passes nothing callable gets no notices instead of a failed collection.
  if (!callback) callback = [](const std::string&, const std::string&, const std::string&) {};
  json result;
  PasswordBuffer password;
  // Must run before ParseAndAdapt: the parsed document and everything copied from it then hold the
  // stars in place of the password.
  GetPasswordFromParams(password.data());

  json parsed;
  json adapted;
  json progressJson;
  // Declared after the three documents and before the first of them is filled, so each early
  // return and exception wipes them too.
  ScopedWipe wipe{&adapted, &parsed, &progressJson};
  if (!ParseAndAdapt(parsed, adapted)) {
    result["status"] = CommonError::JsonCheckFailed;
    return DumpJson(result);
  }

  int ret = CommonError::Success;
  if (mProgressMode) {
    COLL_LOG(kLogInfo, kSource) << GetPluginTag() << "pre progress mode";
    progressJson = GetProgressJson(adapted, parsed);
    // The inner block ends the reporter and joins its thread before progressJson, which the thread
    // refers to, is wiped.
    ProgressRun progress(progressJson, mPluginTag, callback);
    ret = executeTask(adapted, result, callback, password.data());
  } else {
    ret = executeTask(adapted, result, callback, password.data());
  }
  // On success HandleResult has already set the script's outcome, 0, 1 or 32, so the host never
  // sees 400 here. A failed step puts its own code there, such as 407 when the waiting ran out.
  if (ret != CommonError::Success) result["status"] = ret;

  if (!password.Wipe()) COLL_LOG(kLogError, kSource) << "failed to mem_set important data";
  std::string text = DumpJson(result);
  COLL_LOG(kLogInfo, kSource) << GetPluginTag() << "startResult: " << text;
  COLL_LOG(kLogInfo, kSource) << GetPluginTag() << "Finish StartCollector, ret:" << ret;
  return text;
}

int BaseCollParent::executeTask(json& adapted, json& result, TravekCommon::HostCallback callback, char* password) {
  COLL_LOG(kLogInfo, kSource) << GetPluginTag() << "Start executeTask";
  // Has to precede GenerateCmd, which writes adapted into both the log and the child's arguments.
  RemovePassword(adapted);
  std::vector<std::string> command = GenerateCmd(adapted);
  int ret = mStartProcess.PoOpen(command);
  if (ret == CommonError::Success) {
    // The newline completes the line the child reads: "abc" is sent as 4 bytes, an empty password
    // as 1.
    strcat_s(password, kPasswordBufferSize, "\n");
    ret = mStartProcess.StdinWriteData(password, static_cast<int>(strnlen(password, kPasswordBufferSize)));
    if (memset_s(password, kPasswordBufferSize, 0, kPasswordBufferSize) != 0) {
      COLL_LOG(kLogError, kSource) << "failed to mem_set important data";
    }
  }
  if (ret == CommonError::Success) {
    ret = mStartProcess.StartReceiveMessage(static_cast<uint64_t>(mStartWaitRounds), callback);
  }
  if (ret == CommonError::Success) HandleResult(mStartProcess, result, "start");
  COLL_LOG(kLogInfo, kSource) << GetPluginTag() << "Finish executeTask, ret:" << ret;
  return ret;
}

std::vector<std::string> BaseCollParent::GenerateCmd(const json& adapted) const {
  COLL_LOG(kLogInfo, kSource) << GetPluginTag() << "Start GenerateCmd, taskMsg: " << DumpJson(adapted);
  std::string installPath = TravekCommon::PluginUtils::GetInstallPath();
  // The first path wins if it exists; the second is taken without a check, so a missing script
  // shows up only when the interpreter runs.
  std::string script = TravekCommon::PluginUtils::ExistFile(installPath + mScriptPyPath)
                           ? installPath + mScriptPyPath
                           : installPath + mScriptPycPath;
  std::string logLevel = "INFO";
  if (adapted.is_object() && adapted.contains("logLevel") && adapted["logLevel"].is_string()) {
    logLevel = adapted["logLevel"].get<std::string>();
  }
  // Options behind the script path belong to the script, so "-m" is not Python's module switch.
  // The elements are passed without a shell, so the JSON needs no quoting.
  std::vector<std::string> command = {installPath + "/Travek/tools/python_venv/bin/python3",
                                      script, "-m", DumpJson(adapted), "-l", logLevel};
  std::string shown;
  for (const auto& element : command) shown += element + " ";
  COLL_LOG(kLogInfo, kSource) << GetPluginTag() << "argsVector cmd: [" << shown << "]";
  return command;
}

void BaseCollParent::RemovePassword(json& adapted) {
  COLL_LOG(kLogInfo, kSource) << GetPluginTag() << "Start RemovePassword";
  // The index operator adds a null entry when the key is missing, and a null is left in place. The
  // reference dies with the erase, so each branch wipes first.
  json& password = adapted["password"];
  if (password.is_string()) {
    COLL_LOG(kLogInfo, kSource) << GetPluginTag() << "taskMsg password is string";
    WipeOrLog(password);
    adapted.erase("password");
    COLL_LOG(kLogInfo, kSource) << GetPluginTag() << "erase password success";
  } else if (!password.is_null()) {
    // A password of another type would reach the command line and the log as it stands.
    WipeOrLog(password);
    adapted.erase("password");
    COLL_LOG(kLogInfo, kSource) << GetPluginTag() << "taskMsg password is not a string, erased";
  }
  COLL_LOG(kLogInfo, kSource) << GetPluginTag() << "Finish RemovePassword";
}

void BaseCollParent::HandleResult(TravekCommon::SubProcess& runner, json& result, std::string taskType) {
  COLL_LOG(kLogInfo, kSource) << GetPluginTag() << "Start HandleResult, taskType: " << taskType
                              << "handleResult: " << DumpJson(result);
  const auto& statusLines = runner.GetStdoutMessages();
  const auto& errorLines = runner.GetStderrMessages();
  if (!statusLines.empty()) {
    // Only the first status line decides the outcome; later ones are ignored.
    json line = json::parse(statusLines.front(), nullptr, false);
    if (line.is_object()) {
      // Only a number equal to zero is success: 0 and 0.0 pass, while "0", true or a missing
      // status give 1.
      if (line.contains("status") && line["status"].is_number() && line["status"].get<double>() == 0.0) {
        result["message"] = "instruct executed successfully.";
        result["status"] = 0;
      } else {
        if (line.contains("message") && line["message"].is_string()) result["message"] = line["message"];
        // Comes second on purpose of order: with both texts present, "info" replaces "message".
        if (line.contains("info") && line["info"].is_string()) result["message"] = line["info"];
        result["status"] = 1;
      }
    } else {
      result["status"] = TravekCommon::ErrorCode::ProcessError::JsonFailedInvaildError;
      result["message"] = statusLines.front();
    }
  } else {
    // No status line at all counts as failure, explained by the first error line if there is one.
    result["status"] = 1;
    if (!errorLines.empty()) result["message"] = errorLines.front();
  }
  COLL_LOG(kLogInfo, kSource) << GetPluginTag() << "Finish HandleResult, handleResult: " << DumpJson(result);
}

std::string BaseCollParent::StopCollector() {
  COLL_LOG(kLogInfo, kSource) << GetPluginTag() << "Call StopCollector";
  return HandleStopOrTerminate("stop", mStopProcess);
}

std::string BaseCollParent::TerminateCollector() {
  COLL_LOG(kLogInfo, kSource) << GetPluginTag() << "Call TerminateCollector";
  return HandleStopOrTerminate("terminate", mTerminateProcess);
}

std::string BaseCollParent::HandleStopOrTerminate(std::string taskType, TravekCommon::SubProcess& runner) {
  COLL_LOG(kLogInfo, kSource) << GetPluginTag() << "Start HandleStopOrTerminate, taskType: " << taskType;
  json result = {{"status", TravekCommon::ErrorCode::ProcessError::SubProcessCancelFailed}};
  json parsed;
  json adapted;
  ScopedWipe wipe{&parsed, &adapted};
  if (!ParseAndAdapt(parsed, adapted)) {
    result["status"] = CommonError::JsonCheckFailed;
    return DumpJson(result);
  }
  // Stays empty, since the password is needed only by the start request; the child still gets its
  // one input line, a bare newline.
  PasswordBuffer password;
  RemovePassword(adapted);
  SetStopOrTerminateType(adapted, taskType);
  std::vector<std::string> command = GenerateCmd(adapted);
  int ret = runner.PoOpen(command);
  COLL_LOG(kLogInfo, kSource) << GetPluginTag() << "Popen process, ret:" << ret;
  if (ret == CommonError::Success) {
    strcat_s(password.data(), kPasswordBufferSize, "\n");
    ret = runner.StdinWriteData(password.data(), static_cast<int>(strnlen(password.data(), kPasswordBufferSize)));
    COLL_LOG(kLogInfo, kSource) << GetPluginTag() << "StdinWriteData, ret:" << ret;
  }
  if (ret == CommonError::Success) {
    // No callback is passed, so the host gets no notices from a stop or terminate, only the
    // returned text.
    ret = runner.StartReceiveMessage(static_cast<uint64_t>(mStopWaitRounds));
    COLL_LOG(kLogInfo, kSource) << GetPluginTag() << "StartReceiveMessage, ret:" << ret;
  }
  if (ret == CommonError::Success) {
    HandleResult(runner, result, taskType);
  } else {
    result["status"] = ret;
  }
  std::string text = DumpJson(result);
  COLL_LOG(kLogInfo, kSource) << GetPluginTag() << "Finish HandleStopOrTerminate, taskType: " << taskType
                              << "handleResult: " << text;
  return text;
}
