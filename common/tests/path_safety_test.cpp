#include "common/path_safety.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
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

// Only a regular file is opened, never through a link at the name, and a FIFO without a
// writer does not hold the open; the descriptor handed out blocks again.
TEST_F(PathSafety, OpenRegularFileOpensOnlyARegularFileAndNeverBlocks) {
  ASSERT_EQ(mkfifo(at("fifo").c_str(), 0600), 0);
  struct Case {
    std::string name;
    int error;  // 0: opened
  };
  const Case cases[] = {
      {"real/file", 0}, {"dirlink/file", 0}, {"filelink", ELOOP}, {"dangling", ELOOP},
      {"fifo", EINVAL}, {"real/sub", EISDIR}, {"missing", ENOENT},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    errno = 0;
    const travek::UniqueFd fd = travek::OpenRegularFile(at(c.name), O_RDONLY);
    EXPECT_EQ(static_cast<bool>(fd), c.error == 0);
    if (fd) {
      EXPECT_EQ(fcntl(fd.get(), F_GETFL) & O_NONBLOCK, 0);
    } else {
      EXPECT_EQ(errno, c.error);
    }
  }
  EXPECT_FALSE(travek::OpenRegularFile(at("real/sub"), O_RDWR));
  EXPECT_EQ(errno, EISDIR);
  EXPECT_FALSE(fs::exists(root / "nowhere"));
}

// A directory a task owns is made by it alone (nothing found at the name is taken over) and
// removed only while it is still that directory.
TEST_F(PathSafety, OwnDirectoryIsMadeExclusivelyAndRemovedOnlyWhileItIsTheSame) {
  travek::FileId id;
  ASSERT_TRUE(travek::CreateOwnDir(at("own"), &id));
  struct stat st {};
  ASSERT_EQ(lstat(at("own").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0700u);
  EXPECT_EQ(id, (travek::FileId{st.st_dev, st.st_ino}));
  for (const char* taken : {"own", "real", "dirlink", "dangling", "real/file"}) {
    SCOPED_TRACE(taken);
    errno = 0;
    EXPECT_FALSE(travek::CreateOwnDir(at(taken)));
    EXPECT_EQ(errno, EEXIST);
  }
  EXPECT_FALSE(fs::exists(root / "nowhere"));

  // Put aside and replaced by somebody's directory, then by a link: neither is removed.
  fs::create_directories(root / "own" / "deep" / "er");
  travek::testing::WriteFile(root / "own" / "deep" / "er" / "f", "x");
  fs::create_symlink(root / "real", root / "own" / "deep" / "link");
  fs::rename(root / "own", root / "aside");
  fs::create_directory(root / "own");
  travek::testing::WriteFile(root / "own" / "theirs", "x");
  errno = 0;
  EXPECT_FALSE(travek::RemoveOwnDir(at("own"), id));
  EXPECT_EQ(errno, ESTALE);
  EXPECT_TRUE(fs::exists(root / "own" / "theirs"));
  fs::remove_all(root / "own");
  fs::create_directory_symlink(root / "aside", root / "own");
  EXPECT_FALSE(travek::RemoveOwnDir(at("own"), id));
  EXPECT_EQ(errno, ESTALE);
  EXPECT_TRUE(fs::exists(root / "aside" / "deep" / "er" / "f"));
  fs::remove(root / "own");
  // Back under its name: removed with all in it, the link without what it points to.
  fs::rename(root / "aside", root / "own");
  EXPECT_TRUE(travek::RemoveOwnDir(at("own"), id));
  EXPECT_FALSE(fs::exists(root / "own"));
  EXPECT_EQ(travek::testing::ReadFile(root / "real" / "file"), "x");
  EXPECT_TRUE(fs::is_directory(root / "real" / "sub"));
  errno = 0;
  EXPECT_FALSE(travek::RemoveOwnDir(at("own"), id));
  EXPECT_EQ(errno, ENOENT);
}

TEST_F(PathSafety, OpenDirBelowFollowsNoLink) {
  const travek::UniqueFd top(open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  ASSERT_TRUE(top);
  for (const char* path : {"real/sub", "real//sub/", "./real/./sub", ""}) {
    SCOPED_TRACE(path);
    const travek::UniqueFd dir = travek::OpenDirBelow(top.get(), path);
    ASSERT_TRUE(dir);
    struct stat got {}, want {};
    ASSERT_EQ(fstat(dir.get(), &got), 0);
    ASSERT_EQ(stat(std::string(path).empty() ? root.c_str() : at(path).c_str(), &want), 0);
    EXPECT_EQ(got.st_ino, want.st_ino);
  }
  struct Refused {
    const char* path;
    int error;
  };
  for (const Refused& r : {Refused{"dirlink", ENOTDIR}, Refused{"dirlink/sub", ENOTDIR}, Refused{"real/file", ENOTDIR},
                           Refused{"real/../real", EINVAL}, Refused{"missing/sub", ENOENT}}) {
    SCOPED_TRACE(r.path);
    errno = 0;
    EXPECT_FALSE(travek::OpenDirBelow(top.get(), r.path));
    EXPECT_EQ(errno, r.error);
  }
}

}  // namespace
