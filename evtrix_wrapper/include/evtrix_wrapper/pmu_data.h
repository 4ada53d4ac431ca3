// The records that the counter library libevtrix returns in arrays, the records that
// hang off a sample, and an element wrapper class for each.
//
// native:: holds the records as the library lays them out (the rules of pmu_attr.h).
// An element wrapper holds one record: its own when built from values (it then owns the
// record and the UTF-8 copies of its texts, and keeps alive the wrappers its pointer
// fields were given), or one inside a library array when made by its factory (it then
// refers into the array of its result list and is valid only while that list holds the
// array). Wrappers are handles: copies share one record.
//
// Numbers are stored at the field's width (wrapping), texts as UTF-8 copies. Text reads
// decode the record's text and read a null pointer as the empty text (DecodeError on a
// text that is not UTF-8); flags read true for any non-zero value.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "evtrix_wrapper/result_list.h"
#include "evtrix_wrapper/symbol.h"

namespace travek::evtrix_wrapper {

namespace native {
extern "C" {

struct CpuTopology {
  int coreId;
  int numaId;
  int socketId;
};

struct BranchSampleRecord {
  unsigned long fromAddr;
  unsigned long toAddr;
  unsigned long cycles;
  unsigned char misPred;
  unsigned char predicted;
};

// Statistical-profiling details or branch records of a sample, in one storage.
union PmuDataExtUnion {
  struct {
    unsigned long pa;
    unsigned long va;
    unsigned long event;
    unsigned short lat;
    unsigned short source;
  } speDataExt;
  struct {
    unsigned long nr;
    BranchSampleRecord* branchRecords;  // overlaps speDataExt.va
  } branchRecords;
};

struct PmuDataExt {
  PmuDataExtUnion ext;
};

struct SampleRawData {
  char* data;
};

struct SampleRawField {
  char* fieldName;
  char* fieldStr;
  unsigned int offset;
  unsigned int size;
  unsigned int isSigned;
};

struct PmuData {
  Stack* stack;
  char* evt;
  long ts;
  int pid;
  int tid;
  int cpu;
  int groupId;
  CpuTopology* cpuTopo;
  char* comm;
  unsigned long period;
  unsigned long count;
  double countPercent;  // -1 when count is 0
  PmuDataExt* ext;
  SampleRawData* rawData;
  char* cgroupName;
};

struct PmuTraceData {
  char* funcs;
  long startTs;
  double elapsedTime;
  int pid;
  int tid;
  int cpu;
  char* comm;
  Stack* stack;  // only when call stacks were asked for
};

struct DdrDataStructure {
  unsigned int channelId;
  unsigned int ddrNumaId;
  unsigned int socketId;
};

// What a device metric value is attributed to; it selects the member of the union.
enum PmuMetricMode : int {
  PMU_METRIC_CORE = 1,
  PMU_METRIC_NUMA = 2,
  PMU_METRIC_CLUSTER = 3,
  PMU_METRIC_BDF = 4,
  PMU_METRIC_CHANNEL = 5,
};

struct PmuDeviceData {
  int metric;
  double count;
  int mode;  // PmuMetricMode
  union {
    unsigned int coreId;
    unsigned int numaId;
    unsigned int clusterId;
    char* bdf;
    char* port;  // the same storage as bdf
    DdrDataStructure ddrDataStructure;
  };

  // The union read by mode: the member that mode names, 0 (or null) for the others.
  unsigned int coreIdByMode() const { return mode == PMU_METRIC_CORE ? coreId : 0; }
  unsigned int numaIdByMode() const { return mode == PMU_METRIC_NUMA ? numaId : 0; }
  unsigned int clusterIdByMode() const { return mode == PMU_METRIC_CLUSTER ? clusterId : 0; }
  const char* bdfByMode() const { return mode == PMU_METRIC_BDF ? bdf : nullptr; }
  const char* portByMode() const { return mode == PMU_METRIC_BDF ? port : nullptr; }
  unsigned int channelIdByMode() const {
    return mode == PMU_METRIC_CHANNEL ? ddrDataStructure.channelId : 0;
  }
  unsigned int ddrNumaIdByMode() const {
    return mode == PMU_METRIC_CHANNEL ? ddrDataStructure.ddrNumaId : 0;
  }
  unsigned int socketIdByMode() const {
    return mode == PMU_METRIC_CHANNEL ? ddrDataStructure.socketId : 0;
  }
};

struct PmuCpuFreqDetail {
  int cpuId;
  unsigned long minFreq;
  unsigned long maxFreq;
  unsigned long avgFreq;
};

struct UTraceData {
  unsigned long addr;
  char* comm;
  int tid;
  int cpu;
  long timestamp;
  unsigned long gPtr;
  char* module;
  char* func;
  unsigned int isRet;
};

}  // extern "C"

static_assert(sizeof(long) == 8 && sizeof(double) == 8 && sizeof(void*) == 8,
              "the library's records are LP64");
static_assert(offsetof(CpuTopology, coreId) == 0 && offsetof(CpuTopology, numaId) == 4 &&
              offsetof(CpuTopology, socketId) == 8 && sizeof(CpuTopology) == 12);
static_assert(offsetof(BranchSampleRecord, fromAddr) == 0 &&
              offsetof(BranchSampleRecord, toAddr) == 8 &&
              offsetof(BranchSampleRecord, cycles) == 16 &&
              offsetof(BranchSampleRecord, misPred) == 24 &&
              offsetof(BranchSampleRecord, predicted) == 25 && sizeof(BranchSampleRecord) == 32);
static_assert(offsetof(PmuDataExtUnion, speDataExt.pa) == 0 &&
              offsetof(PmuDataExtUnion, speDataExt.va) == 8 &&
              offsetof(PmuDataExtUnion, speDataExt.event) == 16 &&
              offsetof(PmuDataExtUnion, speDataExt.lat) == 24 &&
              offsetof(PmuDataExtUnion, speDataExt.source) == 26 &&
              offsetof(PmuDataExtUnion, branchRecords.nr) == 0 &&
              offsetof(PmuDataExtUnion, branchRecords.branchRecords) == 8 &&
              sizeof(PmuDataExtUnion) == 32);
static_assert(offsetof(PmuDataExt, ext) == 0 && sizeof(PmuDataExt) == 32);
static_assert(offsetof(SampleRawData, data) == 0 && sizeof(SampleRawData) == 8);
static_assert(offsetof(SampleRawField, fieldName) == 0 && offsetof(SampleRawField, fieldStr) == 8 &&
              offsetof(SampleRawField, offset) == 16 && offsetof(SampleRawField, size) == 20 &&
              offsetof(SampleRawField, isSigned) == 24 && sizeof(SampleRawField) == 32);
static_assert(offsetof(PmuData, stack) == 0 && offsetof(PmuData, evt) == 8 &&
              offsetof(PmuData, ts) == 16 && offsetof(PmuData, pid) == 24 &&
              offsetof(PmuData, tid) == 28 && offsetof(PmuData, cpu) == 32 &&
              offsetof(PmuData, groupId) == 36 && offsetof(PmuData, cpuTopo) == 40 &&
              offsetof(PmuData, comm) == 48 && offsetof(PmuData, period) == 56 &&
              offsetof(PmuData, count) == 64 && offsetof(PmuData, countPercent) == 72 &&
              offsetof(PmuData, ext) == 80 && offsetof(PmuData, rawData) == 88 &&
              offsetof(PmuData, cgroupName) == 96 && sizeof(PmuData) == 104);
static_assert(offsetof(PmuTraceData, funcs) == 0 && offsetof(PmuTraceData, startTs) == 8 &&
              offsetof(PmuTraceData, elapsedTime) == 16 && offsetof(PmuTraceData, pid) == 24 &&
              offsetof(PmuTraceData, tid) == 28 && offsetof(PmuTraceData, cpu) == 32 &&
              offsetof(PmuTraceData, comm) == 40 && offsetof(PmuTraceData, stack) == 48 &&
              sizeof(PmuTraceData) == 56);
static_assert(offsetof(DdrDataStructure, channelId) == 0 &&
              offsetof(DdrDataStructure, ddrNumaId) == 4 &&
              offsetof(DdrDataStructure, socketId) == 8 && sizeof(DdrDataStructure) == 12);
static_assert(offsetof(PmuDeviceData, metric) == 0 && offsetof(PmuDeviceData, count) == 8 &&
              offsetof(PmuDeviceData, mode) == 16 && offsetof(PmuDeviceData, coreId) == 24 &&
              offsetof(PmuDeviceData, numaId) == 24 && offsetof(PmuDeviceData, clusterId) == 24 &&
              offsetof(PmuDeviceData, bdf) == 24 && offsetof(PmuDeviceData, port) == 24 &&
              offsetof(PmuDeviceData, ddrDataStructure) == 24 && sizeof(PmuDeviceData) == 40);
static_assert(offsetof(PmuCpuFreqDetail, cpuId) == 0 && offsetof(PmuCpuFreqDetail, minFreq) == 8 &&
              offsetof(PmuCpuFreqDetail, maxFreq) == 16 &&
              offsetof(PmuCpuFreqDetail, avgFreq) == 24 && sizeof(PmuCpuFreqDetail) == 32);
static_assert(offsetof(UTraceData, addr) == 0 && offsetof(UTraceData, comm) == 8 &&
              offsetof(UTraceData, tid) == 16 && offsetof(UTraceData, cpu) == 20 &&
              offsetof(UTraceData, timestamp) == 24 && offsetof(UTraceData, gPtr) == 32 &&
              offsetof(UTraceData, module) == 40 && offsetof(UTraceData, func) == 48 &&
              offsetof(UTraceData, isRet) == 56 && sizeof(UTraceData) == 64);

}  // namespace native

struct CpuTopologyValues {
  std::int64_t coreId = 0;
  std::int64_t numaId = 0;
  std::int64_t socketId = 0;
};

class CpuTopology {
 public:
  explicit CpuTopology(const CpuTopologyValues& values = {});
  static CpuTopology from_c_cpu_topo(native::CpuTopology* record);
  native::CpuTopology* c_cpu_topo() const;

