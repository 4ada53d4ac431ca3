// The counter library's records and their wrappers, without the library.
#include <cstdint>
#include <cstring>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "evtrix/pmu.h"
#include "evtrix_wrapper/pmu.h"
#include "layout.h"
#include "testing/testing.h"

namespace {

namespace ew = travek::evtrix_wrapper;

// Every field (bit-fields aside: they have no offset, see BitFieldsTest) sits where the
// library's C declaration puts it.
SAME_FIELD(EvtAttr, groupId);
SAME_FIELD(EvtAttr, period);
// Alignment is compared along with size. PmuAttr keeps these records in an array, so a different
// stride would misplace every element after the first.
SAME_SIZE(EvtAttr);
// Only size and alignment are compared here. Which member receives the value is checked at run
// time by SampleRateGoesToTheMemberThatUseFreqChooses.
SAME_SIZE(SampleRateUnion);
SAME_FIELD(PmuAttr, evtList);
SAME_FIELD(PmuAttr, numEvt);
SAME_FIELD(PmuAttr, pidList);
SAME_FIELD(PmuAttr, numPid);
SAME_FIELD(PmuAttr, cpuList);
SAME_FIELD(PmuAttr, numCpu);
SAME_FIELD(PmuAttr, evtAttr);
SAME_FIELD(PmuAttr, numEvtAttr);
SAME_FIELD(PmuAttr, sampleRate);
SAME_FIELD(PmuAttr, symbolMode);
SAME_FIELD(PmuAttr, dataFilter);
SAME_FIELD(PmuAttr, evFilter);
SAME_FIELD(PmuAttr, minLatency);
SAME_FIELD(PmuAttr, branchSampleFilter);
SAME_FIELD(PmuAttr, cgroupNameList);
SAME_FIELD(PmuAttr, numCgroup);
SAME_SIZE(PmuAttr);
SAME_FIELD(PmuTraceAttr, funcs);
SAME_FIELD(PmuTraceAttr, numFuncs);
SAME_FIELD(PmuTraceAttr, pidList);
SAME_FIELD(PmuTraceAttr, numPid);
SAME_FIELD(PmuTraceAttr, cpuList);
SAME_FIELD(PmuTraceAttr, numCpu);
SAME_FIELD(PmuTraceAttr, symbolMode);
SAME_SIZE(PmuTraceAttr);
SAME_FIELD(PmuDeviceAttr, metric);
SAME_FIELD(PmuDeviceAttr, bdf);
SAME_FIELD(PmuDeviceAttr, port);
SAME_SIZE(PmuDeviceAttr);
SAME_FIELD(PmuHwMetricAttr, metric);
SAME_FIELD(PmuHwMetricAttr, basePeriodList);
SAME_FIELD(PmuHwMetricAttr, thresholdList);
SAME_FIELD(PmuHwMetricAttr, pid);
SAME_SIZE(PmuHwMetricAttr);
SAME_FIELD(SymbolSource, moduleName);
SAME_FIELD(SymbolSource, symbolName);
SAME_SIZE(SymbolSource);
SAME_FIELD(UTraceAttr, symSrc);
SAME_FIELD(UTraceAttr, numSym);
SAME_FIELD(UTraceAttr, pidList);
SAME_FIELD(UTraceAttr, numPid);
SAME_FIELD(UTraceAttr, fetchG);
SAME_SIZE(UTraceAttr);
SAME_FIELD(CpuTopology, coreId);
SAME_FIELD(CpuTopology, numaId);
SAME_FIELD(CpuTopology, socketId);
SAME_SIZE(CpuTopology);
SAME_FIELD(BranchSampleRecord, fromAddr);
SAME_FIELD(BranchSampleRecord, toAddr);
SAME_FIELD(BranchSampleRecord, cycles);
SAME_FIELD(BranchSampleRecord, misPred);
SAME_FIELD(BranchSampleRecord, predicted);
SAME_SIZE(BranchSampleRecord);
// The nested designator reaches through the union into one arm. Both arms start at the same
// address, so each arm's fields are listed separately; a matching first arm says nothing about the
// second.
SAME_FIELD(PmuDataExtUnion, speDataExt.pa);
SAME_FIELD(PmuDataExtUnion, speDataExt.va);
SAME_FIELD(PmuDataExtUnion, speDataExt.event);
SAME_FIELD(PmuDataExtUnion, speDataExt.lat);
SAME_FIELD(PmuDataExtUnion, speDataExt.source);
SAME_FIELD(PmuDataExtUnion, branchRecords.nr);
SAME_FIELD(PmuDataExtUnion, branchRecords.branchRecords);
SAME_SIZE(PmuDataExtUnion);
SAME_FIELD(PmuDataExt, ext);
SAME_SIZE(PmuDataExt);
SAME_FIELD(SampleRawData, data);
SAME_SIZE(SampleRawData);
SAME_FIELD(SampleRawField, fieldName);
SAME_FIELD(SampleRawField, fieldStr);
SAME_FIELD(SampleRawField, offset);
SAME_FIELD(SampleRawField, size);
SAME_FIELD(SampleRawField, isSigned);
SAME_SIZE(SampleRawField);
SAME_FIELD(PmuData, stack);
SAME_FIELD(PmuData, evt);
SAME_FIELD(PmuData, ts);
SAME_FIELD(PmuData, pid);
SAME_FIELD(PmuData, tid);
SAME_FIELD(PmuData, cpu);
SAME_FIELD(PmuData, groupId);
SAME_FIELD(PmuData, cpuTopo);
SAME_FIELD(PmuData, comm);
SAME_FIELD(PmuData, period);
SAME_FIELD(PmuData, count);
SAME_FIELD(PmuData, countPercent);
SAME_FIELD(PmuData, ext);
SAME_FIELD(PmuData, rawData);
SAME_FIELD(PmuData, cgroupName);
SAME_SIZE(PmuData);
SAME_FIELD(PmuTraceData, funcs);
SAME_FIELD(PmuTraceData, startTs);
SAME_FIELD(PmuTraceData, elapsedTime);
SAME_FIELD(PmuTraceData, pid);
SAME_FIELD(PmuTraceData, tid);
SAME_FIELD(PmuTraceData, cpu);
SAME_FIELD(PmuTraceData, comm);
SAME_FIELD(PmuTraceData, stack);
SAME_SIZE(PmuTraceData);
SAME_FIELD(DdrDataStructure, channelId);
SAME_FIELD(DdrDataStructure, ddrNumaId);
SAME_FIELD(DdrDataStructure, socketId);
SAME_SIZE(DdrDataStructure);
SAME_FIELD(PmuDeviceData, metric);
SAME_FIELD(PmuDeviceData, count);
SAME_FIELD(PmuDeviceData, mode);
SAME_FIELD(PmuDeviceData, coreId);
SAME_FIELD(PmuDeviceData, numaId);
SAME_FIELD(PmuDeviceData, clusterId);
SAME_FIELD(PmuDeviceData, bdf);
SAME_FIELD(PmuDeviceData, port);
SAME_FIELD(PmuDeviceData, ddrDataStructure);
SAME_SIZE(PmuDeviceData);
SAME_FIELD(PmuCpuFreqDetail, cpuId);
SAME_FIELD(PmuCpuFreqDetail, minFreq);
SAME_FIELD(PmuCpuFreqDetail, maxFreq);
SAME_FIELD(PmuCpuFreqDetail, avgFreq);
SAME_SIZE(PmuCpuFreqDetail);
SAME_FIELD(UTraceData, addr);
SAME_FIELD(UTraceData, comm);
SAME_FIELD(UTraceData, tid);
SAME_FIELD(UTraceData, cpu);
SAME_FIELD(UTraceData, timestamp);
SAME_FIELD(UTraceData, gPtr);
SAME_FIELD(UTraceData, module);
SAME_FIELD(UTraceData, func);
SAME_FIELD(UTraceData, isRet);
SAME_SIZE(UTraceData);

// Copies the whole object representation, padding included, so that a comparison also notices a
// stray write between two fields. Record is deduced from the pointer, which makes the same helper
// work for the wrapper's records and the C ones. The pointer must not be null, since
// sizeof(Record) bytes are read from it.
template <typename Record>
std::vector<unsigned char> Bytes(const Record* record) {
  const auto* bytes = reinterpret_cast<const unsigned char*>(record);
  return {bytes, bytes + sizeof(Record)};
}

// ---- Attribute records ----------------------------------------------------------------

struct FlagResult {
  // A copy, because the wrapper that owns the record is gone once the case's function has
  // returned.
  std::vector<unsigned char> bytes;  // the wrapper's record
  unsigned cField;                   // the same bytes read through the C declaration
  bool read;                         // the wrapper's accessor
};

// One row of the flag table. The expected position is kept as plain numbers since offsetof cannot
// be applied to a bit-field.
struct FlagCase {
  const char* name;
  std::size_t unit;  // offset of the flag's 32-bit unit
  unsigned bit;
  // std::function gives the rows a common type, as each lambda has a type of its own.
  std::function<FlagResult(bool)> set;  // on a fresh wrapper
};

// The token `field` names the wrapper's setter, its getter and the C bit-field alike, so a row
// compiles only if all three share that name. The bytes are copied into a C record with memcpy
// instead of being read through a cast pointer, which keeps the read clear of the aliasing rules.
#define FLAG_CASE(Wrapper, accessor, field, unit, bit)                                  \
  FlagCase {                                                                            \
    #Wrapper "." #field, unit, bit, [](bool on) {                                       \
      ew::Wrapper wrapper;                                                              \
      wrapper.field(on);                                                                \
      ::Wrapper c;                                                                      \
      std::memcpy(&c, wrapper.accessor(), sizeof c);                                    \
      return FlagResult{Bytes(wrapper.accessor()), c.field, wrapper.field()};           \
    }                                                                                   \
  }

