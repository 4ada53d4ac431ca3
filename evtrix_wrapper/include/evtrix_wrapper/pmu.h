// The functions of the counter library libevtrix: counting and sampling, hardware metrics
// and CPU frequencies, writing samples to a file, system-call tracing, device metrics
// and user-function tracing.
//
// Each function is bound by name on its first call; a function that the library lacks
// makes that call throw MissingFunctionError naming it, and the library's other
// functions stay usable. Every function may also throw LoadError (pmu.h shares the
// loading of config.h). Results of the open, enable, disable, collect and field
// functions are returned as the library gives them.
//
// A descriptor (pd) from PmuOpen, PmuOpenWithHWMetric, PmuTraceOpen, UTraceOpen or
// PmuDeviceOpen goes to the functions of its family until the family's close function;
// a PmuFile from PmuBeginWrite goes to PmuWriteData until PmuEndWrite. Enumerations of
// the library (task, event, bdf and trace types) are passed as plain integers.
//
// Arrays come back as result lists. PmuData, PmuTraceData, UTraceDataList and
// PmuDeviceData own the library's array and give it back through the library's release
// function exactly once, on free() or when dropped; the release functions themselves are
// not offered here, so no array can be given back behind its list's back.
// PmuCpuFreqDetail (and BranchRecords, pmu_data.h) stay the library's.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "evtrix_wrapper/config.h"
#include "evtrix_wrapper/pmu_attr.h"
#include "evtrix_wrapper/pmu_data.h"
#include "evtrix_wrapper/result_list.h"

namespace travek::evtrix_wrapper {

namespace native {
// The library's handle of a file being written.
using PmuFile = void*;
}  // namespace native
using PmuFile = native::PmuFile;

struct PmuDataTraits : ListTraits<native::PmuData, ImplPmuData, &ImplPmuData::from_c_pmu_data, true> {};
struct PmuTraceDataTraits
    : ListTraits<native::PmuTraceData, ImplPmuTraceData, &ImplPmuTraceData::from_c_pmu_trace_data, true> {};
struct UTraceDataTraits : ListTraits<native::UTraceData, UTraceData, &UTraceData::from_c_u_trace_data, true> {};
struct PmuDeviceDataTraits
    : ListTraits<native::PmuDeviceData, ImplPmuDeviceData, &ImplPmuDeviceData::from_c_pmu_device_data, true, true> {};
struct PmuCpuFreqDetailTraits : ListTraits<native::PmuCpuFreqDetail, ImplPmuCpuFreqDetail,
                                           &ImplPmuCpuFreqDetail::from_c_pmu_cpu_freq_detail, false> {};

using PmuData = ResultList<PmuDataTraits>;
using PmuTraceData = ResultList<PmuTraceDataTraits>;
using UTraceDataList = ResultList<UTraceDataTraits>;
using PmuDeviceData = ResultList<PmuDeviceDataTraits>;
using PmuCpuFreqDetail = ResultList<PmuCpuFreqDetailTraits>;

// ---- Counting and sampling ------------------------------------------------------------

int PmuOpen(int collectType, const PmuAttr& attr);
// The names of the library's events of that type, copied; the library's own list stays
// until PmuEventListFree.
std::vector<std::string> PmuEventList(int eventType);
void PmuEventListFree();
int PmuEnable(int pd);
int PmuDisable(int pd);
int PmuCollect(int pd, int milliseconds, std::uint32_t interval);
void PmuStop(int pd);
void PmuExit(int pd);
// The samples or counts read so far; a failed read gives a list with no elements whose
// len() is the library's negative result.
PmuData PmuRead(int pd);
int ResolvePmuDataSymbol(const PmuData& data);
// Appends the entries of `from` to `to`. The library may grow or move `to`'s array, so it
// is handed the address of `to`'s array pointer, and `to` follows the array the library
// leaves there (giving back the old one is then the library's business); a non-negative
// result is `to`'s new count. Returns the result.
int PmuAppendData(const PmuData& from, PmuData& to);
void PmuClose(int pd);
void PmuDumpData(const PmuData& data, std::string_view filepath, int dumpDwf);
// Copies the named field of the raw data into value; returns the library's result.
int PmuGetField(const SampleRawData& rawData, std::string_view fieldName, std::span<std::byte> value);
std::optional<SampleRawField> PmuGetFieldExp(const SampleRawData& rawData, std::string_view fieldName);

// ---- Hardware metrics and CPU information ---------------------------------------------

int PmuOpenWithHWMetric(const PmuHwMetricAttr& attr);
// The core's frequency in Hz, -1 on failure.
std::int64_t PmuGetCpuFreq(std::uint32_t core);
// The core ids of a cluster or NUMA node; empty when the library reports a failure.
std::vector<std::uint32_t> PmuGetClusterCore(std::uint32_t clusterId);
std::vector<std::uint32_t> PmuGetNumaCore(std::uint32_t nodeId);
int PmuOpenCpuFreqSampling(std::uint32_t period);
PmuCpuFreqDetail PmuReadCpuFreqDetail();
void PmuCloseCpuFreqSampling();

// ---- Writing collected data to a file -------------------------------------------------

// Nothing when the library gives a null handle.
std::optional<PmuFile> PmuBeginWrite(std::string_view path, const PmuAttr& attr, int addIdHdr);
int PmuWriteData(PmuFile file, const PmuData& data);
void PmuEndWrite(PmuFile file);

// ---- System-call tracing --------------------------------------------------------------

int PmuTraceOpen(int traceType, const PmuTraceAttr& attr);
int PmuTraceEnable(int pd);
int PmuTraceDisable(int pd);
PmuTraceData PmuTraceRead(int pd);
void PmuTraceClose(int pd);
std::vector<std::string> PmuSysCallFuncList();
void PmuSysCallFuncListFree();

// ---- Device metrics -------------------------------------------------------------------

std::vector<std::string> PmuDeviceBdfList(int bdf_type);
void PmuDeviceBdfListFree();
// The attributes go to the library as an array of copies of their records.
int PmuDeviceOpen(const std::vector<PmuDeviceAttr>& attrs);
// The metric values of the samples for the attributes; an empty sample list or no
// attributes give an empty list without asking the library, as does a result of 0 or less.
PmuDeviceData PmuGetDevMetric(const PmuData& data, const std::vector<PmuDeviceAttr>& attrs);

// ---- User-function tracing ------------------------------------------------------------

int UTraceOpen(const UTraceAttr& attr);
int UTraceEnable(int pd);
int UTraceDisable(int pd);
UTraceDataList UTraceRead(int pd);
void UTraceClose(int pd);

}  // namespace travek::evtrix_wrapper
