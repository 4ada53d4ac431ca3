/*
 * Checks SafePath against small trees of files, directories and links, built afresh in a temporary
 * directory for each test. That directory is made canonical first, because resolved paths are
 * compared as text. Queries answer for what a link leads to, while the functions that change modes
 * refuse a link.
 */
#include "travek_security/safe_path.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "testing/testing.h"

namespace travek::security {
namespace {

namespace fs = std::filesystem;
using travek::testing::ModeOf;

TEST(SafePath, RealpathResolvesLinksBeforeWhatFollowsThem) {
  travek::testing::TempDir tmp;
  const fs::path d = fs::canonical(tmp.path());
  fs::create_directories(d / "a" / "b");
  fs::create_directory_symlink(d / "a" / "b", d / "lb");
  fs::create_symlink("missing/target", d / "dangling");
  // The two links name each other, so following them has no end.
  fs::create_symlink("loop2", d / "loop1");
  fs::create_symlink("loop1", d / "loop2");
  // "lb" leads to a/b, so "lb/../x" is a/x; dropping "lb/.." as text would give x directly under
  // d.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {(d / "lb").string(), (d / "a/b").string()},
      {(d / "lb/../x").string(), (d / "a/x").string()},            // ".." applies to the link's target
      {(d / "new/../lb/f").string(), (d / "a/b/f").string()},      // a missing directory before ".."
      {(d / "dangling").string(), (d / "missing/target").string()},
      {(d / "loop1/x").string(), (d / "loop1/x").string()},        // a loop stays as written
      {(d / "./a//b/").string(), (d / "a/b").string()},
      {"/", "/"},
      {"/..", "/"},
  };
  for (const auto& [path, real] : cases) EXPECT_EQ(SafePath::realpath(path), real) << path;
  EXPECT_EQ(SafePath::realpath("rel"), fs::current_path().string() + "/rel");
  // The joined path is resolved too, so the link "lb" does not show in the result.
  EXPECT_EQ(SafePath::join({d.string(), "lb", "f"}), (d / "a/b/f").string());
  // An absolute part discards what stands before it.
  EXPECT_EQ(SafePath::join({d.string(), "/etc"}), "/etc");
}

TEST(SafePath, QueriesFollowTheRealPath) {
  travek::testing::TempDir tmp;
  const fs::path d = fs::canonical(tmp.path());
  travek::testing::WriteFile(d / "f", "12345");
  fs::create_symlink(d / "f", d / "lf");
  EXPECT_TRUE(SafePath::isfile((d / "lf").string()));
  EXPECT_FALSE(SafePath::isdir((d / "lf").string()));
  EXPECT_TRUE(SafePath::isdir(d.string()));
  EXPECT_FALSE(SafePath::exists((d / "nothing").string()));
  EXPECT_EQ(SafePath::getsize((d / "lf").string()), 5u);
  // A missing file gives no value, which keeps it apart from an empty file of size 0.
  EXPECT_EQ(SafePath::getsize((d / "nothing").string()), std::nullopt);
  EXPECT_EQ(SafePath::basename((d / "lf").string()), "f");
  EXPECT_EQ(SafePath::dirname((d / "lf").string()), d.string());
  EXPECT_EQ(SafePath::split("/"), std::make_pair(std::string("/"), std::string()));
  EXPECT_TRUE(SafePath::isabs("/x/../y"));
  EXPECT_FALSE(SafePath::isabs("x"));
}

TEST(SafePath, ChmodChangesTheNameItselfAndRefusesLinks) {
  travek::testing::TempDir tmp;
  const fs::path d = fs::canonical(tmp.path());
  travek::testing::WriteFile(d / "f", "", 0644);
  fs::create_directory(d / "sub");
  // Set explicitly, since the umask may narrow the mode of a new directory.
  fs::permissions(d / "sub", fs::perms(0755));
  fs::create_symlink(d / "f", d / "lf");
  EXPECT_TRUE(SafePath::file_chmod((d / "f").string()));
  EXPECT_EQ(ModeOf(d / "f"), 0600u);
  EXPECT_TRUE(SafePath::dir_chmod((d / "sub").string()));
  EXPECT_EQ(ModeOf(d / "sub"), 0700u);
  // The mode is widened again first: it was already 0600, so a change made through the link would
  // go unnoticed.
  fs::permissions(d / "f", fs::perms(0644));
  EXPECT_FALSE(SafePath::file_chmod((d / "lf").string()));
  EXPECT_EQ(ModeOf(d / "f"), 0644u) << "a link's target keeps its mode";
  // Each function also refuses the other kind: a directory for file_chmod, a file for dir_chmod.
  EXPECT_FALSE(SafePath::file_chmod((d / "sub").string()));
  EXPECT_FALSE(SafePath::dir_chmod((d / "f").string()));
}

}  // namespace
}  // namespace travek::security