// Checks each flag from three sides: the raw bytes the setter leaves, the value the C declaration
// reads from those bytes, and the value the wrapper's getter returns. A wrong bit that the setter
// and getter agreed on would still fail the first two.
TEST(BitFieldsTest, EachFlagIsOneBitOfItsUnitInDeclarationOrder) {
  // The PmuAttr flags are spread over four units, at offsets 64, 72, 104 and 132, because ordinary
  // fields lie between them. Bit numbers start again at 0 in each unit.
  const std::vector<FlagCase> cases = {
      FLAG_CASE(EvtAttr, c_evt_attr, excludeUser, 8, 0),
      FLAG_CASE(EvtAttr, c_evt_attr, excludeKernel, 8, 1),
      FLAG_CASE(PmuAttr, c_pmu_attr, useFreq, 64, 0),
      FLAG_CASE(PmuAttr, c_pmu_attr, excludeUser, 64, 1),
      FLAG_CASE(PmuAttr, c_pmu_attr, excludeKernel, 64, 2),
      FLAG_CASE(PmuAttr, c_pmu_attr, excludeGuest, 64, 3),
      FLAG_CASE(PmuAttr, c_pmu_attr, excludeHost, 64, 4),
      FLAG_CASE(PmuAttr, c_pmu_attr, callStack, 72, 0),
      FLAG_CASE(PmuAttr, c_pmu_attr, blockedSample, 72, 1),
      FLAG_CASE(PmuAttr, c_pmu_attr, includeNewFork, 104, 0),
      FLAG_CASE(PmuAttr, c_pmu_attr, enableUserAccess, 132, 0),
      FLAG_CASE(PmuAttr, c_pmu_attr, enableBpf, 132, 1),
      FLAG_CASE(PmuAttr, c_pmu_attr, enableHwMetric, 132, 2),
      FLAG_CASE(PmuAttr, c_pmu_attr, enableOnExec, 132, 3),
      FLAG_CASE(PmuAttr, c_pmu_attr, perThread, 132, 4),
      FLAG_CASE(PmuTraceAttr, c_pmu_trace_attr, callStack, 44, 0),
      FLAG_CASE(UTraceAttr, c_u_trace_attr, fetchG, 28, 0),  // a whole field, written 1/0
  };
  for (const FlagCase& flag : cases) {
    // Every call of set builds its own wrapper, so the pass with false does not depend on what the
    // pass with true stored.
    for (const bool on : {true, false}) {
      const FlagResult result = flag.set(on);
      // Nothing but the flag's bit differs from a fresh record, which is all zero.
      std::vector<unsigned char> expected(result.bytes.size(), 0);
      // For PmuAttr.excludeKernel (unit 64, bit 2) this is 1U << 2 = 4 when on, and 0 when off.
      const std::uint32_t unit = on ? 1U << flag.bit : 0U;
      // memcpy stores the unit in the machine's own byte order. On a little-endian machine the 4
      // of the example above lands in byte 64, and bytes 65 to 67 stay zero.
      std::memcpy(expected.data() + flag.unit, &unit, sizeof unit);
      // The whole record is compared, not just the unit, so a setter that also touched a
      // neighbouring flag or field would be noticed.
      EXPECT_EQ(result.bytes, expected) << flag.name << " " << on;
      EXPECT_EQ(result.cField, on ? 1U : 0U) << flag.name;
      EXPECT_EQ(result.read, on) << flag.name;
    }
  }
}

