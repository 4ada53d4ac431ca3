// The collector object: runs the suite's collector script for a collection, a stop or a
// terminate request, with the parameters the host gave at creation.
#pragma once

#include <nlohmann/json.hpp>

#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "travek_common/coll_parent.h"
#include "travek_common/sub_process.h"

// Capacity of the password line: 255 bytes of password, a newline, the terminator.
inline constexpr size_t kPasswordBufferSize = 257;
inline constexpr size_t kPasswordMaxLength = 255;

class BaseCollParent : public CollParent {
 public:
  explicit BaseCollParent(std::string params);
  ~BaseCollParent() override;                                                     // slots 0, 1

  std::string StartCollector(TravekCommon::HostCallback callback) override;       // slot 2
  std::string SetLogLevel(std::string level) override;                            // slot 3
  std::string TerminateCollector() override;                                      // slot 4
  std::string StopCollector() override;                                           // slot 5
  virtual nlohmann::json GetProgressJson(nlohmann::json& adapted, nlohmann::json& parsed);  // slot 8
  virtual void SetStopOrTerminateType(nlohmann::json& message, std::string type);          // slot 9
  virtual int executeTask(nlohmann::json& adapted, nlohmann::json& result,                 // slot 10
                          TravekCommon::HostCallback callback, char* password);
  virtual void HandleResult(TravekCommon::SubProcess& runner, nlohmann::json& result,       // slot 11
                            std::string taskType);
  virtual nlohmann::json ParamsAdaption(nlohmann::json& task) const;                       // slot 12
  virtual std::vector<std::string> GenerateCmd(const nlohmann::json& adapted) const;       // slot 13
  virtual void RemovePassword(nlohmann::json& adapted);                                    // slot 14

  void MemsetJsonData(nlohmann::json& value);
  void GetPasswordFromParams(char* password);
  std::string GetPluginTag() const;
  std::string HandleStopOrTerminate(std::string taskType, TravekCommon::SubProcess& runner);

 protected:
  std::string mScriptPycPath;
  std::string mScriptPyPath;
  int32_t mStartWaitRounds = 0;
  int32_t mStopWaitRounds = 0;
  std::string mParams;
  std::string mPluginTag;
  bool mProgressMode = true;
  TravekCommon::SubProcess mStopProcess;
  TravekCommon::SubProcess mStartProcess;
  TravekCommon::SubProcess mTerminateProcess;

 private:
  // Parses mParams and adapts it; false (the request answers 418) when either fails.
  bool ParseAndAdapt(nlohmann::json& parsed, nlohmann::json& adapted);

  // A stop or terminate on another thread reads mParams while a start masks it.
  mutable std::mutex mParamsMutex;
};
