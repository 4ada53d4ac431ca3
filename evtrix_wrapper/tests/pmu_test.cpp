// The counter functions against the installed libevtrix stand-in, which this program
// finds beside itself (its directory holds links to the staged libraries). The stand-in
// counts its calls and aborts on a release of an array it did not hand out or already
// took back, so a double free fails loudly.
#include <dlfcn.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

#include "evtrix_wrapper/pmu.h"
#include "testing/testing.h"

namespace {

namespace ew = travek::evtrix_wrapper;
namespace fs = std::filesystem;

// How often the stand-in's function `name` has been called.
long Calls(const char* name) {
  using Counter = long (*)(const char*);
  // Looked up once, on the first call. RTLD_DEFAULT searches the program and globally visible
  // libraries, so the library has to be loaded before that call; a null result would be kept and
  // make every later call throw.
  static const auto counter = reinterpret_cast<Counter>(::dlsym(RTLD_DEFAULT, "EvtrixStandinCalls"));
  if (counter == nullptr) throw std::runtime_error("the loaded libevtrix.so is not the stand-in");
  return counter(name);
}

// Loads the library before each test body, which Calls depends on. Counts run on through the whole
// process, so most checks take the difference between two readings and do not expect absolute
// numbers.
class PmuTest : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* name : {"libnomica.so", "libevtrix.so"}) {
      const fs::path library = fs::path(ew::lib_path()) / name;
      // exists follows symbolic links, so a link whose target is not installed counts as absent
      // too.
      if (!fs::exists(library)) {
        // FAIL and GTEST_SKIP both return from SetUp, so Load is not reached, and googletest then
        // leaves out the test body. In CI an absent library is a failure, so the tests cannot drop
        // out unnoticed.
        if (travek::testing::InCi()) FAIL() << library << " does not lead to an installed library";
        GTEST_SKIP() << library << " does not lead to an installed library (configure platform/nomica and platform/evtrix)";
      }
    }
    ew::Load();
  }

  // A descriptor of the stand-in that reads samples of these events.
  static int Open(const std::vector<std::string>& events) {
    const int pd = ew::PmuOpen(0, ew::PmuAttr({.evtList = events}));
    // Throws because the ASSERT macros return without a value and cannot be used in a function
    // that returns an int.
    if (pd < 0) throw std::runtime_error("PmuOpen failed");
    return pd;
  }
};

// Collects the names as strings of their own, so the result can be compared after the list has
// changed or gone.
std::vector<std::string> Events(const ew::PmuData& data) {
  std::vector<std::string> events;
  for (const ew::ImplPmuData& sample : data) events.push_back(sample.evt());
  return events;
}

TEST_F(PmuTest, ReadGivesSamplesWithStacksCgroupsAndRawData) {
  const int pd = Open({"cycles", "instructions"});
  EXPECT_EQ(ew::PmuEnable(pd), 0);
  EXPECT_EQ(ew::PmuDisable(pd), 0);
  const ew::PmuData data = ew::PmuRead(pd);
  // Fatal on a wrong length, because the loop below compares against addresses computed from the
  // array's start. len is the library's signed answer and size the number of elements; they differ
  // after a failed read.
  ASSERT_EQ(data.len(), 3);
  ASSERT_EQ(data.size(), 3U);
  // Two events but three samples: the names repeat in order, so the sample at index 2 is "cycles"
  // again.
  EXPECT_EQ(Events(data), (std::vector<std::string>{"cycles", "instructions", "cycles"}));

  int index = 0;
  for (const ew::ImplPmuData& sample : data) {
    // Each element wraps its record inside the library's array and does not copy it.
    EXPECT_EQ(sample.c_pmu_data(), data.pointer() + index);
    EXPECT_EQ(sample.pid(), ::getpid());
    EXPECT_EQ(sample.cpu(), index);
    EXPECT_EQ(sample.cpuTopo()->coreId(), index);
    EXPECT_EQ(sample.comm(), "worker");
    EXPECT_EQ(sample.rawData()->data(), "raw sample " + std::to_string(index));
    // The first two samples carry a cgroup and a stack of two frames, work called from main. The
    // last has neither, which covers the null pointers.
    if (index < 2) {
      EXPECT_EQ(sample.cgroupName(), "/system.slice/worker.service");
      const std::optional<ew::Stack> stack = sample.stack();
      ASSERT_TRUE(stack);
      EXPECT_EQ(stack->symbol()->symbolName(), "work");
      EXPECT_EQ(stack->next()->symbol()->symbolName(), "main");
      EXPECT_EQ(stack->next()->next(), std::nullopt);
      // A second call gives the same frame, not a new one.
      EXPECT_EQ(sample.stack()->c_stack(), stack->c_stack());
    } else {
      EXPECT_EQ(sample.cgroupName(), "");
      EXPECT_EQ(sample.stack(), std::nullopt);
    }
    ++index;
  }
  EXPECT_EQ(ew::ResolvePmuDataSymbol(data), 0);
  ew::PmuClose(pd);
  // After the close the descriptor is no longer valid, so enabling it fails.
  EXPECT_EQ(ew::PmuEnable(pd), -1);
}

