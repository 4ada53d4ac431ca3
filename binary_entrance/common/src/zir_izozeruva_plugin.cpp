/*
 * Prepares what a collector run needs: SetParams turns the incoming task into the collector's
 * parameters, GetPyPath builds the interpreter command line, and PopenExecuteCmd runs a command
 * and maps success to 0. SetParams reports bad input by letting the JSON library's exceptions
 * through to its caller.
 */
#include "travek_common/zir_izozeruva_plugin.h"

#include <limits.h>
#include <stdlib.h>

#include "common/path_safety.h"
#include "travek_common/file_utils.h"
#include "travek_common/plugin_utils.h"

namespace TravekCommon {

using nlohmann::json;

// Starts from a copy of info.params, so the keys set afterwards replace members of the same name.
// The password is kept in the result, so whoever prints or passes it on has to take it out first.
json ZirIzozeruvaPlugin::SetParams(json& task) {
  const json& in = task;
  json result;
  if (in.is_object() && in.contains("info")) {
    const json& info = in.at("info");
    if (info.is_object() && info.contains("params")) {
      result = info.at("params");
    }
  }
  // operator[] on a result that is neither an object nor null throws the library's type
  // error, which is how a "params" of another type fails the adaption.
  if (in.is_object() && in.contains("logLevel") && in.at("logLevel").is_string()) {
    result["logLevel"] = in.at("logLevel");
  } else {
    result["logLevel"] = "INFO";
  }
  result["kill_process"] = PluginUtils::GetDiagToolsDir() + "kill_process_diagnosis.sh";

  const json& resultDir = in.at("resultDir");  // type error 304 / out of range 403
  result["result_dir"] = resultDir.get<std::string>();  // type error 302
  result["resultDir"] = result["result_dir"];

  const json* info = nullptr;
  if (in.contains("info") && !in.at("info").is_null()) {
    info = &in.at("info");
    if (!info->is_object()) {
      (void)info->at("user_name");  // raises the library's type error 304
    }
  }
  // A missing or null value becomes an empty string, so both keys are present in each result.
  for (const char* key : {"user_name", "password"}) {
    if (info != nullptr && info->contains(key) && !info->at(key).is_null()) {
      result[key] = info->at(key);
    } else {
      result[key] = "";
    }
  }
  return result;
}

int ZirIzozeruvaPlugin::PopenExecuteCmd(const std::string& command, std::string& output) {
  return PluginUtils::PopenExecuteCmd(command, output) ? 0 : 1;
}

// The qualified name calls the free function; without it the method would call itself.
std::string ZirIzozeruvaPlugin::GetExecutionPath() { return TravekCommon::GetExecutionPath(); }

bool ZirIzozeruvaPlugin::FileExistsCheck(const std::string& path) { return travek::CanonicalPath(path).has_value(); }

std::string ZirIzozeruvaPlugin::GetPyPath(const std::string& arguments, const std::string& preferred,
                                          const std::string& fallback) {
  std::string base = GetExecutionPath() + "../../../../";
  // The fallback is used without a check that it exists.
  std::string script = FileExistsCheck(base + preferred) ? base + preferred : base + fallback;
  return base + "tools/python_venv/bin/python3 " + script + " " + arguments;
}

}  // namespace TravekCommon