  std::int32_t coreId() const;
  void coreId(std::int64_t value);
  std::int32_t numaId() const;
  void numaId(std::int64_t value);
  std::int32_t socketId() const;
  void socketId(std::int64_t value);

  struct State;

 private:
  explicit CpuTopology(std::shared_ptr<State> state);
  std::shared_ptr<State> state_;
};

struct ImplBranchRecordsValues {
  std::uint64_t fromAddr = 0;
  std::uint64_t toAddr = 0;
  std::uint64_t cycles = 0;
  std::uint64_t misPred = 0;
  std::uint64_t predicted = 0;
};

// One branch record of a sample.
class ImplBranchRecords {
 public:
  explicit ImplBranchRecords(const ImplBranchRecordsValues& values = {});
  static ImplBranchRecords from_c_branch_record(native::BranchSampleRecord* record);
  native::BranchSampleRecord* c_branch_record() const;

  std::uint64_t fromAddr() const;
  std::uint64_t toAddr() const;
  std::uint64_t cycles() const;
  std::uint8_t misPred() const;
  std::uint8_t predicted() const;

  struct State;

 private:
  explicit ImplBranchRecords(std::shared_ptr<State> state);
  std::shared_ptr<State> state_;
};

// The array belongs to its sample.
struct BranchRecordsTraits
    : ListTraits<native::BranchSampleRecord, ImplBranchRecords, &ImplBranchRecords::from_c_branch_record, false> {};
using BranchRecords = ResultList<BranchRecordsTraits>;

// The extension of a sample: statistical-profiling details or branch records, which
// share one storage.
class PmuDataExt {
 public:
  static PmuDataExt from_pmu_data_ext(native::PmuDataExt* record);
  native::PmuDataExt* c_pmu_data_ext() const;