TEST_F(PmuTest, ArrayIsGivenBackExactlyOnce) {
  const int pd = Open({"cycles"});
  // Each ending takes its list by value, so the list is destroyed by the time the call statement
  // is complete and before the releases are counted.
  const std::vector<std::pair<const char*, std::function<void(ew::PmuData)>>> endings = {
      {"dropped", [](ew::PmuData) {}},
      {"freed, then dropped", [](ew::PmuData data) { data.free(); }},
      {"freed twice", [](ew::PmuData data) {
         data.free();
         data.free();
         // free clears the pointer, which is what makes the second call do nothing.
         EXPECT_EQ(data.pointer(), nullptr);
       }},
      {"moved twice, then dropped", [](ew::PmuData data) {
         ew::PmuData first = std::move(data);
         ew::PmuData second;
         second = std::move(first);
         // A moved-from list must hold null, or its destructor would release the array that second
         // now owns.
         EXPECT_EQ(data.pointer(), nullptr);
         EXPECT_EQ(second.len(), 3);
       }},
      {"replaced by another list", [pd](ew::PmuData data) {
         data = ew::PmuRead(pd);  // gives back the first array; the second goes on drop
       }},
  };
  for (const auto& [what, ending] : endings) {
    const long before = Calls("PmuDataFree");
    ew::PmuData data = ew::PmuRead(pd);
    // The ending that replaces its list reads a second array, so two releases are due there and
    // one elsewhere. The name is turned into a std::string because comparing two char pointers
    // would compare addresses.
    const long reads = std::string(what) == "replaced by another list" ? 2 : 1;
    ending(std::move(data));
    EXPECT_EQ(Calls("PmuDataFree") - before, reads) << what;
  }
  ew::PmuClose(pd);
}

TEST_F(PmuTest, FailedReadHasTheCountAndNothingToGiveBack) {
  const int pd = Open({"cycles"});
  ew::PmuClose(pd);
  const long frees = Calls("PmuDataFree");
  // A closed descriptor, a negative one, and a number this test never opened.
  for (const int descriptor : {pd, -1, 1000}) {
    const ew::PmuData data = ew::PmuRead(descriptor);
    // len keeps the library's -1 so that a failure can be told from an empty result, while size is
    // 0 and iteration has nothing to visit.
    EXPECT_EQ(data.len(), -1);
    EXPECT_EQ(data.size(), 0U);
    EXPECT_EQ(data.pointer(), nullptr);
    EXPECT_TRUE(data.begin() == data.end());
  }
  EXPECT_EQ(Calls("PmuDataFree"), frees);

  const long traceReads = Calls("PmuTraceRead");
  const long userReads = Calls("UTraceRead");
  {
    // The inner block destroys both lists before the release counts are read.
    const ew::PmuTraceData trace = ew::PmuTraceRead(pd);
    const ew::UTraceDataList user = ew::UTraceRead(pd);
    EXPECT_EQ(trace.len(), -1);
    EXPECT_TRUE(trace.empty());
    EXPECT_EQ(user.len(), -1);
    EXPECT_TRUE(user.empty());
  }
  EXPECT_EQ(Calls("PmuTraceRead") - traceReads, 1);
  EXPECT_EQ(Calls("UTraceRead") - userReads, 1);
  // Absolute zeros work here because no test in this file obtains a trace array that would have to
  // be released.
  EXPECT_EQ(Calls("PmuTraceDataFree"), 0);
  EXPECT_EQ(Calls("UTraceDataFree"), 0);
}

