// libdoctor.so exports exactly the names of its export lists, nothing more or less.
#include <gtest/gtest.h>

#include <set>
#include <sstream>
#include <string>

#include "testing/testing.h"

namespace {

std::set<std::string> ListedNames(const std::filesystem::path& file) {
  std::set<std::string> names;
  std::istringstream lines(travek::testing::ReadFile(file));
  std::string line;
  while (std::getline(lines, line)) {
    if (!line.empty() && line[0] != '#') names.insert(line);
  }
  return names;
}

TEST(DoctorExports, ExactlyTheListedNames) {
  // The joined list the build made of the bounds-checked names and libdoctor's own.
  const std::set<std::string> want = ListedNames(DOCTOR_EXPORTS_FILE);
  EXPECT_EQ(want.size(), 54u);

  const auto nm = travek::testing::Run(
      {"nm", "-D", "--defined-only", "--format=posix", (travek::testing::StageRoot() / "travek" / "libdoctor.so").string()});
  ASSERT_EQ(nm.exitCode, 0) << nm.err;
  std::set<std::string> got;
  std::istringstream lines(nm.out);
  std::string name, type;
  while (lines >> name >> type && std::getline(lines, type)) got.insert(name);
  EXPECT_EQ(got, want);
}

}  // namespace