  // Meaningful for samples of statistical profiling.
  std::uint64_t pa() const;
  std::uint64_t va() const;
  std::uint64_t event() const;
  std::uint16_t lat() const;
  std::uint16_t source() const;
  // The sample's branch records, nothing when the branch array pointer is null.
  // Precondition: the sample carries branch records (it was taken with a non-zero
  // branchSampleFilter). On other samples the branch array pointer is the storage of
  // va, and reading it as an array is undefined.
  std::optional<BranchRecords> branchRecords() const;

 private:
  explicit PmuDataExt(native::PmuDataExt* record);
  native::PmuDataExt* record_;
};

class SampleRawData {
 public:
  explicit SampleRawData(std::string_view data = {});
  static SampleRawData from_sample_raw_data(native::SampleRawData* record);
  // The record whose address the field functions take.
  native::SampleRawData* c_pmu_data_rawData() const;

  std::string data() const;

  struct State;

 private:
  explicit SampleRawData(std::shared_ptr<State> state);
  std::shared_ptr<State> state_;
};

struct SampleRawFieldValues {
  std::string field_name;
  std::string field_str;
  std::uint64_t offset = 0;
  std::uint64_t size = 0;
  bool is_signed = false;
};

// One field of a sample's raw data as the library describes it.
class SampleRawField {
 public:
  explicit SampleRawField(const SampleRawFieldValues& values = {});
  static SampleRawField from_sample_raw_field(native::SampleRawField* record);
  native::SampleRawField* c_sample_raw_field() const;