// The stand-in always moves the destination to a new array and takes the old one back:
// a list that kept the old pointer would give it back a second time and abort.
TEST_F(PmuTest, AppendFollowsTheMovedArrayAndTakesTheNewCount) {
  const int cycles = Open({"cycles"});
  const int instructions = Open({"instructions"});
  const long frees = Calls("PmuDataFree");
  {
    ew::PmuData to = ew::PmuRead(cycles);
    const ew::PmuData from = ew::PmuRead(instructions);
    // Kept only to compare addresses. The append takes the old array back, so this pointer must
    // not be dereferenced afterwards.
    const ew::native::PmuData* before = to.pointer();
    // Three samples are appended to three, and the result is the new total of 6, not the number
    // added.
    EXPECT_EQ(ew::PmuAppendData(from, to), 6);
    EXPECT_NE(to.pointer(), before);
    EXPECT_EQ(to.len(), 6);
    EXPECT_EQ(Events(to), (std::vector<std::string>{"cycles", "cycles", "cycles", "instructions",
                                                    "instructions", "instructions"}));
    EXPECT_EQ(Events(from), std::vector<std::string>(3, "instructions"));

    // A destination that never held an array is allowed: 0 + 3 samples, in an array the list then
    // owns.
    ew::PmuData empty;
    EXPECT_EQ(ew::PmuAppendData(from, empty), 3);
    EXPECT_EQ(empty.len(), 3);
    ASSERT_NE(empty.pointer(), nullptr);

    // A failed append leaves the destination as it was.
    const ew::PmuData failed = ew::PmuRead(-1);
    const ew::native::PmuData* kept = to.pointer();
    EXPECT_EQ(ew::PmuAppendData(failed, to), -1);
    EXPECT_EQ(to.pointer(), kept);
    EXPECT_EQ(to.len(), 6);
  }
  // failed had no array to release, and the arrays replaced by the appends do not appear in this
  // count.
  EXPECT_EQ(Calls("PmuDataFree") - frees, 3);  // to, from and the once empty list
  ew::PmuClose(cycles);
  ew::PmuClose(instructions);
}

// With no samples or no attributes the wrapper answers by itself with an empty list. Three ways
// are tried: samples from a failed read, an empty attribute list, and a default-built sample list.
TEST_F(PmuTest, DevMetricWithoutSamplesOrAttributesAsksNothing) {
  const int pd = Open({"cycles"});
  const ew::PmuData samples = ew::PmuRead(pd);
  const ew::PmuData none = ew::PmuRead(-1);
  const long calls = Calls("PmuGetDevMetric");
  const ew::PmuDeviceData noSamples = ew::PmuGetDevMetric(none, {ew::PmuDeviceAttr({.metric = 2})});
  const ew::PmuDeviceData noAttrs = ew::PmuGetDevMetric(samples, {});
  const ew::PmuDeviceData defaulted = ew::PmuGetDevMetric(ew::PmuData(), {ew::PmuDeviceAttr({.metric = 2})});
  EXPECT_EQ(Calls("PmuGetDevMetric"), calls);
  for (const ew::PmuDeviceData* list : {&noSamples, &noAttrs, &defaulted}) {
    // The length is 0 and not -1, even where the samples came from a failed read.
    EXPECT_EQ(list->len(), 0);
    EXPECT_EQ(list->pointer(), nullptr);
  }
  ew::PmuClose(pd);
}

// All attribution values of one device record in plain form, so that whole lists can be compared
// and printed in one step.
struct DeviceReading {
  std::int32_t mode;
  std::uint32_t coreId, numaId, clusterId;
  std::string bdf, port;
  std::uint32_t channelId, ddrNumaId, socketId;
  bool operator==(const DeviceReading&) const = default;
};

// googletest prints a mismatch through this operator; without it the failure message would show
// raw bytes.
std::ostream& operator<<(std::ostream& out, const DeviceReading& r) {
  return out << "mode " << r.mode << " core " << r.coreId << " numa " << r.numaId << " cluster " << r.clusterId
             << " bdf [" << r.bdf << "] port [" << r.port << "] channel " << r.channelId << " ddrNuma "
             << r.ddrNumaId << " socket " << r.socketId;
}

