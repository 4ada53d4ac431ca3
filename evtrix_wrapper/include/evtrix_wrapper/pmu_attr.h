// The records through which a caller tells the counter library libevtrix what to collect,
// and a wrapper class for each that fills its record from plain values.
//
// native:: holds the records exactly as the library lays them out (LP64: pointers and
// unsigned long 64 bits, int and unsigned 32; a run of 1-bit fields shares one unsigned
// 32-bit unit, the first field in the lowest bit, and the next member that is not a
// bit-field starts at its own alignment). Fields typed by one of the library's
// enumerations are plain integers of that width; their values are the library's.
//
// A wrapper owns its record together with the arrays and UTF-8 copies that its pointer
// fields point at; they live as long as the record points at them, and setting a list
// again replaces its array. A wrapper made by a from_c_* factory refers to the given
// record instead and owns only what is written through it. Wrappers are handles: copies
// share one record.
//
// Storage rules, for constructors and write accessors alike: a list becomes a new array
// with its count, an empty list a null array and count 0 (counts are set with their
// list only); texts are stored as UTF-8 copies; numbers at the field's width (wrapping
// modulo 2^width); flags as 1 or 0. A list longer than a 32-bit count can describe is
// refused with std::length_error. Text reads throw DecodeError on a text that is not
// UTF-8.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace travek::evtrix_wrapper {

namespace native {
extern "C" {

union SampleRateUnion {
  unsigned int period;
  unsigned int freq;
};

struct EvtAttr {
  int groupId;
  unsigned int period;
  unsigned int excludeUser : 1;
  unsigned int excludeKernel : 1;
};

struct PmuAttr {
  char** evtList;
  unsigned int numEvt;
  int* pidList;
  unsigned int numPid;
  int* cpuList;
  unsigned int numCpu;
  EvtAttr* evtAttr;
  unsigned int numEvtAttr;
  SampleRateUnion sampleRate;  // period, or freq when useFreq is set
  unsigned int useFreq : 1;
  unsigned int excludeUser : 1;
  unsigned int excludeKernel : 1;
  unsigned int excludeGuest : 1;
  unsigned int excludeHost : 1;
  unsigned int symbolMode;
  unsigned int callStack : 1;
  unsigned int blockedSample : 1;
  unsigned long dataFilter;
  unsigned int evFilter;
  unsigned long minLatency;
  unsigned int includeNewFork : 1;
  unsigned long branchSampleFilter;  // non-zero: branch stacks are collected
  char** cgroupNameList;
  unsigned int numCgroup;
  unsigned int enableUserAccess : 1;
  unsigned int enableBpf : 1;
  unsigned int enableHwMetric : 1;
  unsigned int enableOnExec : 1;
  unsigned int perThread : 1;
};

struct PmuTraceAttr {
  char** funcs;  // null: every system call
  unsigned int numFuncs;
  int* pidList;
  unsigned int numPid;
  int* cpuList;
  unsigned int numCpu;
  unsigned int callStack : 1;
  unsigned int symbolMode;
};

struct PmuDeviceAttr {
  int metric;
  char* bdf;
  char* port;
};

// The library decides from the metric how many entries the two arrays have.
struct PmuHwMetricAttr {
  unsigned long metric;
  unsigned int* basePeriodList;
  double* thresholdList;
  unsigned int pid;
};

struct SymbolSource {
  char* moduleName;
  char* symbolName;
};

struct UTraceAttr {
  SymbolSource* symSrc;
  unsigned int numSym;
  int* pidList;
  unsigned int numPid;
  unsigned int fetchG;  // 1 on, 0 off
};

}  // extern "C"

// Bit-fields have no offsetof; their units are pinned by the members around them (the
// bits inside a unit are checked by the tests).
static_assert(sizeof(unsigned long) == 8 && sizeof(void*) == 8 && sizeof(int) == 4,
              "the library's records are LP64");
static_assert(sizeof(SampleRateUnion) == 4 && alignof(SampleRateUnion) == 4);
static_assert(offsetof(EvtAttr, groupId) == 0 && offsetof(EvtAttr, period) == 4 &&
              sizeof(EvtAttr) == 12 && alignof(EvtAttr) == 4);
static_assert(offsetof(PmuAttr, evtList) == 0 && offsetof(PmuAttr, numEvt) == 8 &&
              offsetof(PmuAttr, pidList) == 16 && offsetof(PmuAttr, numPid) == 24 &&
              offsetof(PmuAttr, cpuList) == 32 && offsetof(PmuAttr, numCpu) == 40 &&
              offsetof(PmuAttr, evtAttr) == 48 && offsetof(PmuAttr, numEvtAttr) == 56 &&
              offsetof(PmuAttr, sampleRate) == 60 &&
              // useFreq .. excludeHost: the unit at 64
              offsetof(PmuAttr, symbolMode) == 68 &&
              // callStack, blockedSample: the unit at 72
              offsetof(PmuAttr, dataFilter) == 80 && offsetof(PmuAttr, evFilter) == 88 &&
              offsetof(PmuAttr, minLatency) == 96 &&
              // includeNewFork: the unit at 104
              offsetof(PmuAttr, branchSampleFilter) == 112 &&
              offsetof(PmuAttr, cgroupNameList) == 120 && offsetof(PmuAttr, numCgroup) == 128 &&
              // enableUserAccess .. perThread: the unit at 132
              sizeof(PmuAttr) == 136 && alignof(PmuAttr) == 8);
static_assert(offsetof(PmuTraceAttr, funcs) == 0 && offsetof(PmuTraceAttr, numFuncs) == 8 &&
              offsetof(PmuTraceAttr, pidList) == 16 && offsetof(PmuTraceAttr, numPid) == 24 &&
              offsetof(PmuTraceAttr, cpuList) == 32 && offsetof(PmuTraceAttr, numCpu) == 40 &&
              // callStack: the unit at 44
              offsetof(PmuTraceAttr, symbolMode) == 48 && sizeof(PmuTraceAttr) == 56);
static_assert(offsetof(PmuDeviceAttr, metric) == 0 && offsetof(PmuDeviceAttr, bdf) == 8 &&
              offsetof(PmuDeviceAttr, port) == 16 && sizeof(PmuDeviceAttr) == 24);
static_assert(offsetof(PmuHwMetricAttr, metric) == 0 &&
              offsetof(PmuHwMetricAttr, basePeriodList) == 8 &&
              offsetof(PmuHwMetricAttr, thresholdList) == 16 &&
              offsetof(PmuHwMetricAttr, pid) == 24 && sizeof(PmuHwMetricAttr) == 32);
static_assert(offsetof(SymbolSource, moduleName) == 0 && offsetof(SymbolSource, symbolName) == 8 &&
              sizeof(SymbolSource) == 16);
static_assert(offsetof(UTraceAttr, symSrc) == 0 && offsetof(UTraceAttr, numSym) == 8 &&
              offsetof(UTraceAttr, pidList) == 16 && offsetof(UTraceAttr, numPid) == 24 &&
              offsetof(UTraceAttr, fetchG) == 28 && sizeof(UTraceAttr) == 32);

}  // namespace native

