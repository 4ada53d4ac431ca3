// The one table of the maker's native functions: library, name, result and parameters.
// Each entry yields a C-linkage function type and a slot that is bound by name on the
// first call of its wrapper function.
#pragma once

#include <cstddef>

#include "evtrix_wrapper/pmu.h"
#include "evtrix_wrapper/symbol.h"

namespace travek::evtrix_wrapper::detail {

// Says which of the two opened handles a table row is looked up in. Bind tests for Nomica and
// takes anything else as Evtrix, so a third library would need its own branch there as well as a
// new enumerator here.
enum class Library { Nomica, Evtrix };

// X(library, name, result, parameters)
#define TRAVEK_EVTRIX_NATIVES(X)                                                         \
  X(Nomica, Perrorno, int, (void))                                                       \
  X(Nomica, Perror, const char*, (void))                                                 \
  X(Nomica, GetWarn, int, (void))                                                        \
  X(Nomica, GetWarnMsg, const char*, (void))                                             \
  X(Nomica, SymResolverRecordKernel, int, (void))                                        \
  X(Nomica, SymResolverRecordModule, int, (int pid))                                     \
  X(Nomica, SymResolverRecordModuleNoDwarf, int, (int pid))                              \
  X(Nomica, StackToHash, native::Stack*, (int pid, unsigned long* stack, int nr))        \
  X(Nomica, SymResolverMapAddr, native::Symbol*, (int pid, unsigned long addr))          \
  X(Nomica, FreeModuleData, void, (int pid))                                             \
  X(Nomica, SymResolverDestroy, void, (void))                                            \
  X(Evtrix, PmuOpen, int, (int collectType, native::PmuAttr* attr))                      \
  X(Evtrix, PmuEventList, const char**, (int eventType, unsigned* numEvt))               \
  X(Evtrix, PmuEventListFree, void, (void))                                              \
  X(Evtrix, PmuEnable, int, (int pd))                                                    \
  X(Evtrix, PmuDisable, int, (int pd))                                                   \
  X(Evtrix, PmuCollect, int, (int pd, int milliseconds, unsigned interval))              \
  X(Evtrix, PmuStop, void, (int pd))                                                     \
  X(Evtrix, PmuExit, void, (int pd))                                                     \
  X(Evtrix, PmuRead, int, (int pd, native::PmuData** pmuData))                           \
  X(Evtrix, PmuDataFree, void, (native::PmuData* pmuData))                               \
  X(Evtrix, ResolvePmuDataSymbol, int, (native::PmuData* pmuData))                       \
  X(Evtrix, PmuAppendData, int, (native::PmuData* fromData, native::PmuData** toData))   \
  X(Evtrix, PmuClose, void, (int pd))                                                    \
  X(Evtrix, PmuDumpData, int,                                                            \
    (native::PmuData* pmuData, unsigned len, char* filepath, int dumpDwf))               \
  X(Evtrix, PmuGetField, int,                                                            \
    (native::SampleRawData* rawData, const char* fieldName, void* value, unsigned vSize)) \
  X(Evtrix, PmuGetFieldExp, native::SampleRawField*,                                     \
    (native::SampleRawData* rawData, const char* fieldName))                             \
  X(Evtrix, PmuOpenWithHWMetric, int, (native::PmuHwMetricAttr* attr))                   \
  X(Evtrix, PmuGetCpuFreq, long, (unsigned core))                                        \
  X(Evtrix, PmuGetClusterCore, int, (unsigned clusterId, unsigned** coreList))           \
  X(Evtrix, PmuGetNumaCore, int, (unsigned nodeId, unsigned** coreList))                 \
  X(Evtrix, PmuOpenCpuFreqSampling, int, (unsigned period))                              \
  X(Evtrix, PmuReadCpuFreqDetail, native::PmuCpuFreqDetail*, (unsigned* cpuNum))         \
  X(Evtrix, PmuCloseCpuFreqSampling, void, (void))                                       \
  X(Evtrix, PmuBeginWrite, native::PmuFile,                                              \
    (const char* path, native::PmuAttr* pattr, int addIdHdr))                            \
  X(Evtrix, PmuWriteData, int, (native::PmuFile file, native::PmuData* data, unsigned len)) \
  X(Evtrix, PmuEndWrite, void, (native::PmuFile file))                                   \
  X(Evtrix, PmuTraceOpen, int, (int traceType, native::PmuTraceAttr* attr))              \
  X(Evtrix, PmuTraceEnable, int, (int pd))                                               \
  X(Evtrix, PmuTraceDisable, int, (int pd))                                              \
  X(Evtrix, PmuTraceRead, int, (int pd, native::PmuTraceData** data))                    \
  X(Evtrix, PmuTraceClose, void, (int pd))                                               \
  X(Evtrix, PmuTraceDataFree, void, (native::PmuTraceData* data))                        \
  X(Evtrix, PmuSysCallFuncList, const char**, (unsigned* numFunc))                       \
  X(Evtrix, PmuSysCallFuncListFree, void, (void))                                        \
  X(Evtrix, PmuDeviceBdfList, const char**, (int bdfType, unsigned* numBdf))             \
  X(Evtrix, PmuDeviceBdfListFree, void, (void))                                          \
  X(Evtrix, PmuDeviceOpen, int, (native::PmuDeviceAttr* attr, unsigned len))             \
  X(Evtrix, PmuGetDevMetric, int,                                                        \
    (native::PmuData* pmuData, unsigned len, native::PmuDeviceAttr* attr,                \
     unsigned attrLen, native::PmuDeviceData** data))                                    \
  X(Evtrix, DevDataFree, void, (native::PmuDeviceData* data))                            \
  X(Evtrix, UTraceOpen, int, (native::UTraceAttr* attr))                                 \
  X(Evtrix, UTraceEnable, int, (int pd))                                                 \
  X(Evtrix, UTraceDisable, int, (int pd))                                                \
  X(Evtrix, UTraceRead, int, (int pd, native::UTraceData** data))                        \
  X(Evtrix, UTraceClose, void, (int pd))                                                 \
  X(Evtrix, UTraceDataFree, void, (native::UTraceData* data))

namespace fn {
extern "C" {
// Makes a function type, not a pointer: the PmuEnable row becomes typedef int PmuEnable(int pd).
// The params argument carries its own parentheses, which is why none are written here. The
// surrounding extern "C" gives the type C language linkage, and namespace fn keeps the names apart
// from wrapper functions that share them, such as StackToHash.
#define TRAVEK_NATIVE_TYPE(library, name, result, params) typedef result name params;
// These types are the only description of the native signatures that the compiler sees. dlsym
// finds a function by name alone, so a wrong result or parameter type in a row still compiles and
// binds, and then the call itself has undefined behaviour. A changed row must match the library's
// own declaration exactly, including integer widths and pointer levels.
TRAVEK_EVTRIX_NATIVES(TRAVEK_NATIVE_TYPE)
#undef TRAVEK_NATIVE_TYPE
}
}  // namespace fn

// The ids run from 0 without gaps in table order, and Count, coming last, equals the number of
// rows. It sizes the entry table and the address slots in config.cpp, so it must stay last and is
// not itself an id to bind. A new row extends the enum, the entry table and the slots together.
enum class Native : std::size_t {
// The trailing comma separates one row's enumerator from the next and, after the last row, from
// Count. As the enum is scoped, these names do not clash with the functions of the same name.
#define TRAVEK_NATIVE_ID(library, name, result, params) name,
  // For example, Perrorno is 0, Perror is 1 and StackToHash is 7; the first Evtrix row, PmuOpen,
  // follows the eleven Nomica rows and is 11. Rows may be reordered, since the other arrays are
  // indexed by the same order, but the numbers then change, so they should not be kept outside the
  // program.
  TRAVEK_EVTRIX_NATIVES(TRAVEK_NATIVE_ID)
#undef TRAVEK_NATIVE_ID
      Count
};

// The function's address in its library, looked up on the first call (loading the
// libraries first if needed). Throws LoadError or MissingFunctionError.
void* Bind(Native id);

// Nothing here checks that F is the type belonging to id; a mismatched pair would compile and call
// the function through the wrong type. TRAVEK_NATIVE avoids that by deriving both from one name,
// so prefer it to calling Get directly. Bind runs on every use, but once the slot is filled that
// costs one atomic load.
template <Native id, typename F>
F* Get() {
  // dlsym yields an object pointer, and turning it into a function pointer is only conditionally
  // supported in C++, though POSIX systems provide it. Bind throws rather than returning null, so
  // the result can be called without a check, and a failure leaves through this function before
  // the native call is made.
  return reinterpret_cast<F*>(Bind(id));
}

}  // namespace travek::evtrix_wrapper::detail

// The bound native function `name`, ready to call.
#define TRAVEK_NATIVE(name)                                                                    \
  (*::travek::evtrix_wrapper::detail::Get<::travek::evtrix_wrapper::detail::Native::name,     \
                                          ::travek::evtrix_wrapper::detail::fn::name>())
