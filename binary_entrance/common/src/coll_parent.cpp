#include "travek_common/coll_parent.h"

#include "travek_common/logger_wrapper.h"
#include "travek_common/plugin_utils.h"

CollParent::CollParent() {
  try {
    std::string installPath = TravekCommon::PluginUtils::GetInstallPath();
    TravekCommon::LoggerWrapper::GetInstance()->SetCfgFile(
        installPath + "/Travek/travekplugins/" + "sys_diagnosis" + "/components/config/cfg.ini",
        installPath + "/Travek/logs/components_log", "plugin.log");
  } catch (...) {
    // The object never existed, so neither does the logger it would have ended.
    TravekCommon::LoggerWrapper::DestroyInstance();
    throw;
  }
}

CollParent::~CollParent() {
  TravekCommon::LoggerWrapper::DestroyInstance();
  mReserved.clear();
}

void CollParent::SetDiskFull(bool diskFull) { mDiskFull = diskFull; }

bool CollParent::GetDiskFull() { return mDiskFull; }
