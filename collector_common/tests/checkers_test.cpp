// The checkers against real temporary trees and processes.
#include "collector_common/checkers.h"

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>

#include "common/spawn.h"
#include "testing/testing.h"

namespace {

namespace fs = std::filesystem;
namespace args = travek::args;
using travek::cli::ArgsChecker;
using travek::cli::BaseChecker;
using travek::cli::ParamChecker;
using travek::cli::PathCheckType;

// The checker's value, or "refused: <message>".
template <class F>
std::string Check(F&& f, const std::string& text) {
  try {
    // A type error becomes text, so a table can compare accepted and refused input alike. Any
    // other exception leaves this helper and fails the calling test.
    return args::to_text(f(text));
  } catch (const args::ArgumentTypeError& e) {
    return std::string("refused: ") + e.what();
  }
}

TEST(Checkers, Integers) {
  struct Case {
    std::string text;
    // An absent bound leaves that side open. The messages word both bounds as inclusive.
    std::optional<long long> lo, hi;
    std::string result;
  };
  // Form is checked before range, and the message prints the parsed number: "-0" with a lower
  // bound of 1 is refused as "0". "007" is accepted and becomes 7. The row of twenty nines does
  // not fit in a long long, yet it must get the range message with its digits intact, not "Not an
  // integer".
  for (const Case& c : std::vector<Case>{
           {"5", 1, 60, "5"},
           {"0", 1, std::nullopt, "refused: 0 should be greater than or equal to 1.\n"},
           {"61", 1, 60, "refused: 61 should be less than or equal to 60.\n"},
           {"", std::nullopt, std::nullopt, "refused: Not an integer.\n"},
           {"abc", 1, 60, "refused: Not an integer.\n"},
           {"+5", 1, 60, "refused: Not an integer.\n"},
           {"1.5", 1, 60, "refused: Not an integer.\n"},
           {" 5", 1, 60, "refused: Not an integer.\n"},
           {"-0", std::nullopt, std::nullopt, "0"},
           {"-0", 1, std::nullopt, "refused: 0 should be greater than or equal to 1.\n"},
           {"007", 1, 60, "7"},
           {"99999999999999999999", 1, 60, "refused: 99999999999999999999 should be less than or equal to 60.\n"},
       }) {
    EXPECT_EQ(Check(ArgsChecker::int_type(c.lo, c.hi), c.text), c.result) << c.text;
  }
}

// Empty text stands for 0 and -1 passes as itself, while -2 is refused with the message for
// malformed text. A positive number must also name a process that exists.
TEST(Checkers, ProcessIds) {
  auto pid = ArgsChecker::pid_type();
  EXPECT_EQ(Check(pid, ""), "0");
  EXPECT_EQ(Check(pid, "-1"), "-1");
  EXPECT_EQ(Check(pid, "abc"), "refused: Not an integer.\n");
  EXPECT_EQ(Check(pid, "-2"), "refused: Not an integer.\n");
  EXPECT_EQ(Check(pid, std::to_string(getpid())), std::to_string(getpid()));
  // The child exits at once and WaitExit reaps it. Without the reaping it would stay as a zombie
  // whose pid still exists, and the refusal below would not be tested.
  pid_t child = travek::Spawn({.argv = {"true"}, .searchPath = true});
  ASSERT_GT(child, 0);
  ASSERT_TRUE(travek::WaitExit(child));
  EXPECT_EQ(Check(pid, std::to_string(child)), "refused: The pid is invalid.\n");
}

// Gives each test a fresh tree with a real directory, a file and a link to the directory. The
// tests add their own entries below root, so none depends on what another left behind.
class PathChecks : public ::testing::Test {
 protected:
  void SetUp() override {
    // The temporary directory may itself be reached through a link. Resolving it first keeps that
    // link out of the paths, where the checkers would refuse it or return a different spelling.
    root = fs::canonical(tmp.path()).string();
    fs::create_directories(root + "/real/dir");
    fs::create_symlink(root + "/real", root + "/linked");
    travek::testing::WriteFile(root + "/real/file", "x");
    // This flag is static and outlives the fixture. Left set by an earlier test, it would make the
    // workload checker pass its first word unchecked.
    BaseChecker::app_checked = false;
  }
  void TearDown() override { BaseChecker::app_checked = false; }
  travek::testing::TempDir tmp;
  std::string root;
};

TEST_F(PathChecks, Output) {
  // The extension makes the checker look for the package too: output "old" is refused when
  // "old.tar" exists.
  auto out = ArgsChecker::path_type(PathCheckType::OUTPUT, {"tar"});
  EXPECT_EQ(Check(out, root + "/real/new"), root + "/real/new");
  // The accepted value is normalised: a trailing slash goes, and "./dir/../new" folds to "new".
  EXPECT_EQ(Check(out, root + "/real/new/"), root + "/real/new");
  EXPECT_EQ(Check(out, root + "/real/./dir/../new"), root + "/real/new");
  // The parent is a link: refused before anything else, even though the rest would pass.
  EXPECT_EQ(Check(out, root + "/linked/new"), "refused: " + root + "/linked is link");
  EXPECT_EQ(Check(out, root + "/real/file"), "refused: A file with the same name as " + root + "/real/file already exists.\n");
  // An existing directory gets its own message, distinct from that for an existing file.
  EXPECT_EQ(Check(out, root + "/real/dir"), "refused: Failed to create output file: " + root + "/real/dir is a directory.\n");
  // The message names the missing parent, not the output path that was asked for.
  EXPECT_EQ(Check(out, root + "/real/missing/new"), "refused: The directory " + root + "/real/missing does not exist.\n");
  travek::testing::WriteFile(root + "/real/old.tar", "");
  EXPECT_EQ(Check(out, root + "/real/old"), "refused: A file with the same name as " + root + "/real/old.tar already exists.\n");
  // A dangling link named like the package, or the output itself being a link, is refused.
  fs::create_symlink(root + "/nowhere", root + "/real/ghost.tar");
  // The link's target does not exist, so a check that follows links would find nothing here and
  // accept the name.
  EXPECT_EQ(Check(out, root + "/real/ghost"), "refused: A file with the same name as " + root + "/real/ghost.tar already exists.\n");
  fs::create_symlink(root + "/nowhere", root + "/real/dangling");
  EXPECT_EQ(Check(out, root + "/real/dangling"), "refused: " + root + "/real/dangling is link");
  fs::create_symlink(root + "/real/dir", root + "/real/to-dir");
  // The link test comes before the directory test; otherwise this would report that the path is a
  // directory.
  EXPECT_EQ(Check(out, root + "/real/to-dir"), "refused: " + root + "/real/to-dir is link");
  // Relative paths are taken from the working directory.
  const fs::path before = fs::current_path();
  // The working directory belongs to the whole process, so it is put back below before later tests
  // run.
  fs::current_path(root + "/real");
  EXPECT_EQ(Check(out, "rel"), root + "/real/rel");
  fs::current_path(before);
}

TEST_F(PathChecks, FileAndDirectory) {
  EXPECT_EQ(Check(ArgsChecker::path_type(PathCheckType::FILE), root + "/real/file"), root + "/real/file");
  // FILE wants a regular file, so a directory in its place is reported as a file that does not
  // exist.
  EXPECT_EQ(Check(ArgsChecker::path_type(PathCheckType::FILE), root + "/real/dir"),
            "refused: The file " + root + "/real/dir does not exist.\n");
  EXPECT_EQ(Check(ArgsChecker::path_type(PathCheckType::DIR), root + "/real/dir"), root + "/real/dir");
  EXPECT_EQ(Check(ArgsChecker::path_type(PathCheckType::DIR), root + "/real/none"),
            "refused: The directory " + root + "/real/none does not exist.\n");
  // Just the prefix is compared: the test fixes that a data file is refused as a workload, not for
  // which reason.
  EXPECT_TRUE(Check(ArgsChecker::path_type(PathCheckType::WORKLOAD), root + "/real/file").starts_with("refused: "));
}

TEST_F(PathChecks, Workload) {
  // The running test is an executable sure to be present. Its /proc entry is a link, which the
  // checker would refuse, so the real path is used.
  const std::string elf = fs::canonical("/proc/self/exe").string();
  auto workload = ArgsChecker::workload_type();
  auto check_first = [&](const std::string& word) {
    // Clearing the flag makes the checker treat the word as the first of a new command line.
    BaseChecker::app_checked = false;
    return Check(workload, word);
  };
  EXPECT_EQ(check_first(elf), elf);
  // Only the first word is checked; the others pass unchanged.
  EXPECT_EQ(Check(workload, "not a program"), "not a program");

  // The script has its execute bits, so the refusal must come from its content and not from its
  // mode.
  travek::testing::WriteFile(root + "/real/script.sh", "#!/bin/sh\necho hi\n", 0755);
  EXPECT_EQ(check_first(root + "/real/script.sh"),
            "refused: Workload " + root + "/real/script.sh is not a valid executable binary.\n");
  // The literal is split because a hex escape takes in every hex digit that follows, and E is one.
  // The content has the right first bytes, which leaves the missing execute bits as the cause of
  // refusal.
  travek::testing::WriteFile(root + "/real/plain", "\x7f" "ELF", 0644);
  EXPECT_EQ(check_first(root + "/real/plain"),
            "refused: The current user does not have execute permissions on " + root + "/real/plain.\n");
  EXPECT_EQ(check_first(root + "/real/absent"), "refused: The file " + root + "/real/absent does not exist.\n");
  fs::create_symlink(elf, root + "/real/elf-link");
  // The target passed above, so the link alone causes this refusal.
  EXPECT_EQ(check_first(root + "/real/elf-link"), "refused: " + root + "/real/elf-link is link");

  // Found along PATH: a FIFO with execute bits must not block the check.
  ASSERT_EQ(mkfifo((root + "/real/dir/fifo").c_str(), 0755), 0);
  // A copy is needed, since a link to the test binary would be refused as a link.
  fs::copy_file(elf, root + "/real/dir/tool");
  fs::permissions(root + "/real/dir/tool", fs::perms::owner_all);
  // The value is copied into a string because setenv may invalidate the pointer that getenv
  // returned.
  const std::string old_path = getenv("PATH");
  setenv("PATH", (root + "/real/dir").c_str(), 1);
  // Both lookups run while PATH holds just the test directory. The results are compared after PATH
  // is restored.
  std::string fifo = check_first("fifo");
  std::string tool = check_first("tool");
  setenv("PATH", old_path.c_str(), 1);
  EXPECT_EQ(fifo, "refused: Workload " + root + "/real/dir/fifo is not a valid executable binary.\n");
  // A bare name is returned as the full path found on PATH.
  EXPECT_EQ(tool, root + "/real/dir/tool");
}

TEST(Checkers, RelativeIntervalAndParamChecker) {
  auto rel = ArgsChecker::relative_interval_type();
  // The pair holds the interval and whether the user gave one: without a value it is 1 and false.
  EXPECT_EQ(rel(std::nullopt, 10), (std::pair<long long, bool>{1, false}));
  EXPECT_EQ(rel(5, 10), (std::pair<long long, bool>{5, true}));
  try {
    rel(11, 10);
    // Reached when nothing was thrown, which would otherwise let the test pass in silence.
    ADD_FAILURE();
  } catch (const args::ArgumentTypeError& e) {
    EXPECT_STREQ(e.what(), "The interval value 11 should not be greater than the duration value 10.\n");
  }
  // These checkers take typed values as well as text and report through ParamException, so the
  // Check helper above does not fit them.
  auto choice = ParamChecker::choice_type({std::string("a"), std::string("b")});
  EXPECT_EQ(choice(std::string("a")), args::Value(std::string("a")));
  try {
    choice(std::string("c"));
    ADD_FAILURE();
  } catch (const travek::cli::ParamException& e) {
    EXPECT_EQ(e.message(), "invalid choice value c, should in ['a', 'b']");
  }
  auto boolean = ParamChecker::bool_type();
  EXPECT_EQ(boolean(true), args::Value(true));
  try {
    // Text is not converted to a bool, and the message calls its type "str".
    boolean(std::string("yes"));
    ADD_FAILURE();
  } catch (const travek::cli::ParamException& e) {
    EXPECT_EQ(e.message(), "invalid type str, should be bool");
  }
  try {
    // Text is parsed here, and the range message matches the command-line checker's, newline
    // included.
    ParamChecker::int_type(1)("0");
    ADD_FAILURE();
  } catch (const travek::cli::ParamException& e) {
    EXPECT_EQ(e.message(), "0 should be greater than or equal to 1.\n");
  }
}

}  // namespace