// Compares against a vector sized by the C record, so a wrapper record of another size fails as
// well as a nonzero byte. Each temporary wrapper lives until the end of its full expression, which
// is long enough for Bytes to copy the record.
TEST(AttrStorageTest, DefaultRecordsAreAllZero) {
  // Null lists, zero counts, period 0, every flag clear.
  EXPECT_EQ(Bytes(ew::PmuAttr().c_pmu_attr()), std::vector<unsigned char>(sizeof(::PmuAttr), 0));
  EXPECT_EQ(Bytes(ew::EvtAttr().c_evt_attr()), std::vector<unsigned char>(sizeof(::EvtAttr), 0));
  EXPECT_EQ(Bytes(ew::PmuTraceAttr().c_pmu_trace_attr()), std::vector<unsigned char>(sizeof(::PmuTraceAttr), 0));
  EXPECT_EQ(Bytes(ew::PmuDeviceAttr().c_pmu_device_attr()), std::vector<unsigned char>(sizeof(::PmuDeviceAttr), 0));
  EXPECT_EQ(Bytes(ew::PmuHwMetricAttr().c_hw_metric_attr()), std::vector<unsigned char>(sizeof(::PmuHwMetricAttr), 0));
  EXPECT_EQ(Bytes(ew::UTraceAttr().c_u_trace_attr()), std::vector<unsigned char>(sizeof(::UTraceAttr), 0));
}

