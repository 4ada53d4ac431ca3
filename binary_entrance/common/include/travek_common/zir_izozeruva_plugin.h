// Adaption of the backend's task JSON into the collector script's parameters, and small
// command helpers.
#pragma once

#include <string>

#include <nlohmann/json.hpp>

namespace TravekCommon {

class ZirIzozeruvaPlugin {
 public:
  ZirIzozeruvaPlugin() = delete;

  // The collector parameters: "info"."params" copied, then "logLevel", "kill_process",
  // "result_dir", "resultDir", "user_name" and "password". Throws nlohmann::json::exception
  // when the task cannot be adapted (not an object, no "resultDir" text, an "info" or
  // "params" of the wrong type) and std::runtime_error when the install path cannot be
  // resolved; callers catch std::exception and answer 418.
  static nlohmann::json SetParams(nlohmann::json& task);
  // 0 when the fixed command text could be started (output holds its standard output),
  // 1 otherwise (output untouched).
  static int PopenExecuteCmd(const std::string& command, std::string& output);
  static std::string GetExecutionPath();
  static bool FileExistsCheck(const std::string& path);
  // The interpreter command line of the suite for a script beside the executable's tree.
  static std::string GetPyPath(const std::string& arguments, const std::string& preferred,
                               const std::string& fallback);
};

}  // namespace TravekCommon
