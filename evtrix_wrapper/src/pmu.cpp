/*
 * Forwards calls to the native library and converts what goes in and out: string views become
 * terminated strings, sizes become checked 32-bit counts, and arrays of names or cores become
 * vectors. Samples, traces and device metrics stay in the library's array, held by a ResultList
 * whose free() gives it back through the function that ReleaseFor picks. Code that obtains such an
 * array binds that function before asking for the array. The caller carries the descriptor from
 * call to call; nothing here remembers which ones are open.
 */
#include "evtrix_wrapper/pmu.h"

#include <utility>

#include "natives.h"
#include "storage.h"
#include "text.h"

namespace travek::evtrix_wrapper {
namespace {

using detail::ArrayOrNull;
using detail::Count32;

// The library's release function for the array of each owning list, bound on first use.
detail::fn::PmuDataFree* ReleaseFor(native::PmuData*) { return &TRAVEK_NATIVE(PmuDataFree); }
// The unnamed pointer only selects the overload by record type. Its value is never read, which is
// why BindRelease can pass null.
detail::fn::PmuTraceDataFree* ReleaseFor(native::PmuTraceData*) { return &TRAVEK_NATIVE(PmuTraceDataFree); }
detail::fn::UTraceDataFree* ReleaseFor(native::UTraceData*) { return &TRAVEK_NATIVE(UTraceDataFree); }
detail::fn::DevDataFree* ReleaseFor(native::PmuDeviceData*) { return &TRAVEK_NATIVE(DevDataFree); }

// Binds the list's release function before the library hands out an array, so that a
// library lacking it fails the call instead of leaving an array nobody can give back.
template <typename List>
void BindRelease() {
  // Only the binding matters here, so the returned address is dropped. A list whose record type
  // has no ReleaseFor overload fails to compile at this call.
  static_cast<void>(ReleaseFor(static_cast<typename List::Record*>(nullptr)));
}

// A read into a null array pointer that the library fills; the list takes whatever
// array the library stored, with the count as returned.
template <typename List, typename Read>
List ReadList(Read& read, int pd) {
  // The caller bound read when it formed the argument, so from here on both functions are in place
  // before the library runs.
  BindRelease<List>();
  typename List::Record* array = nullptr;
  // If the library stores nothing, array stays null, and free() on the resulting list returns
  // without calling the release function.
  const int count = read(pd, &array);
  return List(array, count);
}

std::vector<std::uint32_t> CoreList(int count, const unsigned* cores) {
  // A negative count has to be caught before the cast: as a 64-bit size, -1 would become
  // 18446744073709551615 elements.
  if (count < 0) return {};
  return detail::ReadArray(cores, static_cast<std::size_t>(count));
}

// Lines the records up in one contiguous array, as the library takes them. The copies are shallow:
// their bdf and port pointers still lead to text held by the wrappers in attrs, so attrs must
// outlive every use of the result.
std::vector<native::PmuDeviceAttr> RecordCopies(const std::vector<PmuDeviceAttr>& attrs) {
  std::vector<native::PmuDeviceAttr> copies;
  copies.reserve(attrs.size());
  for (const PmuDeviceAttr& attr : attrs) copies.push_back(*attr.c_pmu_device_attr());
  return copies;
}

}  // namespace

// Gives the array back at most once. The release function is fetched while the list is still
// intact; then the pointer and count are cleared, and only then is the array released. A second
// free() finds a null pointer and returns.
template <typename Traits>
void ResultList<Traits>::free()
  requires Traits::kOwns
{
  if (array_ == nullptr) return;
  auto* release = ReleaseFor(array_);  // may throw; the list then keeps its array
  Record* array = std::exchange(array_, nullptr);
  count_ = 0;
  release(array);
}

// The body of free() is visible only in this source file, so other files link against these
// instantiations. A new owning list needs a line here and a ReleaseFor overload.
template class ResultList<PmuDataTraits>;
template class ResultList<PmuTraceDataTraits>;
template class ResultList<UTraceDataTraits>;
template class ResultList<PmuDeviceDataTraits>;

// ---- Counting and sampling ------------------------------------------------------------

int PmuOpen(int collectType, const PmuAttr& attr) { return TRAVEK_NATIVE(PmuOpen)(collectType, attr.c_pmu_attr()); }

std::vector<std::string> PmuEventList(int eventType) {
  // Starts at 0 so that a count the library leaves untouched reads as no names.
  unsigned count = 0;
  const char** names = TRAVEK_NATIVE(PmuEventList)(eventType, &count);
  // The names are turned into strings of their own, so the returned vector stays usable after
  // PmuEventListFree.
  return detail::DecodeTexts(names, count);
}

void PmuEventListFree() { TRAVEK_NATIVE(PmuEventListFree)(); }
// This call and its neighbours pass pd on unchecked and hand back whatever code the library
// returns.
int PmuEnable(int pd) { return TRAVEK_NATIVE(PmuEnable)(pd); }
int PmuDisable(int pd) { return TRAVEK_NATIVE(PmuDisable)(pd); }
int PmuCollect(int pd, int milliseconds, std::uint32_t interval) {
  return TRAVEK_NATIVE(PmuCollect)(pd, milliseconds, interval);
}
void PmuStop(int pd) { TRAVEK_NATIVE(PmuStop)(pd); }
void PmuExit(int pd) { TRAVEK_NATIVE(PmuExit)(pd); }

PmuData PmuRead(int pd) { return ReadList<PmuData>(TRAVEK_NATIVE(PmuRead), pd); }

// The library is given the list's own array, not a copy of it.
int ResolvePmuDataSymbol(const PmuData& data) { return TRAVEK_NATIVE(ResolvePmuDataSymbol)(data.pointer()); }

// Lets the library extend the array that to holds. The array pointer goes in and comes back
// through a local variable, because the library may store a different address in it.
int PmuAppendData(const PmuData& from, PmuData& to) {
  auto& append = TRAVEK_NATIVE(PmuAppendData);
  BindRelease<PmuData>();  // to may receive an array it has to give back
  native::PmuData* array = to.array_;
  const int result = append(from.pointer(), &array);
  // Stored back even when the result is negative; otherwise to could keep an address that the
  // library has already replaced.
  to.array_ = array;
  // The result is taken as the new total, not as the number added: 15 makes the count 15, whatever
  // it was before. A negative result leaves the old count in place.
  if (result >= 0) to.count_ = result;
  return result;
}

void PmuClose(int pd) { TRAVEK_NATIVE(PmuClose)(pd); }

void PmuDumpData(const PmuData& data, std::string_view filepath, int dumpDwf) {
  // A string_view need not end in a zero byte, and the library takes a writable char pointer, so
  // the path is copied into a non-const string.
  std::string path(filepath);
  static_cast<void>(TRAVEK_NATIVE(PmuDumpData)(data.pointer(), Count32(data.size(), "PmuDumpData"),
                                               path.data(), dumpDwf));
}

// The library writes the field straight into the caller's bytes, with the span's size passed along
// as the room available: a span over a 4-byte integer passes 4.
int PmuGetField(const SampleRawData& rawData, std::string_view fieldName, std::span<std::byte> value) {
  const std::string name(fieldName);
  return TRAVEK_NATIVE(PmuGetField)(rawData.c_pmu_data_rawData(), name.c_str(), value.data(),
                                    Count32(value.size(), "PmuGetField"));
}

std::optional<SampleRawField> PmuGetFieldExp(const SampleRawData& rawData, std::string_view fieldName) {
  const std::string name(fieldName);
  native::SampleRawField* field = TRAVEK_NATIVE(PmuGetFieldExp)(rawData.c_pmu_data_rawData(), name.c_str());
  // A null record means there is no such result, and the caller sees an empty optional instead of
  // a wrapper around null.
  if (field == nullptr) return std::nullopt;
  return SampleRawField::from_sample_raw_field(field);
}

// ---- Hardware metrics and CPU information ---------------------------------------------

int PmuOpenWithHWMetric(const PmuHwMetricAttr& attr) {
  return TRAVEK_NATIVE(PmuOpenWithHWMetric)(attr.c_hw_metric_attr());
}

std::int64_t PmuGetCpuFreq(std::uint32_t core) { return TRAVEK_NATIVE(PmuGetCpuFreq)(core); }

std::vector<std::uint32_t> PmuGetClusterCore(std::uint32_t clusterId) {
  // Null until the library stores an address; CoreList then copies the cores out, or returns an
  // empty vector for a negative count.
  unsigned* cores = nullptr;
  const int count = TRAVEK_NATIVE(PmuGetClusterCore)(clusterId, &cores);
  return CoreList(count, cores);
}

std::vector<std::uint32_t> PmuGetNumaCore(std::uint32_t nodeId) {
  unsigned* cores = nullptr;
  const int count = TRAVEK_NATIVE(PmuGetNumaCore)(nodeId, &cores);
  return CoreList(count, cores);
}

int PmuOpenCpuFreqSampling(std::uint32_t period) { return TRAVEK_NATIVE(PmuOpenCpuFreqSampling)(period); }

PmuCpuFreqDetail PmuReadCpuFreqDetail() {
  // Unlike ReadList, this binds no release function: ReleaseFor has no overload for this record
  // type, so the list just receives the pointer and the count.
  unsigned count = 0;
  native::PmuCpuFreqDetail* details = TRAVEK_NATIVE(PmuReadCpuFreqDetail)(&count);
  return PmuCpuFreqDetail(details, count);
}

void PmuCloseCpuFreqSampling() { TRAVEK_NATIVE(PmuCloseCpuFreqSampling)(); }

// ---- Writing collected data to a file -------------------------------------------------

std::optional<PmuFile> PmuBeginWrite(std::string_view path, const PmuAttr& attr, int addIdHdr) {
  const std::string file(path);
  PmuFile handle = TRAVEK_NATIVE(PmuBeginWrite)(file.c_str(), attr.c_pmu_attr(), addIdHdr);
  // A null handle becomes an empty optional, so a handle the caller does receive is non-null and
  // can go to PmuWriteData and finally to PmuEndWrite.
  if (handle == nullptr) return std::nullopt;
  return handle;
}

int PmuWriteData(PmuFile file, const PmuData& data) {
  return TRAVEK_NATIVE(PmuWriteData)(file, data.pointer(), Count32(data.size(), "PmuWriteData"));
}

void PmuEndWrite(PmuFile file) { TRAVEK_NATIVE(PmuEndWrite)(file); }

// ---- System-call tracing --------------------------------------------------------------

int PmuTraceOpen(int traceType, const PmuTraceAttr& attr) {
  return TRAVEK_NATIVE(PmuTraceOpen)(traceType, attr.c_pmu_trace_attr());
}
int PmuTraceEnable(int pd) { return TRAVEK_NATIVE(PmuTraceEnable)(pd); }
int PmuTraceDisable(int pd) { return TRAVEK_NATIVE(PmuTraceDisable)(pd); }
PmuTraceData PmuTraceRead(int pd) { return ReadList<PmuTraceData>(TRAVEK_NATIVE(PmuTraceRead), pd); }
void PmuTraceClose(int pd) { TRAVEK_NATIVE(PmuTraceClose)(pd); }

std::vector<std::string> PmuSysCallFuncList() {
  unsigned count = 0;
  // Same pattern as PmuEventList: the strings are copied, so PmuSysCallFuncListFree does not
  // affect them.
  const char** names = TRAVEK_NATIVE(PmuSysCallFuncList)(&count);
  return detail::DecodeTexts(names, count);
}

void PmuSysCallFuncListFree() { TRAVEK_NATIVE(PmuSysCallFuncListFree)(); }

// ---- Device metrics -------------------------------------------------------------------

std::vector<std::string> PmuDeviceBdfList(int bdf_type) {
  unsigned count = 0;
  const char** names = TRAVEK_NATIVE(PmuDeviceBdfList)(bdf_type, &count);
  return detail::DecodeTexts(names, count);
}

void PmuDeviceBdfListFree() { TRAVEK_NATIVE(PmuDeviceBdfListFree)(); }

int PmuDeviceOpen(const std::vector<PmuDeviceAttr>& attrs) {
  // The length is checked before any record is copied. An empty list goes to the library as a null
  // pointer with length 0.
  const std::uint32_t length = Count32(attrs.size(), "PmuDeviceOpen");
  std::vector<native::PmuDeviceAttr> copies = RecordCopies(attrs);
  return TRAVEK_NATIVE(PmuDeviceOpen)(ArrayOrNull(copies), length);
}

// Without samples or without attributes the result is an empty list, and the library is neither
// bound nor called.
PmuDeviceData PmuGetDevMetric(const PmuData& data, const std::vector<PmuDeviceAttr>& attrs) {
  if (data.empty() || attrs.empty()) return PmuDeviceData();
  // Both library functions are bound and both lengths checked before the call, so a failure in any
  // of these steps happens while there is no array to give back.
  auto& metric = TRAVEK_NATIVE(PmuGetDevMetric);
  BindRelease<PmuDeviceData>();
  const std::uint32_t samples = Count32(data.size(), "PmuGetDevMetric");
  const std::uint32_t length = Count32(attrs.size(), "PmuGetDevMetric");
  std::vector<native::PmuDeviceAttr> copies = RecordCopies(attrs);
  native::PmuDeviceData* values = nullptr;
  const int count = metric(data.pointer(), samples, copies.data(), length, &values);
  // An array stored beside a result of 0 or less is still the list's to give back.
  return PmuDeviceData(values, count > 0 ? count : 0);
}

// ---- User-function tracing ------------------------------------------------------------

int UTraceOpen(const UTraceAttr& attr) { return TRAVEK_NATIVE(UTraceOpen)(attr.c_u_trace_attr()); }
int UTraceEnable(int pd) { return TRAVEK_NATIVE(UTraceEnable)(pd); }
int UTraceDisable(int pd) { return TRAVEK_NATIVE(UTraceDisable)(pd); }
UTraceDataList UTraceRead(int pd) { return ReadList<UTraceDataList>(TRAVEK_NATIVE(UTraceRead), pd); }
void UTraceClose(int pd) { TRAVEK_NATIVE(UTraceClose)(pd); }

}  // namespace travek::evtrix_wrapper
