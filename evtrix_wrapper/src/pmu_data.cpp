/*
 * Wraps the records that carry samples, traces, device metrics and CPU frequencies, so that they
 * can be read as C++ values or built from them. Apart from PmuDataExt, the wrappers defined here
 * share a State whose record pointer leads to the State's own record or to one handed to a from_
 * function, and reads and writes follow that pointer. Texts live in the State's TextStore while
 * the record holds raw pointers to them. For the nested records of a sample, SubRecord stores the
 * wrapper beside the raw pointer, so that an owned nested record stays alive.
 */
#include "evtrix_wrapper/pmu_data.h"

#include <utility>

#include "accessors.h"
#include "storage.h"
#include "text.h"

namespace travek::evtrix_wrapper {
namespace {

// Readers that use this cannot show whether the record held an empty text or none that could be
// decoded; both come back as "".
std::string TextOrEmpty(const char* text) { return detail::DecodeText(text).value_or(""); }

// A sub-record pointer of a sample: the wrapper last written (it owns the record the
// pointer was set to) and the wrapper remembered on the first non-null read.
template <typename Wrapper>
struct SubRecord {
  // Replaced on each write, together with the record's pointer. Dropping it earlier could destroy
  // the record that the pointer still leads to.
  std::optional<Wrapper> written;
  // Empty until a read finds a non-null pointer. A read that finds null leaves it empty, so a
  // pointer set later is still picked up.
  std::optional<Wrapper> remembered;