struct EvtAttrValues {
  std::int64_t groupId = 0;
  std::uint64_t period = 0;
  bool excludeUser = false;
  bool excludeKernel = false;
};

// Per-event settings. period can be given but has no accessor.
class EvtAttr {
 public:
  explicit EvtAttr(const EvtAttrValues& values = {});
  static EvtAttr from_c_evt_attr(native::EvtAttr* record);
  native::EvtAttr* c_evt_attr() const;

  std::int32_t groupId() const;
  void groupId(std::int64_t value);
  bool excludeUser() const;
  void excludeUser(bool value);
  bool excludeKernel() const;
  void excludeKernel(bool value);

  struct State;

 private:
  explicit EvtAttr(std::shared_ptr<State> state);
  std::shared_ptr<State> state_;
};

struct PmuAttrValues {
  std::vector<std::string> evtList;
  std::vector<int> pidList;
  std::vector<int> cpuList;
  std::vector<EvtAttr> evtAttr;  // stored as copies of their records
  std::uint64_t sampleRate = 0;  // a frequency when useFreq is set, else a period
  bool useFreq = false;
  bool excludeUser = false;
  bool excludeKernel = false;
  bool excludeGuest = false;
  bool excludeHost = false;
  std::uint64_t symbolMode = 0;
  bool callStack = false;
  bool blockedSample = false;
  std::uint64_t dataFilter = 0;
  std::uint64_t evFilter = 0;
  std::uint64_t minLatency = 0;
  bool includeNewFork = false;
  std::uint64_t branchSampleFilter = 0;
  std::vector<std::string> cgroupNameList;
  bool enableUserAccess = false;
  bool enableBpf = false;
  bool enableHwMetric = false;
  bool enableOnExec = false;
  bool perThread = false;
};

// Counting and sampling attributes.
class PmuAttr {
 public:
  explicit PmuAttr(const PmuAttrValues& values = {});
  static PmuAttr from_c_pmu_data(native::PmuAttr* record);
  native::PmuAttr* c_pmu_attr() const;

  std::uint32_t numEvt() const;
  std::uint32_t numPid() const;
  std::uint32_t numCpu() const;
  std::uint32_t numEvtAttr() const;
  std::uint32_t numCgroup() const;

  std::vector<std::string> evtList() const;
  void evtList(const std::vector<std::string>& value);
  std::vector<int> pidList() const;
  void pidList(const std::vector<int>& value);
  std::vector<int> cpuList() const;
  void cpuList(const std::vector<int>& value);
  // Copies of the records of the array; writing stores copies of the wrappers' records,
  // so later edits of the wrappers leave the array as it is.
  std::vector<native::EvtAttr> evtAttr() const;
  void evtAttr(const std::vector<EvtAttr>& value);
  std::vector<std::string> cgroupNameList() const;
  void cgroupNameList(const std::vector<std::string>& value);

