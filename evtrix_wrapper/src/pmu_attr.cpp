/*
 * Builds the attribute records that the library calls take and keeps alive the memory those
 * records point to. A wrapper holds a shared State with a record of its own, the lists and texts
 * it refers to, and a pointer to the record in use, which is either that own record or one passed
 * to a from_ function. List setters check the count, copy the values into the State, then store
 * pointer and count in the record. Readers go to the record and not to the State's lists, so they
 * also work on records filled elsewhere.
 */
#include "evtrix_wrapper/pmu_attr.h"

#include <utility>

#include "accessors.h"
#include "storage.h"
#include "text.h"

namespace travek::evtrix_wrapper {
namespace {

using detail::ArrayOrNull;
using detail::Count32;
using detail::DecodeTexts;
using detail::ReadArray;

// Replaces a stored list and its count; the array is null for an empty list. The count
// is checked before anything changes.
template <typename T>
T* StoreList(std::vector<T>& slot, const std::vector<T>& value, unsigned int& count,
             const char* what) {
  // Assigning to slot may move its elements, so the address the record held before can be stale
  // from then on; the caller has to store the returned pointer at once. For example, {3, 5} gives
  // count 2 and the address of the 3, while an empty list gives count 0 and null.
  const std::uint32_t length = Count32(value.size(), what);
  slot = value;
  count = length;
  return ArrayOrNull(slot);
}

char** StoreTexts(detail::TextArray& slot, const std::vector<std::string>& value,
                  unsigned int& count, const char* what) {
  // Checked first, as in StoreList, so a list that is too long leaves the texts, the count and the
  // record's pointer as they were.
  const std::uint32_t length = Count32(value.size(), what);
  char** array = slot.Set(value);
  count = length;
  return array;
}

}  // namespace

// A list field with its count: read from the record, written as a new array.
#define TRAVEK_INT_LIST_ACCESSORS(Class, field, count)                                  \
  std::vector<int> Class::field() const {                                              \
    return ReadArray(state_->record->field, state_->record->count);                    \
  }                                                                                    \
  void Class::field(const std::vector<int>& value) {                                   \
    auto& record = *state_->record;                                                    \
    record.field = StoreList(state_->field, value, record.count, #field);              \
  }

// The text counterpart of the macro above. Both expect the State member and the record field to
// have the same name, and both pass that name as text to the count check.
#define TRAVEK_TEXT_LIST_ACCESSORS(Class, field, count)                                 \
  std::vector<std::string> Class::field() const {                                      \
    return DecodeTexts(state_->record->field, state_->record->count);                  \
  }                                                                                    \
  void Class::field(const std::vector<std::string>& value) {                           \
    auto& record = *state_->record;                                                    \
    record.field = StoreTexts(state_->field, value, record.count, #field);             \
  }

// ---- EvtAttr --------------------------------------------------------------------------

struct EvtAttr::State {
  // Value-initialized, so a field that no constructor sets still has a defined value.
  native::EvtAttr own{};
  // Points into this same object by default. A copied or moved State would still refer to the old
  // object's record, so a State is created once and shared through the pointer, never copied.
  native::EvtAttr* record = &own;
};

EvtAttr::EvtAttr(std::shared_ptr<State> state) : state_(std::move(state)) {}

EvtAttr::EvtAttr(const EvtAttrValues& values) : state_(std::make_shared<State>()) {
  groupId(values.groupId);
  // Written directly, since period has no setter among the accessors below.
  state_->record->period = static_cast<unsigned int>(values.period);
  excludeUser(values.excludeUser);
  excludeKernel(values.excludeKernel);
}

// The wrapper works on the given record itself: its setters change that record, and the record
// must stay valid as long as the wrapper is used.
EvtAttr EvtAttr::from_c_evt_attr(native::EvtAttr* record) {
  return EvtAttr(detail::StateOver<State>(record));
}

native::EvtAttr* EvtAttr::c_evt_attr() const { return state_->record; }

TRAVEK_NUMBER_ACCESSORS(EvtAttr, groupId, std::int32_t, std::int64_t)
TRAVEK_FLAG_ACCESSORS(EvtAttr, excludeUser)
TRAVEK_FLAG_ACCESSORS(EvtAttr, excludeKernel)

// ---- PmuAttr --------------------------------------------------------------------------

struct PmuAttr::State {
  native::PmuAttr own{};
  native::PmuAttr* record = &own;
  // These members hold the memory behind the record's list pointers. A setter used on a record
  // from outside makes that record point in here too, so its lists then last only as long as this
  // State.
  detail::TextArray evtList;
  std::vector<int> pidList;
  std::vector<int> cpuList;
  std::vector<native::EvtAttr> evtAttr;
  detail::TextArray cgroupNameList;
};

PmuAttr::PmuAttr(std::shared_ptr<State> state) : state_(std::move(state)) {}

// Runs through the public setters, so a new object obeys the same count checks and null rules as
// one changed later.
PmuAttr::PmuAttr(const PmuAttrValues& values) : state_(std::make_shared<State>()) {
  evtList(values.evtList);
  pidList(values.pidList);
  cpuList(values.cpuList);
  evtAttr(values.evtAttr);
  useFreq(values.useFreq);  // first: it chooses the member that sampleRate fills
  sampleRate(values.sampleRate);
  excludeUser(values.excludeUser);
  excludeKernel(values.excludeKernel);
  excludeGuest(values.excludeGuest);
  excludeHost(values.excludeHost);
  symbolMode(values.symbolMode);
  callStack(values.callStack);
  blockedSample(values.blockedSample);
  dataFilter(values.dataFilter);
  evFilter(values.evFilter);
  minLatency(values.minLatency);
  includeNewFork(values.includeNewFork);
  branchSampleFilter(values.branchSampleFilter);
  cgroupNameList(values.cgroupNameList);
  enableUserAccess(values.enableUserAccess);
  enableBpf(values.enableBpf);
  enableHwMetric(values.enableHwMetric);
  enableOnExec(values.enableOnExec);
  perThread(values.perThread);
}

PmuAttr PmuAttr::from_c_pmu_data(native::PmuAttr* record) {
  return PmuAttr(detail::StateOver<State>(record));
}

native::PmuAttr* PmuAttr::c_pmu_attr() const { return state_->record; }

// The counts get readers only. They change together with their list, inside the list's setter, so
// that pointer and count cannot drift apart.
TRAVEK_NUMBER_READER(PmuAttr, numEvt, std::uint32_t)
TRAVEK_NUMBER_READER(PmuAttr, numPid, std::uint32_t)
TRAVEK_NUMBER_READER(PmuAttr, numCpu, std::uint32_t)
TRAVEK_NUMBER_READER(PmuAttr, numEvtAttr, std::uint32_t)
TRAVEK_NUMBER_READER(PmuAttr, numCgroup, std::uint32_t)

TRAVEK_TEXT_LIST_ACCESSORS(PmuAttr, evtList, numEvt)
TRAVEK_INT_LIST_ACCESSORS(PmuAttr, pidList, numPid)
TRAVEK_INT_LIST_ACCESSORS(PmuAttr, cpuList, numCpu)

std::vector<native::EvtAttr> PmuAttr::evtAttr() const {
  // Returns copies of the native records, not wrappers, so changing an element of the result does
  // not change this attribute.
  return ReadArray(state_->record->evtAttr, state_->record->numEvtAttr);
}
void PmuAttr::evtAttr(const std::vector<EvtAttr>& value) {
  // The wrappers' records are scattered in separate States, while the record needs one contiguous
  // array. Since values are copied, changing an EvtAttr afterwards has no effect here until the
  // list is set again.
  std::vector<native::EvtAttr> copies;
  copies.reserve(value.size());
  for (const EvtAttr& attr : value) copies.push_back(*attr.c_evt_attr());
  native::PmuAttr& record = *state_->record;
  // This list has a count of its own, numEvtAttr, apart from the numEvt that goes with evtList.
  record.evtAttr = StoreList(state_->evtAttr, copies, record.numEvtAttr, "evtAttr");
}

TRAVEK_TEXT_LIST_ACCESSORS(PmuAttr, cgroupNameList, numCgroup)

std::uint32_t PmuAttr::sampleRate() const {
  const native::PmuAttr& record = *state_->record;
  // useFreq decides which member is meant, so the reader must test it in the same way as the
  // setter below.
  return record.useFreq != 0 ? record.sampleRate.freq : record.sampleRate.period;
}
void PmuAttr::sampleRate(std::uint64_t value) {
  native::PmuAttr& record = *state_->record;
  // With useFreq set, 4000 goes to freq; without it, to period. Changing useFreq later does not
  // carry the number over, so the rate has to be set again after it. Values must fit an unsigned
  // int to arrive unchanged.
  if (record.useFreq != 0) {
    record.sampleRate.freq = static_cast<unsigned int>(value);
  } else {
    record.sampleRate.period = static_cast<unsigned int>(value);
  }
}

TRAVEK_FLAG_ACCESSORS(PmuAttr, useFreq)
TRAVEK_FLAG_ACCESSORS(PmuAttr, excludeUser)
TRAVEK_FLAG_ACCESSORS(PmuAttr, excludeKernel)
TRAVEK_FLAG_ACCESSORS(PmuAttr, excludeGuest)
TRAVEK_FLAG_ACCESSORS(PmuAttr, excludeHost)
TRAVEK_FLAG_ACCESSORS(PmuAttr, callStack)
TRAVEK_FLAG_ACCESSORS(PmuAttr, blockedSample)
TRAVEK_FLAG_ACCESSORS(PmuAttr, includeNewFork)
TRAVEK_FLAG_ACCESSORS(PmuAttr, enableUserAccess)
TRAVEK_FLAG_ACCESSORS(PmuAttr, enableBpf)
TRAVEK_FLAG_ACCESSORS(PmuAttr, enableHwMetric)
TRAVEK_FLAG_ACCESSORS(PmuAttr, enableOnExec)
TRAVEK_FLAG_ACCESSORS(PmuAttr, perThread)
TRAVEK_NUMBER_ACCESSORS(PmuAttr, symbolMode, std::uint32_t, std::uint64_t)
TRAVEK_NUMBER_ACCESSORS(PmuAttr, evFilter, std::uint32_t, std::uint64_t)
TRAVEK_NUMBER_ACCESSORS(PmuAttr, dataFilter, std::uint64_t, std::uint64_t)
TRAVEK_NUMBER_ACCESSORS(PmuAttr, minLatency, std::uint64_t, std::uint64_t)
TRAVEK_NUMBER_ACCESSORS(PmuAttr, branchSampleFilter, std::uint64_t, std::uint64_t)

// ---- PmuTraceAttr ---------------------------------------------------------------------

struct PmuTraceAttr::State {
  native::PmuTraceAttr own{};
  native::PmuTraceAttr* record = &own;
  // Owns the texts behind the record's funcs pointer, as the two vectors below own the process and
  // CPU lists.
  detail::TextArray funcs;
  std::vector<int> pidList;
  std::vector<int> cpuList;
};

PmuTraceAttr::PmuTraceAttr(const PmuTraceAttrValues& values) : state_(std::make_shared<State>()) {
  funcs(values.funcs);
  pidList(values.pidList);
  cpuList(values.cpuList);
  callStack(values.callStack);
  symbolMode(values.symbolMode);
}

// Hands out the record in use without giving it away: its pointers lead into the State, so the
// wrapper has to live through the library call.
native::PmuTraceAttr* PmuTraceAttr::c_pmu_trace_attr() const { return state_->record; }

TRAVEK_NUMBER_READER(PmuTraceAttr, numFuncs, std::uint32_t)
TRAVEK_NUMBER_READER(PmuTraceAttr, numPid, std::uint32_t)
TRAVEK_NUMBER_READER(PmuTraceAttr, numCpu, std::uint32_t)

TRAVEK_TEXT_LIST_ACCESSORS(PmuTraceAttr, funcs, numFuncs)
TRAVEK_INT_LIST_ACCESSORS(PmuTraceAttr, pidList, numPid)
TRAVEK_INT_LIST_ACCESSORS(PmuTraceAttr, cpuList, numCpu)

TRAVEK_FLAG_ACCESSORS(PmuTraceAttr, callStack)
TRAVEK_NUMBER_ACCESSORS(PmuTraceAttr, symbolMode, std::uint32_t, std::uint64_t)

// ---- PmuDeviceAttr --------------------------------------------------------------------

struct PmuDeviceAttr::State {
  native::PmuDeviceAttr own{};
  native::PmuDeviceAttr* record = &own;
  detail::TextStore texts;

  // Absent and empty text both end up as a null pointer. After bdf("") or bdf(std::nullopt) the
  // record looks the same, so the two cannot be told apart later.
  char* Keep(std::optional<std::string_view> text) {
    return text && !text->empty() ? texts.Keep(*text) : nullptr;
  }
};

PmuDeviceAttr::PmuDeviceAttr(std::shared_ptr<State> state) : state_(std::move(state)) {}

PmuDeviceAttr::PmuDeviceAttr(const PmuDeviceAttrValues& values) : state_(std::make_shared<State>()) {
  metric(values.metric);
  bdf(values.bdf);
  port(values.port);
}

PmuDeviceAttr PmuDeviceAttr::from_c_pmu_device_attr(native::PmuDeviceAttr* record) {
  return PmuDeviceAttr(detail::StateOver<State>(record));
}

native::PmuDeviceAttr* PmuDeviceAttr::c_pmu_device_attr() const { return state_->record; }

TRAVEK_NUMBER_ACCESSORS(PmuDeviceAttr, metric, std::int32_t, std::int64_t)

std::optional<std::string> PmuDeviceAttr::bdf() const { return detail::DecodeText(state_->record->bdf); }
// Keep returns the address of a text held by the State, so the caller's string may go away after
// this call.
void PmuDeviceAttr::bdf(std::optional<std::string_view> value) { state_->record->bdf = state_->Keep(value); }
std::optional<std::string> PmuDeviceAttr::port() const { return detail::DecodeText(state_->record->port); }
void PmuDeviceAttr::port(std::optional<std::string_view> value) { state_->record->port = state_->Keep(value); }

// ---- PmuHwMetricAttr ------------------------------------------------------------------

struct PmuHwMetricAttr::State {
  native::PmuHwMetricAttr own{};
  native::PmuHwMetricAttr* record = &own;
  // Backing memory for the two list pointers in the record; it must not be resized without storing
  // the new addresses there.
  std::vector<unsigned int> basePeriodList;
  std::vector<double> thresholdList;
};

PmuHwMetricAttr::PmuHwMetricAttr(const PmuHwMetricAttrValues& values)
    : state_(std::make_shared<State>()) {
  State& state = *state_;
  // Assigned through iterators, which converts each element to the unsigned int that the record's
  // array uses.
  state.basePeriodList.assign(values.basePeriodList.begin(), values.basePeriodList.end());
  state.thresholdList = values.thresholdList;
  state.record->metric = values.metric;
  // The addresses are taken only after both vectors have their final contents, because filling a
  // vector can move its elements. An empty vector is stored as null, and no length is written
  // beside either pointer.
  state.record->basePeriodList = ArrayOrNull(state.basePeriodList);
  state.record->thresholdList = ArrayOrNull(state.thresholdList);
  state.record->pid = static_cast<unsigned int>(values.pid);
}

native::PmuHwMetricAttr* PmuHwMetricAttr::c_hw_metric_attr() const { return state_->record; }

// ---- UTraceAttr -----------------------------------------------------------------------

struct UTraceAttr::State {
  native::UTraceAttr own{};
  native::UTraceAttr* record = &own;
  // Holds the module and symbol names that the entries of symSrc point to, so the two members are
  // always replaced together.
  detail::TextStore symTexts;
  std::vector<native::SymbolSource> symSrc;
  std::vector<int> pidList;
};

UTraceAttr::UTraceAttr(const UTraceAttrValues& values) : state_(std::make_shared<State>()) {
  symSrc(values.symSrc);
  pidList(values.pidList);
  fetchG(values.fetchG);
}

native::UTraceAttr* UTraceAttr::c_u_trace_attr() const { return state_->record; }

TRAVEK_NUMBER_READER(UTraceAttr, numSym, std::uint32_t)
TRAVEK_NUMBER_READER(UTraceAttr, numPid, std::uint32_t)

std::vector<std::pair<std::string, std::string>> UTraceAttr::symSrc() const {
  std::vector<std::pair<std::string, std::string>> pairs;
  // Copies the array entries first; the names they point to are then decoded into strings. A name
  // that yields no text becomes an empty string, so the pair keeps its position in the list.
  for (const native::SymbolSource& source : ReadArray(state_->record->symSrc, state_->record->numSym)) {
    pairs.emplace_back(detail::DecodeText(source.moduleName).value_or(""),
                       detail::DecodeText(source.symbolName).value_or(""));
  }
  return pairs;
}

void UTraceAttr::symSrc(const std::vector<std::pair<std::string, std::string>>& value) {
  // The new list is built completely in local variables. If the count check or a copy fails, the
  // State and the record still hold the old list.
  const std::uint32_t length = Count32(value.size(), "symSrc");
  detail::TextStore texts;
  std::vector<native::SymbolSource> sources;
  sources.reserve(value.size());
  for (const auto& [moduleName, symbolName] : value) {
    // Each entry stores addresses inside texts, not strings of its own.
    sources.push_back({.moduleName = texts.Keep(moduleName), .symbolName = texts.Keep(symbolName)});
  }
  State& state = *state_;
  // The names have to move along with the entries that point to them, and those addresses must
  // survive the move. From here until the record is updated its symSrc pointer is out of date, so
  // nothing may read it in between.
  state.symTexts = std::move(texts);
  state.symSrc = std::move(sources);
  // Taken from the State's vector after the move, as that is the one that stays. One pair such as
  // {"a.out", "main"} gives a one-element array and numSym 1; no pairs give null and 0.
  state.record->symSrc = ArrayOrNull(state.symSrc);
  state.record->numSym = length;
}

TRAVEK_INT_LIST_ACCESSORS(UTraceAttr, pidList, numPid)

TRAVEK_FLAG_ACCESSORS(UTraceAttr, fetchG)

}  // namespace travek::evtrix_wrapper