// Follows lists from construction through replacement to emptying, looking at both the C record
// and the wrapper's getters. A count and its pointer have to change together: a null pointer with
// a leftover count would send a reader of the record out of bounds.
TEST(AttrStorageTest, ListsAreArraysWithCountsAndEmptyListsAreNull) {
  // The literal is split after \xbc because a hex escape takes as many hex digits as follow it,
  // and the c of "ctions" is one. Written in one piece, the escape would become \xbcc. The two
  // bytes are one non-ASCII character in UTF-8.
  ew::PmuAttr attr({.evtList = {"cycles", "instr\xc3\xbc" "ctions"},
                    .pidList = {7, -1},
                    .cpuList = {},
                    .cgroupNameList = {"/a"}});
  // The cast relies on the layout checks at the top of the file. The pointer is kept and read
  // again after later setter calls, so the setters must change this record in place.
  const ::PmuAttr* record = reinterpret_cast<const ::PmuAttr*>(attr.c_pmu_attr());
  ASSERT_EQ(record->numEvt, 2U);
  EXPECT_STREQ(record->evtList[1], "instr\xc3\xbc" "ctions");
  EXPECT_EQ(attr.evtList(), (std::vector<std::string>{"cycles", "instr\xc3\xbc" "ctions"}));
  ASSERT_EQ(record->numPid, 2U);
  // -1 is an ordinary list element here and does not end the list; only numPid gives the length.
  EXPECT_EQ(record->pidList[1], -1);
  EXPECT_EQ(attr.pidList(), (std::vector<int>{7, -1}));
  EXPECT_EQ(record->cpuList, nullptr);
  EXPECT_EQ(record->numCpu, 0U);
  EXPECT_EQ(attr.cgroupNameList(), std::vector<std::string>{"/a"});
  EXPECT_EQ(attr.numCgroup(), 1U);

  // Setting again replaces the array; an empty list stores null and 0.
  attr.pidList({1, 2, 3});
  EXPECT_EQ(attr.numPid(), 3U);
  EXPECT_EQ(attr.pidList(), (std::vector<int>{1, 2, 3}));
  attr.evtList({});
  // Read through the pointer taken before the setter ran, which shows that the emptied list
  // reached the same record.
  EXPECT_EQ(record->evtList, nullptr);
  EXPECT_EQ(attr.numEvt(), 0U);
  EXPECT_TRUE(attr.evtList().empty());

  ew::PmuTraceAttr trace({.funcs = {}, .pidList = {5}, .cpuList = {0, 1}, .symbolMode = 2});
  EXPECT_EQ(trace.c_pmu_trace_attr()->funcs, nullptr);  // every system call
  EXPECT_EQ(trace.numFuncs(), 0U);
  EXPECT_EQ(trace.numPid(), 1U);
  EXPECT_EQ(trace.cpuList(), (std::vector<int>{0, 1}));
  // Goes from the null list to a filled one, the opposite direction of the evtList change above.
  trace.funcs({"read", "write"});
  EXPECT_EQ(trace.funcs(), (std::vector<std::string>{"read", "write"}));
  EXPECT_EQ(trace.numFuncs(), 2U);

  // Each list is stored on its own terms: the empty threshold list becomes null while the filled
  // period list beside it keeps its two values.
  const ew::PmuHwMetricAttr hw({.metric = 3, .basePeriodList = {100, 200}, .thresholdList = {}, .pid = 9});
  const ew::native::PmuHwMetricAttr& hwRecord = *hw.c_hw_metric_attr();
  ASSERT_NE(hwRecord.basePeriodList, nullptr);
  EXPECT_EQ(hwRecord.basePeriodList[1], 200U);
  EXPECT_EQ(hwRecord.thresholdList, nullptr);
  EXPECT_EQ(hwRecord.metric, 3U);
  EXPECT_EQ(hwRecord.pid, 9U);
}

// The rate is one number to the caller but one of two union members in the record, and useFreq
// decides which. The getter gives the number back in both cases.
TEST(AttrStorageTest, SampleRateGoesToTheMemberThatUseFreqChooses) {
  const ew::PmuAttr byFrequency({.sampleRate = 4000, .useFreq = true});
  EXPECT_EQ(reinterpret_cast<const ::PmuAttr*>(byFrequency.c_pmu_attr())->sampleRate.freq, 4000U);
  EXPECT_EQ(byFrequency.sampleRate(), 4000U);
  EXPECT_TRUE(byFrequency.useFreq());

  // useFreq is left false, so the rate goes to period. The field keeps the low 32 bits: 2^32 + 10
  // becomes 10.
  ew::PmuAttr byPeriod({.sampleRate = (1ULL << 32) + 10});
  EXPECT_EQ(reinterpret_cast<const ::PmuAttr*>(byPeriod.c_pmu_attr())->sampleRate.period, 10U);
  byPeriod.sampleRate(250);
  EXPECT_EQ(byPeriod.sampleRate(), 250U);
}