  // The period while useFreq is off, else the frequency (one storage).
  std::uint32_t sampleRate() const;
  void sampleRate(std::uint64_t value);

  bool useFreq() const;
  void useFreq(bool value);
  bool excludeUser() const;
  void excludeUser(bool value);
  bool excludeKernel() const;
  void excludeKernel(bool value);
  bool excludeGuest() const;
  void excludeGuest(bool value);
  bool excludeHost() const;
  void excludeHost(bool value);
  bool callStack() const;
  void callStack(bool value);
  bool blockedSample() const;
  void blockedSample(bool value);
  bool includeNewFork() const;
  void includeNewFork(bool value);
  bool enableUserAccess() const;
  void enableUserAccess(bool value);
  bool enableBpf() const;
  void enableBpf(bool value);
  bool enableHwMetric() const;
  void enableHwMetric(bool value);
  bool enableOnExec() const;
  void enableOnExec(bool value);
  bool perThread() const;
  void perThread(bool value);

  std::uint32_t symbolMode() const;
  void symbolMode(std::uint64_t value);
  std::uint32_t evFilter() const;
  void evFilter(std::uint64_t value);
  std::uint64_t dataFilter() const;
  void dataFilter(std::uint64_t value);
  std::uint64_t minLatency() const;
  void minLatency(std::uint64_t value);
  std::uint64_t branchSampleFilter() const;
  void branchSampleFilter(std::uint64_t value);

  struct State;

 private:
  explicit PmuAttr(std::shared_ptr<State> state);
  std::shared_ptr<State> state_;
};

struct PmuTraceAttrValues {
  std::vector<std::string> funcs;  // empty: every system call
  std::vector<int> pidList;
  std::vector<int> cpuList;
  bool callStack = false;
  std::uint64_t symbolMode = 0;
};

// System-call tracing attributes.
class PmuTraceAttr {
 public:
  explicit PmuTraceAttr(const PmuTraceAttrValues& values = {});
  native::PmuTraceAttr* c_pmu_trace_attr() const;

  std::uint32_t numFuncs() const;
  std::uint32_t numPid() const;
  std::uint32_t numCpu() const;
  std::vector<std::string> funcs() const;
  void funcs(const std::vector<std::string>& value);
  std::vector<int> pidList() const;
  void pidList(const std::vector<int>& value);
  std::vector<int> cpuList() const;
  void cpuList(const std::vector<int>& value);
  bool callStack() const;
  void callStack(bool value);
  std::uint32_t symbolMode() const;
  void symbolMode(std::uint64_t value);

  struct State;

 private:
  std::shared_ptr<State> state_;
};

struct PmuDeviceAttrValues {
  std::int64_t metric = 0;
  std::string bdf;   // empty: none (a null pointer)
  std::string port;  // empty: none
};

// One device metric to open.
class PmuDeviceAttr {
 public:
  explicit PmuDeviceAttr(const PmuDeviceAttrValues& values = {});
  static PmuDeviceAttr from_c_pmu_device_attr(native::PmuDeviceAttr* record);
  native::PmuDeviceAttr* c_pmu_device_attr() const;

  std::int32_t metric() const;
  void metric(std::int64_t value);
  // No text for a null pointer; writing an empty text or nothing stores a null pointer.
  std::optional<std::string> bdf() const;
  void bdf(std::optional<std::string_view> value);
  std::optional<std::string> port() const;
  void port(std::optional<std::string_view> value);

  struct State;

 private:
  explicit PmuDeviceAttr(std::shared_ptr<State> state);
  std::shared_ptr<State> state_;
};

struct PmuHwMetricAttrValues {
  std::uint64_t metric = 0;
  std::vector<std::uint32_t> basePeriodList;
  std::vector<double> thresholdList;
  std::uint64_t pid = 0;
};

// Hardware metric collection; read back only through its record.
class PmuHwMetricAttr {
 public:
  explicit PmuHwMetricAttr(const PmuHwMetricAttrValues& values = {});
  native::PmuHwMetricAttr* c_hw_metric_attr() const;

  struct State;

 private:
  std::shared_ptr<State> state_;
};

struct UTraceAttrValues {
  std::vector<std::pair<std::string, std::string>> symSrc;  // (module, function)
  std::vector<int> pidList;
  // Accepted and ignored: the record has no field for CPUs.
  std::vector<int> cpuList;
  bool fetchG = false;
};

// User-function tracing attributes.
class UTraceAttr {
 public:
  explicit UTraceAttr(const UTraceAttrValues& values = {});
  native::UTraceAttr* c_u_trace_attr() const;

  std::uint32_t numSym() const;
  std::uint32_t numPid() const;
  std::vector<std::pair<std::string, std::string>> symSrc() const;
  void symSrc(const std::vector<std::pair<std::string, std::string>>& value);
  std::vector<int> pidList() const;
  void pidList(const std::vector<int>& value);
  // Written as 1 or 0 into the whole 32-bit field; any non-zero value reads true.
  bool fetchG() const;
  void fetchG(bool value);

  struct State;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace travek::evtrix_wrapper
