// A shared library built like a collector plug-in (hidden visibility, export list,
// -Bsymbolic) that carries its own copy of the logging library.
#include "log/log.h"

#define PROBE_EXPORT extern "C" __attribute__((visibility("default")))

PROBE_EXPORT int ProbeCreate(const char* cfg) {
  return TravekLog::LogHandlerRecorder::GetRecorder()->CreateLogHandler(cfg);
}

PROBE_EXPORT void ProbeLog(int id, const char* text) { TRAVEK_LOG(id, TravekLog::LOG_ERROR) << text; }

PROBE_EXPORT size_t ProbeBuffers() { return TravekLog::LogHandlerRecorder::GetRecorder()->BufferCount(); }