// The record needs its EvtAttr entries side by side in one array, so the wrappers' records are
// copied into it. Later changes to a wrapper must not show through in the array, which the second
// half checks.
TEST(AttrStorageTest, EvtAttrArrayHoldsCopiesThatLaterEditsLeaveAlone) {
  ew::EvtAttr first({.groupId = 1, .period = 100, .excludeKernel = true});
  ew::EvtAttr second({.groupId = -2, .period = 200, .excludeUser = true});
  ew::PmuAttr attr({.evtAttr = {first}});
  EXPECT_EQ(attr.numEvtAttr(), 1U);
  // Replaces the one-element array given to the constructor, so the count goes from 1 to 2 and
  // does not add up to 3.
  attr.evtAttr({first, second});
  ASSERT_EQ(attr.numEvtAttr(), 2U);
  EXPECT_EQ(Bytes(&attr.c_pmu_attr()->evtAttr[0]), Bytes(first.c_evt_attr()));
  EXPECT_EQ(Bytes(&attr.c_pmu_attr()->evtAttr[1]), Bytes(second.c_evt_attr()));
  // Equal bytes at a different address: the array is a copy and does not point at the first
  // wrapper's own record.
  EXPECT_NE(attr.c_pmu_attr()->evtAttr, first.c_evt_attr());

  // Both edits touch values that were stored above. The array must still show groupId 1 and
  // excludeUser 1 afterwards, not 9 and 0.
  first.groupId(9);
  second.excludeUser(false);
  const std::vector<ew::native::EvtAttr> stored = attr.evtAttr();
  ASSERT_EQ(stored.size(), 2U);
  EXPECT_EQ(stored[0].groupId, 1);
  EXPECT_EQ(stored[0].period, 100U);
  EXPECT_EQ(stored[0].excludeKernel, 1U);
  EXPECT_EQ(stored[1].groupId, -2);
  EXPECT_EQ(stored[1].excludeUser, 1U);
}

// Optional texts have one form for "not given": an empty string and nullopt both end up as a null
// pointer in the record, and a null pointer reads back as nullopt. This holds for the constructor
// and for the setters.
TEST(AttrStorageTest, TextsAreCopiesAndAnEmptyBdfIsNone) {
  std::string bdf = "0000:3b:00.0";
  ew::PmuDeviceAttr device({.metric = 4, .bdf = bdf, .port = ""});
  // Overwrites the caller's string at the same length. A wrapper that had kept only a pointer to
  // it would now read X characters.
  bdf.assign(bdf.size(), 'X');
  EXPECT_EQ(device.bdf(), "0000:3b:00.0");
  EXPECT_EQ(device.port(), std::nullopt);
  EXPECT_EQ(device.c_pmu_device_attr()->port, nullptr);
  device.bdf("");
  EXPECT_EQ(device.c_pmu_device_attr()->bdf, nullptr);
  EXPECT_EQ(device.bdf(), std::nullopt);
  device.port(std::nullopt);
  EXPECT_EQ(device.port(), std::nullopt);
  device.port("p0");
  EXPECT_EQ(device.port(), "p0");
  EXPECT_EQ(ew::PmuDeviceAttr({.bdf = ""}).bdf(), std::nullopt);

  // Each pair is the module name followed by the symbol name, so "malloc" is found in symbolName
  // of the first element.
  ew::UTraceAttr trace({.symSrc = {{"/usr/lib/libc.so.6", "malloc"}, {"app", "main"}},
                        .pidList = {42},
                        .cpuList = {0, 1},  // no field for it: no effect
                        .fetchG = true});
  EXPECT_EQ(trace.c_u_trace_attr()->fetchG, 1U);
  EXPECT_TRUE(trace.fetchG());
  ASSERT_EQ(trace.numSym(), 2U);
  EXPECT_STREQ(trace.c_u_trace_attr()->symSrc[0].symbolName, "malloc");
  EXPECT_EQ(trace.symSrc()[1], (std::pair<std::string, std::string>{"app", "main"}));
  EXPECT_EQ(trace.pidList(), std::vector<int>{42});
  trace.symSrc({});
  EXPECT_EQ(trace.c_u_trace_attr()->symSrc, nullptr);
  EXPECT_EQ(trace.numSym(), 0U);
  trace.fetchG(false);
  EXPECT_EQ(trace.c_u_trace_attr()->fetchG, 0U);
}