  std::string field_name() const;
  std::string field_str() const;
  std::uint32_t offset() const;
  std::uint32_t size() const;
  bool is_signed() const;

  struct State;

 private:
  explicit SampleRawField(std::shared_ptr<State> state);
  std::shared_ptr<State> state_;
};

struct ImplPmuDataValues {
  std::optional<Stack> stack;
  std::string evt;
  std::int64_t ts = 0;
  std::int64_t pid = 0;
  std::int64_t tid = 0;
  std::int64_t cpu = 0;
  std::int64_t groupId = 0;
  std::optional<CpuTopology> cpuTopo;
  std::string comm;
  std::uint64_t period = 0;
  std::uint64_t count = 0;
  double countPercent = 0;
  std::optional<PmuDataExt> ext;
  std::optional<SampleRawData> rawData;
  std::string cgroupName;
};

// One sample or one count. The sub-records (stack, cpuTopo, ext, rawData) are wrapped on
// their first non-null read and remembered; their write accessors change only the
// record (a remembered wrapper stays what later reads return).
class ImplPmuData {
 public:
  explicit ImplPmuData(const ImplPmuDataValues& values = {});
  static ImplPmuData from_c_pmu_data(native::PmuData* record);
  native::PmuData* c_pmu_data() const;

  std::optional<Stack> stack() const;
  void stack(std::optional<Stack> value);
  std::string evt() const;
  void evt(std::string_view value);
  std::int64_t ts() const;
  void ts(std::int64_t value);
  std::int32_t pid() const;
  void pid(std::int64_t value);
  std::int32_t tid() const;
  void tid(std::int64_t value);
  std::int32_t cpu() const;
  void cpu(std::int64_t value);
  std::int32_t groupId() const;
  void groupId(std::int64_t value);
  std::optional<CpuTopology> cpuTopo() const;
  void cpuTopo(std::optional<CpuTopology> value);
  std::string comm() const;
  void comm(std::string_view value);
  std::uint64_t period() const;
  void period(std::uint64_t value);
  std::uint64_t count() const;
  void count(std::uint64_t value);
  double countPercent() const;
  void countPercent(double value);
  std::optional<PmuDataExt> ext() const;
  void ext(std::optional<PmuDataExt> value);
  std::optional<SampleRawData> rawData() const;
  std::string cgroupName() const;
  void cgroupName(std::string_view value);

  struct State;

 private:
  explicit ImplPmuData(std::shared_ptr<State> state);
  std::shared_ptr<State> state_;
};

struct ImplPmuTraceDataValues {
  std::string funcs;
  std::int64_t startTs = 0;
  double elapsedTime = 0;
  std::int64_t pid = 0;
  std::int64_t tid = 0;
  std::int64_t cpu = 0;
  std::string comm;
  native::Stack* stack = nullptr;
};

// One timed system call. stack is the native node pointer itself.
class ImplPmuTraceData {
 public:
  explicit ImplPmuTraceData(const ImplPmuTraceDataValues& values = {});
  static ImplPmuTraceData from_c_pmu_trace_data(native::PmuTraceData* record);
  native::PmuTraceData* c_pmu_trace_data() const;

