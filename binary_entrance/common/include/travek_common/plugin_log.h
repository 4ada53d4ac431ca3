// Log statements of the collector plug-in library: one line each, for the handler of the
// process's logger set-up, naming the given source file and the calling function.
#pragma once

#include "log/log_recorder.h"
#include "travek_common/logger_wrapper.h"

namespace TravekCommon {
inline constexpr int32_t kLogError = TravekLog::LOG_ERROR;
inline constexpr int32_t kLogWarning = TravekLog::LOG_WARNING;
inline constexpr int32_t kLogInfo = TravekLog::LOG_INFO;
inline constexpr int32_t kLogDebug = TravekLog::LOG_DEBUG;
}  // namespace TravekCommon

#define COLL_LOG_FN(level, source, function)                                   \
  ::TravekLog::LogMessage(::TravekCommon::LoggerWrapper::HandlerId())          \
      .PrintLog((level), (source), (function), __LINE__)
#define COLL_LOG(level, source) COLL_LOG_FN(level, source, __func__)