// Arguments are wider than many of the fields they go to. Storing keeps the low bits instead of
// failing or clamping, so an oversized number reads back as its remainder.
TEST(AttrStorageTest, NumbersWrapToTheFieldWidth) {
  // symbolMode and evFilter keep 32 bits, so 2^32 + 3 reads as 3 and 2^33 + 1 reads as 1.
  // dataFilter keeps 64 bits, and all of them survive.
  ew::PmuAttr attr({.symbolMode = (1ULL << 32) + 3, .dataFilter = ~0ULL, .evFilter = (1ULL << 33) + 1});
  EXPECT_EQ(attr.symbolMode(), 3U);
  EXPECT_EQ(attr.dataFilter(), ~0ULL);
  EXPECT_EQ(attr.evFilter(), 1U);
  attr.minLatency(77);
  attr.branchSampleFilter(1ULL << 40);
  EXPECT_EQ(attr.c_pmu_attr()->minLatency, 77U);
  EXPECT_EQ(attr.branchSampleFilter(), 1ULL << 40);

  EXPECT_EQ(ew::EvtAttr({.groupId = (1LL << 32) + 7}).groupId(), 7);
  EXPECT_EQ(ew::EvtAttr({.groupId = -1}).groupId(), -1);
  EXPECT_EQ(ew::EvtAttr({.period = (1ULL << 32) + 5}).c_evt_attr()->period, 5U);
  // 2^32 - 1 has its low 32 bits all set, which a signed 32-bit field reads as -1.
  EXPECT_EQ(ew::PmuDeviceAttr({.metric = (1LL << 32) - 1}).metric(), -1);
  EXPECT_EQ(ew::PmuHwMetricAttr({.pid = (1ULL << 32) + 8}).c_hw_metric_attr()->pid, 8U);
  // This field is one byte wide, so 0x1ff loses its top bit and reads as 0xff.
  EXPECT_EQ(ew::ImplBranchRecords({.misPred = 0x1ff, .predicted = 0x100}).misPred(), 0xff);
  EXPECT_EQ(ew::CpuTopology({.coreId = (1LL << 32) + 2}).coreId(), 2);
}

// A wrapper made by a factory works on the caller's record and not on a copy. The caller's record
// must therefore outlive the wrapper, and setters are visible in it at once.
TEST(AttrStorageTest, FactoriesReferToTheGivenRecord) {
  ew::native::EvtAttr evt{};
  // The wrapper is a temporary that is gone after this statement, yet the value stays, because it
  // was written into evt itself.
  ew::EvtAttr::from_c_evt_attr(&evt).groupId(3);
  EXPECT_EQ(evt.groupId, 3);

  // The record holds pointers to non-const char, so the name is a local array and not a string
  // literal. The array and the pointer list have to stay alive while the wrapper reads them.
  char name[] = "cycles";
  char* names[] = {name};
  ew::native::PmuAttr record{};
  record.evtList = names;
  record.numEvt = 1;
  ew::PmuAttr attr = ew::PmuAttr::from_c_pmu_data(&record);
  EXPECT_EQ(attr.c_pmu_attr(), &record);
  EXPECT_EQ(attr.evtList(), std::vector<std::string>{"cycles"});
  // Writes a new array and its count into the borrowed record. The record holds only a pointer to
  // that array, so it is read while attr still exists.
  attr.cpuList({4});
  EXPECT_EQ(record.numCpu, 1U);
  EXPECT_EQ(record.cpuList[0], 4);

  ew::native::PmuDeviceAttr device{};
  ew::PmuDeviceAttr::from_c_pmu_device_attr(&device).metric(5);
  EXPECT_EQ(device.metric, 5);
}

// ---- Result records -------------------------------------------------------------------

TEST(DeviceDataTest, BuiltFromValuesReadsItsModeAndNoAttribution) {
  // No attribution is given. Mode 2 reads numaId, which is then 0, and bdf belongs to another
  // mode, so it gives an empty string and not a pointer taken from the wrong union member.
  const ew::ImplPmuDeviceData value({.metric = 3, .count = 2.5, .mode = 2});
  EXPECT_EQ(value.metric(), 3);
  EXPECT_EQ(value.count(), 2.5);
  EXPECT_EQ(value.mode(), 2);
  EXPECT_EQ(value.numaId(), 0U);
  EXPECT_EQ(value.bdf(), "");
}