// Calls every accessor whatever the mode is, so the comparison also covers the values that the
// mode does not select.
DeviceReading Read(const ew::ImplPmuDeviceData& value) {
  return {value.mode(), value.coreId(), value.numaId(), value.clusterId(), value.bdf(),
          value.port(), value.channelId(), value.ddrNumaId(), value.socketId()};
}

// The mode tells which member of the union is valid. Accessors of the other members must give 0 or
// an empty string, since reading a number as a text pointer would crash.
TEST_F(PmuTest, DevMetricReadsTheUnionByMode) {
  const int pd = Open({"cycles"});
  const ew::PmuData samples = ew::PmuRead(pd);
  // The stand-in answers each attribute with two values in the mode of its metric's number.
  const std::vector<ew::PmuDeviceAttr> attrs = {
      ew::PmuDeviceAttr({.metric = 2}), ew::PmuDeviceAttr({.metric = 4, .bdf = "0000:3b:00.0"}),
      ew::PmuDeviceAttr({.metric = 5}), ew::PmuDeviceAttr({.metric = 1}), ew::PmuDeviceAttr({.metric = 9})};
  const long frees = Calls("DevDataFree");
  {
    const ew::PmuDeviceData values = ew::PmuGetDevMetric(samples, attrs);
    // Five attributes with two values each.
    ASSERT_EQ(values.len(), 10);
    // The columns follow DeviceReading: mode, core, NUMA node, cluster, bdf, port, then the three
    // DDR numbers. In mode 4 bdf and port give the same text, and mode 9 selects no attribution at
    // all.
    const std::vector<DeviceReading> expected = {
        {2, 0, 1, 0, "", "", 0, 0, 0},
        {2, 0, 2, 0, "", "", 0, 0, 0},
        {4, 0, 0, 0, "0000:3b:00.0", "0000:3b:00.0", 0, 0, 0},
        {4, 0, 0, 0, "0000:3b:00.0", "0000:3b:00.0", 0, 0, 0},
        {5, 0, 0, 0, "", "", 1, 11, 21},
        {5, 0, 0, 0, "", "", 2, 12, 22},
        {1, 1, 0, 0, "", "", 0, 0, 0},
        {1, 2, 0, 0, "", "", 0, 0, 0},
        {9, 0, 0, 0, "", "", 0, 0, 0},
        {9, 0, 0, 0, "", "", 0, 0, 0},
    };
    std::vector<DeviceReading> read;
    for (const ew::ImplPmuDeviceData& value : values) read.push_back(Read(value));
    EXPECT_EQ(read, expected);
    // Index 2 is the first value of the second attribute, whose metric is 4.
    EXPECT_EQ(values[2].metric(), 4);
    // The last value belongs to metric 9 and comes to 92.25, which a double holds exactly, so
    // plain equality is enough.
    EXPECT_EQ(values.at(9).count(), 10.0 * 9 + 2 + 0.25);
    // One below the start, one past the end, and 2^40. The last would turn into 0 and be accepted
    // if the index were cut to 32 bits before the check.
    for (const std::int64_t index : {std::int64_t{-1}, std::int64_t{10}, std::int64_t{1} << 40}) {
      try {
        static_cast<void>(values.at(index));
        ADD_FAILURE() << "index " << index << " was accepted";
      } catch (const std::out_of_range& e) {
        EXPECT_STREQ(e.what(), "index out of range");
      }
    }
  }
  // One release covers the whole list, not one per value or attribute.
  EXPECT_EQ(Calls("DevDataFree") - frees, 1);
  ew::PmuClose(pd);
}

// The names are copied into strings, so they stay valid after the library has freed its own list.
// An argument for which there are no events gives an empty list.
TEST_F(PmuTest, EventNamesSurviveTheLibrarysFree) {
  const std::vector<std::string> names = ew::PmuEventList(0);
  ew::PmuEventListFree();
  EXPECT_EQ(names, (std::vector<std::string>{"cycles", "instructions", "branch-misses"}));
  EXPECT_TRUE(ew::PmuEventList(7).empty());
  ew::PmuEventListFree();
}

