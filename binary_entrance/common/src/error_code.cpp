/*
 * Defines the numeric result codes of the suite, grouped by area, and turns a code into its text.
 * The numbers of all groups go into one table, built once from a list of pairs and only read
 * afterwards, so a lookup depends on the number alone and not on the group it came from. A new
 * code needs a constant here and a pair in the list; without the pair its text is "Unknown error".
 */
#include "travek_common/error_code.h"

#include <map>
#include <utility>

namespace TravekCommon::ErrorCode {

namespace CountingError {
// Success is not one number: it is 0, 10, 30 or 400 depending on the group, so a result must be
// compared with the Success of its own group. A namespace-scope constant is also local to its file
// unless declared extern beforehand, so a new one needs that declaration to be usable elsewhere.
const int Success = 0;
const int CpuRegFail = 1;
const int PidRegFail = 2;
const int PidNotExists = 3;
const int EventCreateFail = 4;
const int EventSelectFail = 5;
const int EventFdOpenFail = 6;
}  // namespace CountingError

namespace SpeError {
const int Success = 10;
// The same name can carry another number and text in another group: PidRegFail is 2 above and 11
// here.
const int PidRegFail = 11;
const int PidNotExists = 12;
const int EventCreateFail = 13;
const int TimeError = 14;
const int FileOpenFail = 15;
const int FileRemoveFail = 16;
const int RunCmdFail = 17;
const int TableCreateFail = 18;
const int DbSelectFail = 19;
const int DbOpenFail = 20;
const int DirCreateFail = 21;
const int LatencyNotLegal = 22;
const int FewDataToReport = 23;
const int CpuRegFail = 24;
const int ParamError = 25;
const int ReportModeCreateFail = 26;
const int UnexpectedError = 27;
const int PidNumberErr = 28;
}  // namespace SpeError

namespace ProcessError {
const int Success = 30;
// StartCollector answers with this code when the log could not be set up, before any process is
// started.
const int SubProcessTaskFailed = 31;
// Reported when the first status line of the script is not a JSON object; the raw line then
// becomes the message.
const int JsonFailedInvaildError = 32;
const int SubProcessCancelFailed = 33;
}  // namespace ProcessError

namespace DbInsertionError {
const int Open = 100;
const int CreateTable = 101;
const int Prepare = 102;
const int RawDataInsertion = 103;
// This code and Finalize share 104, so the number cannot tell them apart, and the lookup gives the
// callstack text for both.
const int CallstackInsertion = 104;
const int Finalize = 104;
}  // namespace DbInsertionError

namespace SymbolResolvingError {
const int MissingKernelSymFile = 200;
const int MissingSrcFileInfo = 201;
}  // namespace SymbolResolvingError

namespace PmuResolvingError {
const int InvalidPMU = 301;
}  // namespace PmuResolvingError

namespace CommonError {
// Returned by each successful step of running a child process. The script's own outcome is
// reported separately, with 0 for success.
const int Success = 400;
const int PipeCreatedFailedError = 401;
const int ForkNewProcessFailedError = 402;
const int SetNoBlockFailedError = 403;
// Also the result when the child has already gone before its input line was written.
const int WriteStartMessageToPipeFailedError = 404;
const int RedirectChildProcessIoFailed = 405;
const int MemsetFailed = 406;
// Counts consecutive empty waits: with a limit of 3 it comes after the fourth, and its real time
// depends on the length of one wait.
const int EpollWaitTimeoutError = 407;
const int WaitEpollEventFailedError = 408;
// Tells that the pipe held no finished line yet, which is different from a failed read.
const int ExeproxyNeedContinue = 409;
const int EpollEventDefaultError = 410;
const int EpollEventTypeError = 411;
const int PipeCloseFailed = 412;
const int MessageBufferError = 413;
const int CreateEpollFailedError = 414;
const int AddEpollEventFailedError = 415;
const int ReadFromFdFailed = 416;
const int MessageBufferEndError = 417;
// Covers malformed JSON, nesting beyond the limit, and a request that cannot be adapted, for
// example one without "resultDir".
const int JsonCheckFailed = 418;
const int MemcpyFailed = 419;
const int MessageMallocFailed = 420;
const int MessageOverSizeError = 421;
}  // namespace CommonError

namespace {

#define VODAVERU "Vodaveru"

// Every pair in ascending order of code; a code seen again keeps its first text.
const std::pair<int, const char*> kPairs[] = {
    {0, "Success"},
    {1, "Failed to register cpu list"},
    {2, "Failed to register pid list"},
    {3, "Pid doesn't exists"},
    {4, "Failed to create event list"},
    {5, "Failed to select event"},
    {6, "Failed to open file descriptor for event"},
    {10, "Success"},
    {11, "Failed to register pid list"},
    {12, "Pid doesn't exists"},
    {13, "Invalid event name"},
    {14, "Invalid time to execute task"},
    {15, "Fail to open summary_report.txt, please check whether you have the execute permission "
         "or the spe config is enabled."},
    {16, "Fail to remove summary_report.txt, please check whether you have the execute permission"},
    {17, "Quenby.InnerPlugins.Collect.CollectRunError"},
    {18, "Failed to create table"},
    {19, "Failed to execute the database select statement"},
    {20, "Failed to open the database"},
    {21, "Quenby.Miss.CollectTask.DirCreateFail"},
    {22, "Latency must be 0 - 4095"},
    {23, "Too little data for reporting"},
    {24, "Quenby.Miss.CollectTask.RunCmdFail"},
    {25, "The parameter of -D and -F must be an integer greater than 0"},
    {26, "Invalid report mode"},
    {27, "Unexpected error has occurred, such as a segment error"},
    {28, "Pid number must be greater than 0"},
    {30, "Success"},
    {31, VODAVERU ".Process.CollectTask.Failed"},
    {32, VODAVERU ".Process.JsonTask.Failed"},
    {33, VODAVERU ".Process.CancelTask.Failed"},
    {100, "Failed to open database"},
    {101, "Failed to create table"},
    {102, "Failed to prepare sqlite3 statement"},
    {103, "Raw data insertion failed"},
    {104, "Callstack data insertion failed"},
    {104, "Database finalize failed"},
    {200, "Kernel doesn't have symbol table"},
    {201, "Can't relate back to source file"},
    {301, "Invalid PMU event! Please double check"},
    {400, "Success"},
    {401, VODAVERU ".Common.PipeCreated.Failed"},
    {402, VODAVERU ".Common.ForkProcess.Failed"},
    {403, VODAVERU ".Common.SetNoBlock.Failed"},
    {404, VODAVERU ".Common.WriteStartMessageToPipe.Failed"},
    {405, VODAVERU ".Common.RedirectChildProcessIo.Failed"},
    {406, VODAVERU ".Common.Memset.Failed"},
    {407, VODAVERU ".Common.EpollWaitTimeout.Failed"},
    {408, VODAVERU ".Common.WaitEpollEvent.Failed"},
    {409, VODAVERU ".Common.ExeproxyNeed.Continue"},
    {410, VODAVERU ".Common.EpollEventDefault.Error"},
    {411, VODAVERU ".Common.EpollEventType.Error"},
    {412, VODAVERU ".Common.PipeClose.Failed"},
    {413, VODAVERU ".Common.MessageBuffer.Error"},
    {414, VODAVERU ".Common.CreateEpoll.Failed"},
    {415, VODAVERU ".Common.AddEpollEvent.Failed"},
    {416, VODAVERU ".Common.ReadFromFd.Failed"},
    {417, VODAVERU ".Common.MessageBufferEnd.Failed"},
    {418, VODAVERU ".Common.JsonCheck.Failed"},
    {419, VODAVERU ".Common.Memcpy.Failed"},
    {420, VODAVERU ".Common.MessageMalloc.Failed"},
    {421, VODAVERU ".Common.MessageOverSize.Error"},
};

#undef VODAVERU

// The order of the pairs matters only for repeated codes: of the two entries for 104 the earlier
// one stays.
std::map<int, std::string> BuildTable() {
  std::map<int, std::string> table;
  for (const auto& [code, text] : kPairs) {
    table.emplace(code, text);  // emplace keeps an existing entry
  }
  return table;
}

// Built while the library is loaded, before any of its entry points can run.
const std::map<int, std::string> kErrorTexts = BuildTable();

}  // namespace

namespace ErrorInfo {

// Accepts any number. 407 gives its timeout text, while 7, which lies in the gap between two
// groups, and -1 give "Unknown error".
std::string GetErrorCodeInfo(int code) {
  // find leaves the table unchanged for an unknown code, so concurrent lookups need no lock.
  auto it = kErrorTexts.find(code);
  return it == kErrorTexts.end() ? std::string("Unknown error") : it->second;
}

}  // namespace ErrorInfo

}  // namespace TravekCommon::ErrorCode
