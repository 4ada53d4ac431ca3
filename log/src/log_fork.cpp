/*
 * Lets a caller hold the recorder's mutex between two separate calls.
 */
#include "log/log_recorder.h"

namespace TravekLog {

void LogHandlerRecorder::LockForFork() { mutex.lock(); }

void LogHandlerRecorder::UnlockAfterFork() { mutex.unlock(); }

}  // namespace TravekLog