  std::string funcs() const;
  void funcs(std::string_view value);
  std::int64_t startTs() const;
  void startTs(std::int64_t value);
  double elapsedTime() const;
  void elapsedTime(double value);
  std::int32_t pid() const;
  void pid(std::int64_t value);
  std::int32_t tid() const;
  void tid(std::int64_t value);
  std::int32_t cpu() const;
  void cpu(std::int64_t value);
  std::string comm() const;
  void comm(std::string_view value);
  native::Stack* stack() const;
  void stack(native::Stack* value);

  struct State;

 private:
  explicit ImplPmuTraceData(std::shared_ptr<State> state);
  std::shared_ptr<State> state_;
};

struct ImplPmuDeviceDataValues {
  std::int64_t metric = 0;
  double count = 0;
  std::int64_t mode = 0;
};

// One device metric value; the attribution reads follow native::PmuDeviceData's by-mode
// reads (bdf and port are one text).
class ImplPmuDeviceData {
 public:
  explicit ImplPmuDeviceData(const ImplPmuDeviceDataValues& values = {});
  static ImplPmuDeviceData from_c_pmu_device_data(native::PmuDeviceData* record);
  native::PmuDeviceData* c_pmu_device_data() const;

  std::int32_t metric() const;
  double count() const;
  std::int32_t mode() const;
  std::uint32_t coreId() const;
  std::uint32_t numaId() const;
  std::uint32_t clusterId() const;
  std::string bdf() const;
  std::string port() const;
  std::uint32_t channelId() const;
  std::uint32_t ddrNumaId() const;
  std::uint32_t socketId() const;

  struct State;

 private:
  explicit ImplPmuDeviceData(std::shared_ptr<State> state);
  std::shared_ptr<State> state_;
};

struct ImplPmuCpuFreqDetailValues {
  std::int64_t cpuId = 0;
  std::uint64_t minFreq = 0;
  std::uint64_t maxFreq = 0;
  std::uint64_t avgFreq = 0;
};

class ImplPmuCpuFreqDetail {
 public:
  explicit ImplPmuCpuFreqDetail(const ImplPmuCpuFreqDetailValues& values = {});
  static ImplPmuCpuFreqDetail from_c_pmu_cpu_freq_detail(native::PmuCpuFreqDetail* record);
  native::PmuCpuFreqDetail* c_pmu_cpu_freq_detail() const;

  std::int32_t cpuId() const;
  void cpuId(std::int64_t value);
  std::uint64_t minFreq() const;
  void minFreq(std::uint64_t value);
  std::uint64_t maxFreq() const;
  void maxFreq(std::uint64_t value);
  std::uint64_t avgFreq() const;
  void avgFreq(std::uint64_t value);

  struct State;

 private:
  explicit ImplPmuCpuFreqDetail(std::shared_ptr<State> state);
  std::shared_ptr<State> state_;
};

struct UTraceDataValues {
  std::uint64_t addr = 0;
  std::string comm;
  std::int64_t tid = 0;
  std::int64_t cpu = 0;
  std::int64_t timestamp = 0;
  std::uint64_t gPtr = 0;
  std::string module;
  std::string func;
  bool isRet = false;
};

// One user-function trace event.
class UTraceData {
 public:
  explicit UTraceData(const UTraceDataValues& values = {});
  static UTraceData from_c_u_trace_data(native::UTraceData* record);
  native::UTraceData* c_u_trace_data() const;

  std::uint64_t addr() const;
  std::string comm() const;
  std::int32_t tid() const;
  std::int32_t cpu() const;
  std::int64_t timestamp() const;
  std::uint64_t gPtr() const;
  std::string module() const;
  std::string func() const;
  bool isRet() const;

  struct State;

 private:
  explicit UTraceData(std::shared_ptr<State> state);
  std::shared_ptr<State> state_;
};

}  // namespace travek::evtrix_wrapper