// Covers what a wrapper shares and what it keeps. The C record is shared between a wrapper and its
// copies, while the sub-record wrappers are kept by each one, so a write through one copy changes
// the record but not what another copy remembers.
TEST(PmuDataTest, SubRecordsAreRememberedAndWritesChangeOnlyTheRecord) {
  ew::native::Symbol symbol{};
  char fn[] = "work";
  symbol.symbolName = fn;
  ew::native::Stack frame{};
  frame.symbol = &symbol;
  ew::native::CpuTopology topology{.coreId = 3, .numaId = 1, .socketId = 0};
  char raw[] = "raw bytes";
  ew::native::SampleRawData rawData{.data = raw};
  ew::native::PmuData sample{};
  sample.stack = &frame;
  sample.cpuTopo = &topology;
  sample.rawData = &rawData;

  // The C objects built above must outlive data, which refers to them. The stack and the topology
  // are read below once before the record's pointers are cleared.
  const ew::ImplPmuData data = ew::ImplPmuData::from_c_pmu_data(&sample);
  ASSERT_TRUE(data.stack());
  EXPECT_EQ(data.stack()->c_stack(), &frame);
  EXPECT_EQ(data.stack()->symbol()->symbolName(), "work");
  EXPECT_EQ(data.cpuTopo()->coreId(), 3);
  EXPECT_EQ(data.rawData()->data(), "raw bytes");
  EXPECT_EQ(data.cgroupName(), "");  // null
  EXPECT_EQ(data.evt(), "");
  // An absent sub-record is nullopt, whereas an absent text in the lines before is an empty
  // string.
  EXPECT_EQ(data.ext(), std::nullopt);

  // Remembered: the record's pointers are no longer read.
  sample.stack = nullptr;
  sample.cpuTopo = nullptr;
  EXPECT_EQ(data.stack()->c_stack(), &frame);
  EXPECT_EQ(data.cpuTopo()->c_cpu_topo(), &topology);

  // The copy refers to the same sample. The topology pointer was cleared above, so finding it set
  // again shows that the write went through to the shared record.
  ew::ImplPmuData written = data;
  written.cpuTopo(ew::CpuTopology({.coreId = 9}));
  EXPECT_NE(sample.cpuTopo, nullptr);
  EXPECT_EQ(sample.cpuTopo->coreId, 9);  // kept alive by the wrapper
  // data still answers with the topology it remembered, core 3, although the record now points to
  // core 9.
  EXPECT_EQ(data.cpuTopo()->coreId(), 3);

  ew::native::PmuData plain{};
  EXPECT_EQ(ew::ImplPmuData::from_c_pmu_data(&plain).stack(), std::nullopt);
}

// Every nested wrapper passed here is a temporary that ends with the declaration. The reads that
// follow work only if data has taken over whatever storage their records need.
TEST(PmuDataTest, BuiltFromValuesKeepsItsSubRecordsAlive) {
  const ew::ImplPmuData data({.stack = ew::Stack(ew::Symbol({.symbolName = "f"})),
                              .evt = "cycles",
                              .ts = -5,
                              .pid = (1LL << 32) + 11,
                              .cpuTopo = ew::CpuTopology({.numaId = 2}),
                              .comm = "app",
                              .period = 10,
                              .count = 20,
                              .countPercent = -1,
                              .rawData = ew::SampleRawData("abc"),
                              .cgroupName = "/cg"});
  EXPECT_EQ(data.stack()->symbol()->symbolName(), "f");
  EXPECT_EQ(data.cpuTopo()->numaId(), 2);
  // The pointer in the record and the remembered wrapper must lead to the same topology, or C code
  // and C++ code would see different values.
  EXPECT_EQ(data.c_pmu_data()->cpuTopo, data.cpuTopo()->c_cpu_topo());
  EXPECT_EQ(data.rawData()->data(), "abc");
  EXPECT_EQ(data.evt(), "cycles");
  EXPECT_EQ(data.ts(), -5);
  // 2^32 + 11 was passed in, and the 32-bit field keeps 11.
  EXPECT_EQ(data.pid(), 11);
  EXPECT_EQ(data.comm(), "app");
  EXPECT_EQ(data.count(), 20U);
  EXPECT_EQ(data.countPercent(), -1);
  EXPECT_EQ(data.cgroupName(), "/cg");
}

