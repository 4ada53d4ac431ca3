// The two export lists, applied to a small library each, export exactly their names.
#include <gtest/gtest.h>

#include <set>
#include <sstream>
#include <string>

#include "testing/testing.h"

namespace {

// Takes each line whole, so a trailing space or an indented "#" becomes part of a name and fails
// the comparison; duplicates collapse in the set.
std::set<std::string> ListedNames(const std::string& file) {
  std::set<std::string> names;
  std::istringstream in(travek::testing::ReadFile(file));
  for (std::string line; std::getline(in, line);) {
    if (!line.empty() && line[0] != '#') names.insert(line);
  }
  return names;
}

std::set<std::string> ExportedNames(const std::string& library) {
  const auto run = travek::testing::Run({"nm", "-D", "--defined-only", library});
  // Does not stop the test: if nm fails, its error text is reported and parsing goes on with
  // whatever it printed.
  EXPECT_EQ(run.exitCode, 0) << run.err;
  std::set<std::string> names;
  std::istringstream in(run.out);
  for (std::string line; std::getline(in, line);) {
    std::istringstream fields(line);
    std::string address, type, name;
    fields >> address >> type >> name;
    // A line with fewer than three fields leaves name empty.
    if (name.empty()) continue;
    // "f@@V1" becomes "f"; without "@", find gives npos and substr keeps the whole name.
    name = name.substr(0, name.find('@'));  // drop a version suffix
    names.insert(name);
  }
  return names;
}

TEST(BoundsExports, PluginListExportsExactlyItsNames) {
  const auto listed = ListedNames(PLUGIN_EXPORTS);
  // The fixed count keeps an empty list from matching an empty export set.
  EXPECT_EQ(listed.size(), 10U);
  EXPECT_EQ(listed.count("sprintf_s"), 0U);
  EXPECT_EQ(ExportedNames(PLUGIN_PROBE), listed);
}

TEST(BoundsExports, DoctorListExportsExactlyItsNames) {
  const auto listed = ListedNames(DOCTOR_EXPORTS);
  EXPECT_EQ(listed, (std::set<std::string>{"memcpy_s", "memcpy_sOptAsm", "memcpy_sOptTc",
                                           "vsprintf_s", "SecVsnprintfImpl", "sprintf_s"}));
  EXPECT_EQ(ExportedNames(DOCTOR_PROBE), listed);
}

}  // namespace
