// The line appender on real files and real processes, and the task-file table.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <set>
#include <sstream>

#include "memwatch/mem_public_sampling.h"
#include "memwatch/task_files.h"
#include "testing/testing.h"

namespace travek::memwatch {
namespace {

namespace fs = std::filesystem;
using travek::testing::ReadFile;
using travek::testing::TempDir;

// Mode bits of the path itself: lstat does not follow a link, and the mask drops the file type but
// keeps the permission, setuid, setgid and sticky bits. If lstat fails, the zeroed struct makes
// the result 0 and the test goes on with a recorded failure.
mode_t ModeOf(const fs::path& path) {
  struct stat st {};
  EXPECT_EQ(lstat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

TEST(WriteMsg, CreatesMissingDirectoriesOwnerOnlyAndAppends) {
  TempDir tmp;
  const fs::path file = tmp / "out/memorydiagnostic/data/error.txt";
  // None of the three directories exists yet, so this first call has to make them all; the second
  // finds the file and must add to it. The newline after each message comes from _write_msg, not
  // from the caller.
  MemPublicSampling::_write_msg(file, "5001133606");
  MemPublicSampling::_write_msg(file, "5001131013");
  EXPECT_EQ(ReadFile(file), "5001133606\n5001131013\n");
  EXPECT_EQ(ModeOf(file), 0600u);
  for (const char* dir : {"out", "out/memorydiagnostic", "out/memorydiagnostic/data"}) EXPECT_EQ(ModeOf(tmp / dir), 0700u);

  // A link at the name is never followed; the file it points to stays untouched.
  travek::testing::WriteFile(tmp / "victim", "keep", 0644);
  fs::create_symlink(tmp / "victim", tmp / "link.txt");
  // The link's target exists and is writable, so the refusal can only come from the link itself.
  EXPECT_THROW(MemPublicSampling::_write_msg(tmp / "link.txt", "x"), std::system_error);
  EXPECT_EQ(ReadFile(tmp / "victim"), "keep");
}

// The data directory is missing when the children start, so they also compete to create it, not
// just to append.
TEST(WriteMsg, EightProcessesAppendWholeLines) {
  TempDir tmp;
  const std::string file = tmp / "data/leak_pid.txt";
  constexpr int kProcesses = 8, kLines = 1000;
  // Long lines make a torn or interleaved append visible.
  const auto line_of = [](int p, int i) { return std::to_string(p) + ":" + std::to_string(i) + ":" + std::string(300, static_cast<char>('a' + p)); };
  std::vector<pid_t> children;
  for (int p = 0; p < kProcesses; ++p) {
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      // A child may leave only through _exit: returning or throwing would run the rest of the test
      // and the parent's destructors in the child. A failed write becomes status 1, which the
      // parent checks below.
      try {
        for (int i = 0; i < kLines; ++i) MemPublicSampling::_write_msg(file, line_of(p, i));
      } catch (...) {
        _exit(1);
      }
      _exit(0);
    }
    children.push_back(pid);
  }
  // The file is read only after every child has ended, so all 8 * 1000 lines should be there.
  for (const pid_t pid : children) {
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
  std::set<std::string> want;
  for (int p = 0; p < kProcesses; ++p)
    for (int i = 0; i < kLines; ++i) want.insert(line_of(p, i));
  std::istringstream in(ReadFile(file));
  // A multiset keeps repeated lines, so a line written twice raises the count above 8000, where a
  // set would hide it. Both containers are sorted, so the order in which the processes appended
  // does not matter.
  std::multiset<std::string> got;
  for (std::string line; std::getline(in, line);) got.insert(line);
  EXPECT_EQ(got.size(), want.size());
  EXPECT_TRUE(std::equal(got.begin(), got.end(), want.begin(), want.end()));
}

TEST(TaskFiles, PathsAndCodes) {
  const TaskPaths paths("/out/memorydiagnostic");
  EXPECT_EQ(paths.data_dir(), "/out/memorydiagnostic/data");
  EXPECT_EQ(paths.error_file(), "/out/memorydiagnostic/data/error.txt");
  EXPECT_EQ(paths.db_file(), "/out/memorydiagnostic/data/memwatch.db");
  for (const TaskFile& f : task_file::ALL) EXPECT_EQ(f.mode, 0600u) << f.name;
  std::set<std::string_view> codes;
  for (const TaskCode& c : TASK_CODES) {
    EXPECT_EQ(c.code.size(), 10u) << c.name;
    // Success and code must agree in both directions: a code with another prefix may not be marked
    // successful, and 5001092314 is the single exception to the 0100 prefix.
    EXPECT_EQ(c.success, c.code.starts_with("0100") || c.code == "5001092314") << c.name;
    codes.insert(c.code);
  }
  EXPECT_EQ(codes.size(), 12u);
  EXPECT_EQ(SA_USAGE_RUN_SHORT.code, "5001133608");
  EXPECT_EQ(SA_USAGE_RUN_TOO_SHORT.code, "5001133607");
}

}  // namespace
}  // namespace travek::memwatch
