// A libevtrix.so without PmuGetCpuFreq and PmuDataFree (the stand-in with those two left
// out of its exports) lies beside this program: only the calls that need them fail.
#include <dlfcn.h>

#include <filesystem>
#include <string>

#include "evtrix_wrapper/pmu.h"
#include "testing/testing.h"

namespace {

namespace ew = travek::evtrix_wrapper;
namespace fs = std::filesystem;

long Calls(const char* name) {
  using Counter = long (*)(const char*);
  const auto counter = reinterpret_cast<Counter>(::dlsym(RTLD_DEFAULT, "EvtrixStandinCalls"));
  return counter != nullptr ? counter(name) : -2;
}

template <typename Call>
std::string Failure(Call call) {
  try {
    call();
  } catch (const ew::MissingFunctionError& e) {
    return e.what();
  }
  return "no failure";
}

TEST(PmuMissingFunctionTest, FailsOnlyItsOwnCallsNamingTheFunction) {
  if (!fs::exists(fs::path(ew::lib_path()) / "libnomica.so")) {
    if (travek::testing::InCi()) FAIL() << "libnomica.so is not installed";
    GTEST_SKIP() << "libnomica.so is not installed (configure platform/nomica)";
  }
  EXPECT_EQ(Failure([] { ew::PmuGetCpuFreq(0); }), "libevtrix.so has no function PmuGetCpuFreq (" +
                                                      ew::libevtrix_path() + ": undefined symbol: PmuGetCpuFreq)");
  EXPECT_EQ(ew::PmuEnable(-1), -1);  // the library's other functions stay usable
  EXPECT_NE(Failure([] { ew::PmuGetCpuFreq(0); }).find("PmuGetCpuFreq"), std::string::npos);

  // A read whose array could never be given back fails before the library is asked.
  EXPECT_NE(Failure([] { ew::PmuRead(0); }).find("has no function PmuDataFree"), std::string::npos);
  EXPECT_EQ(Calls("PmuRead"), 0);
  EXPECT_EQ(ew::PmuEventList(0).size(), 3U);
  EXPECT_EQ(Calls("PmuEventList"), 1);
}

}  // namespace
