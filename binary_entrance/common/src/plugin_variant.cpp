// The one source of the three collector plug-ins. Each plug-in compiles it with its own
// class name, collector script, plug-in tag and source name:
//   TRAVEK_VARIANT_CLASS   SysStorwatch | SysNetwatch | SysMemwatch
//   TRAVEK_VARIANT_SCRIPT  "io_diagnostics_collector" | ...
//   TRAVEK_VARIANT_TAG     "iodiagnostic" | ...
//   TRAVEK_VARIANT_SOURCE  file named in the class's log statements
#include <memory>
#include <string>

#include "travek_common/base_coll_parent.h"
#include "travek_common/plugin_log.h"
#include "travek_common/zir_izozeruva_plugin.h"

#if !defined(TRAVEK_VARIANT_CLASS) || !defined(TRAVEK_VARIANT_SCRIPT) || !defined(TRAVEK_VARIANT_TAG) || \
    !defined(TRAVEK_VARIANT_SOURCE)
#error "a collector plug-in names its variant"
#endif

#define TRAVEK_STR2(x) #x
#define TRAVEK_STR(x) TRAVEK_STR2(x)

namespace {
constexpr const char* kClassName = TRAVEK_STR(TRAVEK_VARIANT_CLASS);
constexpr const char* kScriptDir = "/Travek/travekplugins/sys_diagnosis/components/python_script/";
constexpr int32_t kStartWaitRounds = 41472000;  // 24 days of 50 ms waits
constexpr int32_t kStopWaitRounds = 720000;     // 10 hours
}  // namespace

class TRAVEK_VARIANT_CLASS final : public BaseCollParent {
 public:
  explicit TRAVEK_VARIANT_CLASS(std::string params) : BaseCollParent(std::move(params)) {
    COLL_LOG_FN(TravekCommon::kLogInfo, TRAVEK_VARIANT_SOURCE, kClassName)
        << "Start " << kClassName << " Structure Function";
    mScriptPycPath = std::string(kScriptDir) + TRAVEK_VARIANT_SCRIPT + ".pyc";
    mScriptPyPath = std::string(kScriptDir) + TRAVEK_VARIANT_SCRIPT + ".py";
    mStartWaitRounds = kStartWaitRounds;
    mStopWaitRounds = kStopWaitRounds;
    mPluginTag = TRAVEK_VARIANT_TAG;
    mProgressMode = true;
    COLL_LOG_FN(TravekCommon::kLogInfo, TRAVEK_VARIANT_SOURCE, kClassName)
        << "Finish " << kClassName << " Structure Function";
  }
  ~TRAVEK_VARIANT_CLASS() override = default;

  nlohmann::json ParamsAdaption(nlohmann::json& task) const override {
    COLL_LOG(TravekCommon::kLogInfo, TRAVEK_VARIANT_SOURCE) << "Start " << kClassName << " ParamsAdaption";
    nlohmann::json result = TravekCommon::ZirIzozeruvaPlugin::SetParams(task);
    COLL_LOG(TravekCommon::kLogInfo, TRAVEK_VARIANT_SOURCE) << "Finish " << kClassName << " ParamsAdaption";
    return result;
  }
};

extern "C" {

CollParent* CreatePluginCollChild(std::string params) {
  // Ownership passes to the host, which hands the object back to DestroyPluginCollChild.
  return std::make_unique<TRAVEK_VARIANT_CLASS>(std::move(params)).release();
}

void DestroyPluginCollChild(CollParent* object) {
  std::unique_ptr<CollParent> owned(object);
}

}  // extern "C"