// Each wrapper reaches the native of its name once and returns the library's answer.
TEST_F(PmuTest, EveryOtherFunctionReachesItsNative) {
  const ew::SampleRawData raw("raw");
  std::byte buffer[8] = {};
  const ew::PmuData empty;
  const struct {
    const char* native;
    std::function<std::int64_t()> call;
    std::int64_t answer;  // the result, a list's length or a name list's size; 0 for none
  } cases[] = {
      {"PmuCollect", [] { return ew::PmuCollect(0, 100, 10); }, -1},
      {"PmuStop", [] { return ew::PmuStop(0), 0; }, 0},
      {"PmuExit", [] { return ew::PmuExit(0), 0; }, 0},
      {"ResolvePmuDataSymbol", [&] { return ew::ResolvePmuDataSymbol(empty); }, -1},
      {"PmuDumpData", [&] { return ew::PmuDumpData(empty, "/nonexistent/dump", 0), 0; }, 0},
      {"PmuGetField", [&] { return ew::PmuGetField(raw, "pid", buffer); }, -1},
      {"PmuGetFieldExp", [&] { return ew::PmuGetFieldExp(raw, "pid").has_value(); }, 0},
      {"PmuOpenWithHWMetric", [] { return ew::PmuOpenWithHWMetric(ew::PmuHwMetricAttr({.metric = 1})); }, -1},
      {"PmuGetCpuFreq", [] { return ew::PmuGetCpuFreq(0); }, -1},
      {"PmuGetClusterCore", [] { return ew::PmuGetClusterCore(0).size(); }, 0},
      {"PmuGetNumaCore", [] { return ew::PmuGetNumaCore(0).size(); }, 0},
      {"PmuOpenCpuFreqSampling", [] { return ew::PmuOpenCpuFreqSampling(100); }, -1},
      {"PmuReadCpuFreqDetail", [] { return ew::PmuReadCpuFreqDetail().len(); }, 0},
      {"PmuCloseCpuFreqSampling", [] { return ew::PmuCloseCpuFreqSampling(), 0; }, 0},
      {"PmuBeginWrite", [] { return ew::PmuBeginWrite("/nonexistent/out", ew::PmuAttr(), 1).has_value(); }, 0},
      {"PmuWriteData", [&] { return ew::PmuWriteData(nullptr, empty); }, -1},
      {"PmuEndWrite", [] { return ew::PmuEndWrite(nullptr), 0; }, 0},
      {"PmuTraceOpen", [] { return ew::PmuTraceOpen(0, ew::PmuTraceAttr()); }, -1},
      {"PmuTraceEnable", [] { return ew::PmuTraceEnable(0); }, -1},
      {"PmuTraceDisable", [] { return ew::PmuTraceDisable(0); }, -1},
      {"PmuTraceClose", [] { return ew::PmuTraceClose(0), 0; }, 0},
      {"PmuSysCallFuncList", [] { return ew::PmuSysCallFuncList().size(); }, 0},
      {"PmuSysCallFuncListFree", [] { return ew::PmuSysCallFuncListFree(), 0; }, 0},
      {"PmuDeviceBdfList", [] { return ew::PmuDeviceBdfList(0).size(); }, 0},
      {"PmuDeviceBdfListFree", [] { return ew::PmuDeviceBdfListFree(), 0; }, 0},
      {"PmuDeviceOpen", [] { return ew::PmuDeviceOpen({ew::PmuDeviceAttr({.metric = 1})}); }, -1},
      {"UTraceOpen", [] { return ew::UTraceOpen(ew::UTraceAttr()); }, -1},
      {"UTraceEnable", [] { return ew::UTraceEnable(0); }, -1},
      {"UTraceDisable", [] { return ew::UTraceDisable(0); }, -1},
      {"UTraceClose", [] { return ew::UTraceClose(0), 0; }, 0},
  };
  for (const auto& c : cases) {
    const long before = Calls(c.native);
    // A negative number cannot be a call count, so the test stops here before it calls the
    // wrapper.
    ASSERT_GE(before, 0) << c.native;
    EXPECT_EQ(c.call(), c.answer) << c.native;
    // Exactly one more call: zero would mean the wrapper answered by itself or reached another
    // function, and two that it asked twice.
    EXPECT_EQ(Calls(c.native) - before, 1) << c.native;
  }
}

}  // namespace