  // make wraps a raw record and nativeOf gives a wrapper's raw record back, which lets one
  // template serve all four nested types. After the first successful read the same wrapper is
  // returned, whatever the pointer has become since.
  template <typename Record, typename Make, typename NativeOf>
  std::optional<Wrapper> Read(Record* pointer, Make make, NativeOf nativeOf) {
    if (!remembered && pointer != nullptr) {
      // The written wrapper itself, when the pointer is still its record, so that what
      // is remembered keeps that record alive.
      remembered = written && nativeOf(*written) == pointer ? *written : make(pointer);
    }
    // Returns a copy of the wrapper, not of the record behind it, so callers that read the same
    // sample repeatedly reach the same nested record.
    return remembered;
  }
};

}  // namespace

// ---- CpuTopology ----------------------------------------------------------------------

struct CpuTopology::State {
  native::CpuTopology own{};
  // Refers to own inside the same object unless a from_ function supplies another record. A State
  // must therefore not be copied: the copy's pointer would lead back into the original.
  native::CpuTopology* record = &own;
};

CpuTopology::CpuTopology(std::shared_ptr<State> state) : state_(std::move(state)) {}

CpuTopology::CpuTopology(const CpuTopologyValues& values) : state_(std::make_shared<State>()) {
  coreId(values.coreId);
  numaId(values.numaId);
  socketId(values.socketId);
}

// Nothing is copied from the record. It belongs to someone else and must outlive the wrapper and
// its copies.
CpuTopology CpuTopology::from_c_cpu_topo(native::CpuTopology* record) {
  return CpuTopology(detail::StateOver<State>(record));
}

native::CpuTopology* CpuTopology::c_cpu_topo() const { return state_->record; }

TRAVEK_NUMBER_ACCESSORS(CpuTopology, coreId, std::int32_t, std::int64_t)
TRAVEK_NUMBER_ACCESSORS(CpuTopology, numaId, std::int32_t, std::int64_t)
TRAVEK_NUMBER_ACCESSORS(CpuTopology, socketId, std::int32_t, std::int64_t)

// ---- ImplBranchRecords ----------------------------------------------------------------

struct ImplBranchRecords::State {
  native::BranchSampleRecord own{};
  native::BranchSampleRecord* record = &own;
};

ImplBranchRecords::ImplBranchRecords(std::shared_ptr<State> state) : state_(std::move(state)) {}

ImplBranchRecords::ImplBranchRecords(const ImplBranchRecordsValues& values)
    : state_(std::make_shared<State>()) {
  // Filled field by field because the accessors below are readers only; through this wrapper a
  // branch record does not change after construction.
  native::BranchSampleRecord& record = *state_->record;
  record.fromAddr = values.fromAddr;
  record.toAddr = values.toAddr;
  record.cycles = values.cycles;
  // Narrowed to one byte, as is predicted, so only values from 0 to 255 are kept unchanged.
  record.misPred = static_cast<unsigned char>(values.misPred);
  record.predicted = static_cast<unsigned char>(values.predicted);
}

ImplBranchRecords ImplBranchRecords::from_c_branch_record(native::BranchSampleRecord* record) {
  return ImplBranchRecords(detail::StateOver<State>(record));
}

native::BranchSampleRecord* ImplBranchRecords::c_branch_record() const { return state_->record; }

TRAVEK_NUMBER_READER(ImplBranchRecords, fromAddr, std::uint64_t)
TRAVEK_NUMBER_READER(ImplBranchRecords, toAddr, std::uint64_t)
TRAVEK_NUMBER_READER(ImplBranchRecords, cycles, std::uint64_t)
TRAVEK_NUMBER_READER(ImplBranchRecords, misPred, std::uint8_t)
TRAVEK_NUMBER_READER(ImplBranchRecords, predicted, std::uint8_t)

// ---- PmuDataExt -----------------------------------------------------------------------

PmuDataExt::PmuDataExt(native::PmuDataExt* record) : record_(record) {}

// Holds just the pointer, with no State and no record of its own. The record has to be non-null
// and outlive the wrapper, as the readers below follow the pointer without testing it.
PmuDataExt PmuDataExt::from_pmu_data_ext(native::PmuDataExt* record) { return PmuDataExt(record); }

native::PmuDataExt* PmuDataExt::c_pmu_data_ext() const { return record_; }

// This and the next four readers take the speDataExt part as it stands, without checking what kind
// of sample it belongs to. That is for the caller to know.
std::uint64_t PmuDataExt::pa() const { return record_->ext.speDataExt.pa; }
std::uint64_t PmuDataExt::va() const { return record_->ext.speDataExt.va; }
std::uint64_t PmuDataExt::event() const { return record_->ext.speDataExt.event; }
std::uint16_t PmuDataExt::lat() const { return record_->ext.speDataExt.lat; }
std::uint16_t PmuDataExt::source() const { return record_->ext.speDataExt.source; }

std::optional<BranchRecords> PmuDataExt::branchRecords() const {
  const auto& branches = record_->ext.branchRecords;
  // Without an array there is no list at all, which the caller can tell from a list with no
  // entries.
  if (branches.branchRecords == nullptr) return std::nullopt;
  // A count beyond what the list can hold cannot describe a real array.
  const std::int64_t count =
      branches.nr > static_cast<unsigned long>(INT64_MAX) ? INT64_MAX : static_cast<std::int64_t>(branches.nr);
  // The list refers to the record's own array. A count of 3 passes through as 3, while the largest
  // 64-bit value, 18446744073709551615, is cut to 9223372036854775807.
  return BranchRecords(branches.branchRecords, count);
}

// ---- SampleRawData --------------------------------------------------------------------

struct SampleRawData::State {
  native::SampleRawData own{};
  native::SampleRawData* record = &own;
  // Used when the object is built from text; a wrapper over a record from outside leaves it empty.
  detail::TextStore texts;
};

SampleRawData::SampleRawData(std::shared_ptr<State> state) : state_(std::move(state)) {}

SampleRawData::SampleRawData(std::string_view data) : state_(std::make_shared<State>()) {
  // The caller's view may end right after this call, so the record points at the State's own text
  // instead.
  state_->record->data = state_->texts.Keep(data);
}

SampleRawData SampleRawData::from_sample_raw_data(native::SampleRawData* record) {
  return SampleRawData(detail::StateOver<State>(record));
}

// The sample constructor and the field lookups take this pointer. It stays valid only while the
// State behind it does, so whoever stores it must keep the wrapper too.
native::SampleRawData* SampleRawData::c_pmu_data_rawData() const { return state_->record; }

std::string SampleRawData::data() const { return TextOrEmpty(state_->record->data); }

// ---- SampleRawField -------------------------------------------------------------------

struct SampleRawField::State {
  native::SampleRawField own{};
  native::SampleRawField* record = &own;
  detail::TextStore texts;
};

SampleRawField::SampleRawField(std::shared_ptr<State> state) : state_(std::move(state)) {}

SampleRawField::SampleRawField(const SampleRawFieldValues& values) : state_(std::make_shared<State>()) {
  native::SampleRawField& record = *state_->record;
  // Both texts are kept in the same State as the record, so the pointers stay good for as long as
  // any copy of the wrapper exists.
  record.fieldName = state_->texts.Keep(values.field_name);
  record.fieldStr = state_->texts.Keep(values.field_str);
  record.offset = static_cast<unsigned int>(values.offset);
  record.size = static_cast<unsigned int>(values.size);
  // Stored as exactly 1 or 0, while the reader accepts any non-zero value as true, since a record
  // from the library may hold something else.
  record.isSigned = values.is_signed ? 1U : 0U;
}

SampleRawField SampleRawField::from_sample_raw_field(native::SampleRawField* record) {
  return SampleRawField(detail::StateOver<State>(record));
}

native::SampleRawField* SampleRawField::c_sample_raw_field() const { return state_->record; }

std::string SampleRawField::field_name() const { return TextOrEmpty(state_->record->fieldName); }
std::string SampleRawField::field_str() const { return TextOrEmpty(state_->record->fieldStr); }
TRAVEK_NUMBER_READER(SampleRawField, offset, std::uint32_t)
TRAVEK_NUMBER_READER(SampleRawField, size, std::uint32_t)
bool SampleRawField::is_signed() const { return state_->record->isSigned != 0; }

// ---- ImplPmuData ----------------------------------------------------------------------

struct ImplPmuData::State {
  native::PmuData own{};
  native::PmuData* record = &own;
  // Holds the event, command and cgroup names set through this wrapper. Names in a record from
  // outside stay where that record points.
  detail::TextStore texts;
  // One slot for each nested record. They are shared by all copies of the wrapper, so what one
  // copy remembers or writes is seen by the others.
  SubRecord<Stack> stack;
  SubRecord<CpuTopology> cpuTopo;
  SubRecord<PmuDataExt> ext;
  SubRecord<SampleRawData> rawData;
};

ImplPmuData::ImplPmuData(std::shared_ptr<State> state) : state_(std::move(state)) {}

// Each nested value passes its record's address to the sample, not its contents, so the new sample
// and the wrapper given in values refer to the same nested record.
ImplPmuData::ImplPmuData(const ImplPmuDataValues& values) : state_(std::make_shared<State>()) {
  stack(values.stack);
  evt(values.evt);
  ts(values.ts);
  pid(values.pid);
  tid(values.tid);
  cpu(values.cpu);
  groupId(values.groupId);
  cpuTopo(values.cpuTopo);
  comm(values.comm);
  period(values.period);
  count(values.count);
  countPercent(values.countPercent);
  ext(values.ext);
  // Does by hand what the other three nested records do in their setters, as rawData has only a
  // reader.
  state_->record->rawData = values.rawData ? values.rawData->c_pmu_data_rawData() : nullptr;
  // Without this the sample would hold a bare address, and the raw data would be gone once the
  // caller's last wrapper was.
  state_->rawData.written = values.rawData;
  cgroupName(values.cgroupName);
}

// Each call creates a new State, so two wrappers made from the same record see the same fields but
// remember their nested wrappers separately.
ImplPmuData ImplPmuData::from_c_pmu_data(native::PmuData* record) {
  return ImplPmuData(detail::StateOver<State>(record));
}

native::PmuData* ImplPmuData::c_pmu_data() const { return state_->record; }

std::optional<Stack> ImplPmuData::stack() const {
  // A const reader can still fill the remembered wrapper, because the State is reached through a
  // pointer. Threads that share a sample must treat even these reads as changes.
  return state_->stack.Read(state_->record->stack, &Stack::from_c_stack,
                            [](const Stack& wrapper) { return wrapper.c_stack(); });
}
void ImplPmuData::stack(std::optional<Stack> value) {
  // The address has to be taken before the next line moves value away; a moved-from wrapper may no
  // longer have a State to ask. An empty value sets the pointer to null.
  state_->record->stack = value ? value->c_stack() : nullptr;
  state_->stack.written = std::move(value);
}

std::optional<CpuTopology> ImplPmuData::cpuTopo() const {
  // The lambda is how Read recognises the record that cpuTopo last wrote: equal addresses mean the
  // written wrapper is reused instead of a new one that owns nothing.
  return state_->cpuTopo.Read(state_->record->cpuTopo, &CpuTopology::from_c_cpu_topo,
                              [](const CpuTopology& wrapper) { return wrapper.c_cpu_topo(); });
}
void ImplPmuData::cpuTopo(std::optional<CpuTopology> value) {
  state_->record->cpuTopo = value ? value->c_cpu_topo() : nullptr;
  // Replacing the written wrapper releases the previous one, which is harmless for the sample
  // because its pointer was changed just before.
  state_->cpuTopo.written = std::move(value);
}

std::optional<PmuDataExt> ImplPmuData::ext() const {
  return state_->ext.Read(state_->record->ext, &PmuDataExt::from_pmu_data_ext,
                          [](const PmuDataExt& wrapper) { return wrapper.c_pmu_data_ext(); });
}
void ImplPmuData::ext(std::optional<PmuDataExt> value) {
  state_->record->ext = value ? value->c_pmu_data_ext() : nullptr;
  // Keeps the wrapper but not the memory: PmuDataExt owns nothing, so the extension record must be
  // kept alive by whoever created it.
  state_->ext.written = std::move(value);
}

std::optional<SampleRawData> ImplPmuData::rawData() const {
  // Before the first read the constructor has stored a written wrapper at most, so a sample built
  // from values finds its own raw data here, and one from the library gets a fresh wrapper.
  return state_->rawData.Read(state_->record->rawData, &SampleRawData::from_sample_raw_data,
                              [](const SampleRawData& wrapper) { return wrapper.c_pmu_data_rawData(); });
}

std::string ImplPmuData::evt() const { return TextOrEmpty(state_->record->evt); }
// The text is copied into the State and the record gets the copy's address. On a record from
// outside, that address is valid only while this State exists.
void ImplPmuData::evt(std::string_view value) { state_->record->evt = state_->texts.Keep(value); }
std::string ImplPmuData::comm() const { return TextOrEmpty(state_->record->comm); }
void ImplPmuData::comm(std::string_view value) { state_->record->comm = state_->texts.Keep(value); }
std::string ImplPmuData::cgroupName() const { return TextOrEmpty(state_->record->cgroupName); }
void ImplPmuData::cgroupName(std::string_view value) {
  state_->record->cgroupName = state_->texts.Keep(value);
}

TRAVEK_NUMBER_ACCESSORS(ImplPmuData, ts, std::int64_t, std::int64_t)
TRAVEK_NUMBER_ACCESSORS(ImplPmuData, pid, std::int32_t, std::int64_t)
TRAVEK_NUMBER_ACCESSORS(ImplPmuData, tid, std::int32_t, std::int64_t)
TRAVEK_NUMBER_ACCESSORS(ImplPmuData, cpu, std::int32_t, std::int64_t)
TRAVEK_NUMBER_ACCESSORS(ImplPmuData, groupId, std::int32_t, std::int64_t)
TRAVEK_NUMBER_ACCESSORS(ImplPmuData, period, std::uint64_t, std::uint64_t)
TRAVEK_NUMBER_ACCESSORS(ImplPmuData, count, std::uint64_t, std::uint64_t)
TRAVEK_NUMBER_ACCESSORS(ImplPmuData, countPercent, double, double)

// ---- ImplPmuTraceData -----------------------------------------------------------------

struct ImplPmuTraceData::State {
  native::PmuTraceData own{};
  native::PmuTraceData* record = &own;
  // Backs the function and command names; the call stack is not kept here.
  detail::TextStore texts;
};

ImplPmuTraceData::ImplPmuTraceData(std::shared_ptr<State> state) : state_(std::move(state)) {}

ImplPmuTraceData::ImplPmuTraceData(const ImplPmuTraceDataValues& values)
    : state_(std::make_shared<State>()) {
  funcs(values.funcs);
  startTs(values.startTs);
  elapsedTime(values.elapsedTime);
  pid(values.pid);
  tid(values.tid);
  cpu(values.cpu);
  comm(values.comm);
  // Just a raw pointer, unlike in ImplPmuData: no wrapper is stored with it, so the caller has to
  // keep the stack alive while the trace record is in use.
  stack(values.stack);
}

ImplPmuTraceData ImplPmuTraceData::from_c_pmu_trace_data(native::PmuTraceData* record) {
  return ImplPmuTraceData(detail::StateOver<State>(record));
}

native::PmuTraceData* ImplPmuTraceData::c_pmu_trace_data() const { return state_->record; }

std::string ImplPmuTraceData::funcs() const { return TextOrEmpty(state_->record->funcs); }
// Same rule as the sample's texts: the record points at a copy in the State, so the argument may
// be temporary.
void ImplPmuTraceData::funcs(std::string_view value) { state_->record->funcs = state_->texts.Keep(value); }
std::string ImplPmuTraceData::comm() const { return TextOrEmpty(state_->record->comm); }
void ImplPmuTraceData::comm(std::string_view value) { state_->record->comm = state_->texts.Keep(value); }
TRAVEK_NUMBER_ACCESSORS(ImplPmuTraceData, startTs, std::int64_t, std::int64_t)
TRAVEK_NUMBER_ACCESSORS(ImplPmuTraceData, elapsedTime, double, double)
TRAVEK_NUMBER_ACCESSORS(ImplPmuTraceData, pid, std::int32_t, std::int64_t)
TRAVEK_NUMBER_ACCESSORS(ImplPmuTraceData, tid, std::int32_t, std::int64_t)
TRAVEK_NUMBER_ACCESSORS(ImplPmuTraceData, cpu, std::int32_t, std::int64_t)
TRAVEK_NUMBER_ACCESSORS(ImplPmuTraceData, stack, native::Stack*, native::Stack*)

// ---- ImplPmuDeviceData ----------------------------------------------------------------

struct ImplPmuDeviceData::State {
  // Metric, count and mode are the only fields the constructor fills; the rest keep their initial
  // values.
  native::PmuDeviceData own{};
  native::PmuDeviceData* record = &own;
};

ImplPmuDeviceData::ImplPmuDeviceData(std::shared_ptr<State> state) : state_(std::move(state)) {}

ImplPmuDeviceData::ImplPmuDeviceData(const ImplPmuDeviceDataValues& values)
    : state_(std::make_shared<State>()) {
  native::PmuDeviceData& record = *state_->record;
  // Narrowed to the record's int, as is mode below; values outside that range do not arrive
  // unchanged.
  record.metric = static_cast<int>(values.metric);
  record.count = values.count;
  record.mode = static_cast<int>(values.mode);
}

ImplPmuDeviceData ImplPmuDeviceData::from_c_pmu_device_data(native::PmuDeviceData* record) {
  return ImplPmuDeviceData(detail::StateOver<State>(record));
}

native::PmuDeviceData* ImplPmuDeviceData::c_pmu_device_data() const { return state_->record; }

TRAVEK_NUMBER_READER(ImplPmuDeviceData, metric, std::int32_t)
TRAVEK_NUMBER_READER(ImplPmuDeviceData, count, double)
TRAVEK_NUMBER_READER(ImplPmuDeviceData, mode, std::int32_t)
std::uint32_t ImplPmuDeviceData::coreId() const { return state_->record->coreIdByMode(); }
std::uint32_t ImplPmuDeviceData::numaId() const { return state_->record->numaIdByMode(); }
std::uint32_t ImplPmuDeviceData::clusterId() const { return state_->record->clusterIdByMode(); }
// A null text from the record's function becomes an empty string, so a metric without this text
// needs no special handling by the caller.
std::string ImplPmuDeviceData::bdf() const { return TextOrEmpty(state_->record->bdfByMode()); }
std::string ImplPmuDeviceData::port() const { return TextOrEmpty(state_->record->portByMode()); }
std::uint32_t ImplPmuDeviceData::channelId() const { return state_->record->channelIdByMode(); }
std::uint32_t ImplPmuDeviceData::ddrNumaId() const { return state_->record->ddrNumaIdByMode(); }
std::uint32_t ImplPmuDeviceData::socketId() const { return state_->record->socketIdByMode(); }

// ---- ImplPmuCpuFreqDetail -------------------------------------------------------------

struct ImplPmuCpuFreqDetail::State {
  native::PmuCpuFreqDetail own{};
  native::PmuCpuFreqDetail* record = &own;
};

ImplPmuCpuFreqDetail::ImplPmuCpuFreqDetail(std::shared_ptr<State> state) : state_(std::move(state)) {}

ImplPmuCpuFreqDetail::ImplPmuCpuFreqDetail(const ImplPmuCpuFreqDetailValues& values)
    : state_(std::make_shared<State>()) {
  // Built through the setters; nothing here checks that the minimum, average and maximum are in
  // order.
  cpuId(values.cpuId);
  minFreq(values.minFreq);
  maxFreq(values.maxFreq);
  avgFreq(values.avgFreq);
}

// Used over entries of a list, this gives access to the list's element itself, so the element's
// array must still exist when the wrapper is read.
ImplPmuCpuFreqDetail ImplPmuCpuFreqDetail::from_c_pmu_cpu_freq_detail(native::PmuCpuFreqDetail* record) {
  return ImplPmuCpuFreqDetail(detail::StateOver<State>(record));
}

native::PmuCpuFreqDetail* ImplPmuCpuFreqDetail::c_pmu_cpu_freq_detail() const { return state_->record; }

TRAVEK_NUMBER_ACCESSORS(ImplPmuCpuFreqDetail, cpuId, std::int32_t, std::int64_t)
TRAVEK_NUMBER_ACCESSORS(ImplPmuCpuFreqDetail, minFreq, std::uint64_t, std::uint64_t)
TRAVEK_NUMBER_ACCESSORS(ImplPmuCpuFreqDetail, maxFreq, std::uint64_t, std::uint64_t)
TRAVEK_NUMBER_ACCESSORS(ImplPmuCpuFreqDetail, avgFreq, std::uint64_t, std::uint64_t)

// ---- UTraceData -----------------------------------------------------------------------

struct UTraceData::State {
  native::UTraceData own{};
  native::UTraceData* record = &own;
  // Holds the command, module and function names of an object built from values.
  detail::TextStore texts;
};

UTraceData::UTraceData(std::shared_ptr<State> state) : state_(std::move(state)) {}

UTraceData::UTraceData(const UTraceDataValues& values) : state_(std::make_shared<State>()) {
  // A reference to the State's own record, as this constructor runs before any other record could
  // be set. The fields are written directly because the class has readers only.
  native::UTraceData& record = *state_->record;
  record.addr = values.addr;
  record.comm = state_->texts.Keep(values.comm);
  record.tid = static_cast<int>(values.tid);
  record.cpu = static_cast<int>(values.cpu);
  record.timestamp = values.timestamp;
  // Stored as a plain number; nothing in this class follows it as an address.
  record.gPtr = values.gPtr;
  record.module = state_->texts.Keep(values.module);
  record.func = state_->texts.Keep(values.func);
  // Reduced to 1 or 0 here, and isRet() treats every non-zero value as true, so both directions
  // agree.
  record.isRet = values.isRet ? 1U : 0U;
}

// Reads go straight to the given record on each call, so a later change to it shows through the
// wrapper.
UTraceData UTraceData::from_c_u_trace_data(native::UTraceData* record) {
  return UTraceData(detail::StateOver<State>(record));
}

native::UTraceData* UTraceData::c_u_trace_data() const { return state_->record; }

TRAVEK_NUMBER_READER(UTraceData, addr, std::uint64_t)
std::string UTraceData::comm() const { return TextOrEmpty(state_->record->comm); }
TRAVEK_NUMBER_READER(UTraceData, tid, std::int32_t)
TRAVEK_NUMBER_READER(UTraceData, cpu, std::int32_t)
TRAVEK_NUMBER_READER(UTraceData, timestamp, std::int64_t)
TRAVEK_NUMBER_READER(UTraceData, gPtr, std::uint64_t)
std::string UTraceData::module() const { return TextOrEmpty(state_->record->module); }
// Decoded anew on each call and returned as a separate string, which stays valid after the record
// is gone.
std::string UTraceData::func() const { return TextOrEmpty(state_->record->func); }
bool UTraceData::isRet() const { return state_->record->isRet != 0; }

}  // namespace travek::evtrix_wrapper
