#include "common/path_safety.h"

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "testing/testing.h"

namespace {
namespace fs = std::filesystem;

class PathSafety : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(root / "real" / "sub");
    travek::testing::WriteFile(root / "real" / "file", "x");
    fs::create_directory_symlink(root / "real", root / "dirlink");
    fs::create_symlink(root / "real" / "file", root / "filelink");
    fs::create_symlink(root / "nowhere", root / "dangling");
  }
  std::string at(const std::string& name) const { return (root / name).string(); }
  travek::testing::TempDir tmp;
  // The temporary directory itself may lie under a link (/tmp on some systems).
  fs::path root = fs::canonical(tmp.path());
};

TEST_F(PathSafety, TheThreePathMeaningsAndLinkChecks) {
  struct Case {
    std::string path;
    std::string lexical;
    std::optional<std::string> canonical;
    std::string resolved;
    bool isLink;
    bool throughLink;
  };
  const Case cases[] = {
      {at("real/./sub/../file"), at("real/file"), at("real/file"), at("real/file"), false, false},
      {at("real/sub/"), at("real/sub"), at("real/sub"), at("real/sub"), false, false},
      {at("filelink"), at("filelink"), at("real/file"), at("real/file"), true, true},
      {at("dirlink/file"), at("dirlink/file"), at("real/file"), at("real/file"), false, true},
      {at("dirlink/new/name"), at("dirlink/new/name"), std::nullopt, at("real/new/name"), false, false},
      {at("dangling"), at("dangling"), std::nullopt, at("dangling"), true, true},
      {at("missing"), at("missing"), std::nullopt, at("missing"), false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(travek::LexicalPath(c.path), c.lexical);
    EXPECT_EQ(travek::CanonicalPath(c.path), c.canonical);
    EXPECT_EQ(travek::ResolvedPath(c.path), c.resolved);
    EXPECT_EQ(travek::IsSymlink(c.path), c.isLink);
    EXPECT_EQ(travek::GoesThroughLink(c.path), c.throughLink);
  }
  const std::string cwd = fs::current_path().string();
  EXPECT_EQ(travek::LexicalPath("a/../b/"), cwd + "/b");
}

TEST_F(PathSafety, OwnerOnlyCreateNeverFollowsALinkAtTheName) {
  const mode_t oldMask = umask(0);  // the modes come from the create, not from the umask
  {
    travek::UniqueFd file = travek::CreateOwnerOnlyFile(at("dirlink/made"), O_WRONLY | O_EXCL);
    ASSERT_TRUE(file);
    EXPECT_TRUE(travek::WriteAll(file.get(), "made"));
  }
  // The canonical parent was used: the file is in the real directory.
  EXPECT_EQ(travek::testing::ReadFile(root / "real" / "made"), "made");
  struct stat st {};
  ASSERT_EQ(stat(at("real/made").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);

  for (const char* link : {"filelink", "dangling"}) {
    SCOPED_TRACE(link);
    errno = 0;
    EXPECT_FALSE(travek::CreateOwnerOnlyFile(at(link)));
    EXPECT_EQ(errno, ELOOP);
  }
  EXPECT_EQ(travek::testing::ReadFile(root / "real" / "file"), "x");  // the link's target is untouched
  EXPECT_FALSE(fs::exists(root / "nowhere"));
  EXPECT_FALSE(travek::CreateOwnerOnlyFile(at("missing/file")));  // no parent: no create

  EXPECT_TRUE(travek::CreateOwnerOnlyDir(at("dir")));
  ASSERT_EQ(stat(at("dir").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0700u);
  EXPECT_TRUE(travek::CreateOwnerOnlyDir(at("dir")));  // already there
  EXPECT_FALSE(travek::CreateOwnerOnlyDir(at("dirlink")));  // a link is not the directory
  EXPECT_FALSE(travek::CreateOwnerOnlyDir(at("real/file")));
  EXPECT_FALSE(travek::OpenInCanonicalParent(at("real/"), O_RDONLY));
  EXPECT_EQ(errno, EISDIR);
  umask(oldMask);
}

}  // namespace
