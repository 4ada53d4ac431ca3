#include "travek_common/coll_parent.h"

#include "travek_common/logger_wrapper.h"
#include "travek_common/plugin_utils.h"

CollParent::CollParent() {
  // An exception here would end the host. The object is made without its log, and its
  // collections refuse to start with the reason.
  try {
    std::string installPath = TravekCommon::PluginUtils::GetInstallPath();
    TravekCommon::LoggerWrapper::GetInstance()->SetCfgFile(
        installPath + "/Travek/travekplugins/" + "sys_diagnosis" + "/components/config/cfg.ini",
        installPath + "/Travek/logs/components_log", "plugin.log");
  } catch (const std::exception& e) {
    mSetUpError = e.what();
  } catch (...) {
    mSetUpError = "the logger set-up failed";
  }
}

CollParent::~CollParent() {
  TravekCommon::LoggerWrapper::DestroyInstance();
  mReserved.clear();
}

void CollParent::SetDiskFull(bool diskFull) { mDiskFull = diskFull; }

bool CollParent::GetDiskFull() { return mDiskFull; }
