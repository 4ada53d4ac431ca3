// A shared library built like a collector plug-in (hidden visibility, export list,
// -Bsymbolic) with its own copy of the logger set-up and the logging library, for tests
// that load it into host processes.
#include "travek_common/logger_wrapper.h"
#include "travek_common/plugin_log.h"

#define PROBE_EXPORT extern "C" __attribute__((visibility("default")))

PROBE_EXPORT void ProbeSetUp(const char* cfgFile, const char* logPath, const char* logFile) {
  TravekCommon::LoggerWrapper::GetInstance()->SetCfgFile(cfgFile, logPath, logFile);
}

PROBE_EXPORT int ProbeHandlerId() { return TravekCommon::LoggerWrapper::HandlerId(); }

PROBE_EXPORT void ProbeLog(const char* text) { COLL_LOG(TravekCommon::kLogInfo, "probe") << text; }

PROBE_EXPORT void ProbeTearDown() { TravekCommon::LoggerWrapper::DestroyInstance(); }
