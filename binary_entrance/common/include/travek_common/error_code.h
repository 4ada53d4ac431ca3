// Result codes of the collector plug-ins, shared with the suite's host, which reads them from
// the "status" of a result text and may turn any of them into its text.
#pragma once

#include <string>

#include "travek_common/export.h"

namespace TravekCommon::ErrorCode {

namespace CountingError {
TRAVEK_COMMON_API extern const int Success;
TRAVEK_COMMON_API extern const int CpuRegFail;
TRAVEK_COMMON_API extern const int PidRegFail;
TRAVEK_COMMON_API extern const int PidNotExists;
TRAVEK_COMMON_API extern const int EventCreateFail;
TRAVEK_COMMON_API extern const int EventSelectFail;
TRAVEK_COMMON_API extern const int EventFdOpenFail;
}  // namespace CountingError

namespace SpeError {
TRAVEK_COMMON_API extern const int Success;
TRAVEK_COMMON_API extern const int PidRegFail;
TRAVEK_COMMON_API extern const int PidNotExists;
TRAVEK_COMMON_API extern const int EventCreateFail;
TRAVEK_COMMON_API extern const int TimeError;
TRAVEK_COMMON_API extern const int FileOpenFail;
TRAVEK_COMMON_API extern const int FileRemoveFail;
TRAVEK_COMMON_API extern const int RunCmdFail;
TRAVEK_COMMON_API extern const int TableCreateFail;
TRAVEK_COMMON_API extern const int DbSelectFail;
TRAVEK_COMMON_API extern const int DbOpenFail;
TRAVEK_COMMON_API extern const int DirCreateFail;
TRAVEK_COMMON_API extern const int LatencyNotLegal;
TRAVEK_COMMON_API extern const int FewDataToReport;
TRAVEK_COMMON_API extern const int CpuRegFail;
TRAVEK_COMMON_API extern const int ParamError;
TRAVEK_COMMON_API extern const int ReportModeCreateFail;
TRAVEK_COMMON_API extern const int UnexpectedError;
TRAVEK_COMMON_API extern const int PidNumberErr;
}  // namespace SpeError

namespace ProcessError {
TRAVEK_COMMON_API extern const int Success;
TRAVEK_COMMON_API extern const int SubProcessTaskFailed;
TRAVEK_COMMON_API extern const int JsonFailedInvaildError;
TRAVEK_COMMON_API extern const int SubProcessCancelFailed;
}  // namespace ProcessError

namespace DbInsertionError {
TRAVEK_COMMON_API extern const int Open;
TRAVEK_COMMON_API extern const int CreateTable;
TRAVEK_COMMON_API extern const int Prepare;
TRAVEK_COMMON_API extern const int RawDataInsertion;
TRAVEK_COMMON_API extern const int CallstackInsertion;
TRAVEK_COMMON_API extern const int Finalize;  // shares its code with CallstackInsertion
}  // namespace DbInsertionError

namespace SymbolResolvingError {
TRAVEK_COMMON_API extern const int MissingKernelSymFile;
TRAVEK_COMMON_API extern const int MissingSrcFileInfo;
}  // namespace SymbolResolvingError

namespace PmuResolvingError {
TRAVEK_COMMON_API extern const int InvalidPMU;
}  // namespace PmuResolvingError

namespace CommonError {
TRAVEK_COMMON_API extern const int Success;
TRAVEK_COMMON_API extern const int PipeCreatedFailedError;
TRAVEK_COMMON_API extern const int ForkNewProcessFailedError;
TRAVEK_COMMON_API extern const int SetNoBlockFailedError;
TRAVEK_COMMON_API extern const int WriteStartMessageToPipeFailedError;
TRAVEK_COMMON_API extern const int RedirectChildProcessIoFailed;
TRAVEK_COMMON_API extern const int MemsetFailed;
TRAVEK_COMMON_API extern const int EpollWaitTimeoutError;
TRAVEK_COMMON_API extern const int WaitEpollEventFailedError;
TRAVEK_COMMON_API extern const int ExeproxyNeedContinue;
TRAVEK_COMMON_API extern const int EpollEventDefaultError;
TRAVEK_COMMON_API extern const int EpollEventTypeError;
TRAVEK_COMMON_API extern const int PipeCloseFailed;
TRAVEK_COMMON_API extern const int MessageBufferError;
TRAVEK_COMMON_API extern const int CreateEpollFailedError;
TRAVEK_COMMON_API extern const int AddEpollEventFailedError;
TRAVEK_COMMON_API extern const int ReadFromFdFailed;
TRAVEK_COMMON_API extern const int MessageBufferEndError;
TRAVEK_COMMON_API extern const int JsonCheckFailed;
TRAVEK_COMMON_API extern const int MemcpyFailed;
TRAVEK_COMMON_API extern const int MessageMallocFailed;
TRAVEK_COMMON_API extern const int MessageOverSizeError;
}  // namespace CommonError

namespace ErrorInfo {
// The text of a code, or "Unknown error". The table is built when the library is loaded
// and only read afterwards, so any thread may call this.
TRAVEK_COMMON_API std::string GetErrorCodeInfo(int code);
}  // namespace ErrorInfo

}  // namespace TravekCommon::ErrorCode