// The extension is a union with no tag checked here, so the caller has to know which arm was
// filled. Each part of the test fills one arm and reads only that arm.
TEST(PmuDataExtTest, ReadsProfilingDetailsOrBranchRecords) {
  ew::native::PmuDataExt spe{};
  spe.ext.speDataExt = {.pa = 0x1000, .va = 0x2000, .event = 3, .lat = 40, .source = 5};
  const ew::PmuDataExt profile = ew::PmuDataExt::from_pmu_data_ext(&spe);
  EXPECT_EQ(profile.pa(), 0x1000U);
  EXPECT_EQ(profile.va(), 0x2000U);
  EXPECT_EQ(profile.event(), 3U);
  EXPECT_EQ(profile.lat(), 40);
  EXPECT_EQ(profile.source(), 5);

  ew::native::PmuDataExt none{};
  // The count says 4 but the array pointer is null. The pointer decides, so the result is nullopt
  // and the count is never used to walk the array.
  none.ext.branchRecords.nr = 4;
  EXPECT_EQ(ew::PmuDataExt::from_pmu_data_ext(&none).branchRecords(), std::nullopt);

  // The flag left out of each initializer is zero: predicted in the first record, misPred in the
  // second.
  ew::native::BranchSampleRecord records[2] = {{.fromAddr = 1, .toAddr = 2, .cycles = 3, .misPred = 1},
                                               {.fromAddr = 4, .toAddr = 5, .cycles = 6, .predicted = 1}};
  ew::native::PmuDataExt branches{};
  branches.ext.branchRecords = {.nr = 2, .branchRecords = records};
  const std::optional<ew::BranchRecords> list = ew::PmuDataExt::from_pmu_data_ext(&branches).branchRecords();
  // Stops the test before the optional is dereferenced below.
  ASSERT_TRUE(list);
  EXPECT_EQ(list->len(), 2);
  EXPECT_EQ(list->pointer(), records);
  std::vector<std::uint64_t> seen;
  // Flattens five values per record into one vector, so two records give ten numbers and a single
  // comparison checks both order and contents.
  for (const ew::ImplBranchRecords& record : *list) {
    seen.insert(seen.end(), {record.fromAddr(), record.toAddr(), record.cycles(), record.misPred(), record.predicted()});
  }
  EXPECT_EQ(seen, (std::vector<std::uint64_t>{1, 2, 3, 1, 0, 4, 5, 6, 0, 1}));
}

TEST(ResultRecordsTest, BuiltFromValuesReadBack) {
  const ew::SampleRawField field(
      {.field_name = "prev_pid", .field_str = "field:pid_t prev_pid;", .offset = 24, .size = 4, .is_signed = true});
  EXPECT_EQ(field.field_name(), "prev_pid");
  EXPECT_EQ(field.field_str(), "field:pid_t prev_pid;");
  EXPECT_EQ(field.offset(), 24U);
  EXPECT_EQ(field.size(), 4U);
  EXPECT_TRUE(field.is_signed());

  // The stack of a trace record is a plain pointer that is handed back unchanged, unlike the
  // remembered wrapper of ImplPmuData. node has to outlive trace.
  ew::native::Stack node{};
  ew::ImplPmuTraceData trace({.funcs = "read", .startTs = 7, .elapsedTime = 0.5, .pid = 1, .tid = 2, .cpu = 3,
                              .comm = "cat", .stack = &node});
  EXPECT_EQ(trace.funcs(), "read");
  EXPECT_EQ(trace.startTs(), 7);
  EXPECT_EQ(trace.elapsedTime(), 0.5);
  EXPECT_EQ(trace.tid(), 2);
  EXPECT_EQ(trace.comm(), "cat");
  EXPECT_EQ(trace.stack(), &node);
  trace.stack(nullptr);
  trace.funcs("write");
  EXPECT_EQ(trace.c_pmu_trace_data()->stack, nullptr);
  EXPECT_EQ(trace.funcs(), "write");

  ew::ImplPmuCpuFreqDetail freq({.cpuId = 5, .minFreq = 1, .maxFreq = 3, .avgFreq = 2});
  // Changes one of three neighbouring numbers; cpuId and avgFreq, read below, must keep their
  // values.
  freq.maxFreq(4);
  EXPECT_EQ(freq.cpuId(), 5);
  EXPECT_EQ(freq.maxFreq(), 4U);
  EXPECT_EQ(freq.avgFreq(), 2U);

  const ew::UTraceData event({.addr = 0x400, .comm = "app", .tid = 9, .cpu = 1, .timestamp = 100, .gPtr = 8,
                              .module = "libc.so.6", .func = "malloc", .isRet = true});
  EXPECT_EQ(event.addr(), 0x400U);
  EXPECT_EQ(event.module(), "libc.so.6");
  EXPECT_EQ(event.func(), "malloc");
  EXPECT_EQ(event.gPtr(), 8U);
  EXPECT_TRUE(event.isRet());
  ew::native::UTraceData ret{};
  // The field is a whole number and not a single bit, so any nonzero value has to read as true,
  // not just 1.
  ret.isRet = 7;
  EXPECT_TRUE(ew::UTraceData::from_c_u_trace_data(&ret).isRet());
  EXPECT_EQ(ew::UTraceData::from_c_u_trace_data(&ret).comm(), "");

  // The byte 0xff cannot occur in UTF-8. The getter must report such text with DecodeError and not
  // pass the raw byte on.
  char bad[] = "\xff";
  ew::native::PmuData sample{};
  sample.evt = bad;
  EXPECT_THROW(ew::ImplPmuData::from_c_pmu_data(&sample).evt(), ew::DecodeError);
}

}  // namespace
