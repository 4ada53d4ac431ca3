/*
 * Tests how the install root and the tool directory are derived from a base path, and how symbolic
 * links are found in paths and trees. The path rules are run as a table in which each derived root
 * is fed on to the tool directory rule. The link checks work on a real temporary tree and return
 * text, where an empty string means that no link was found. The last test adds links to one tree
 * step by step, so the order of its steps matters.
 */
#include "collector_common/install_paths.h"

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "testing/testing.h"

namespace {

namespace fs = std::filesystem;
using travek::cli::check_path_soft_link;
using travek::cli::check_subdir_soft_links;
using travek::cli::PathUtil;
using travek::cli::tool_dir_for_root;

TEST(InstallPaths, RootAndToolDirectory) {
  struct Case {
    std::string base;
    std::string root;
    std::string tool;
  };
  // With "/Travek/" in the base, the root runs through its last occurrence: "/a/Travek/b/Travek/c"
  // gives "/a/Travek/b/Travek/". A root that ends in Travek gets the travekplugins level in its
  // tool directory, any other root here does not.
  for (const Case& c : std::vector<Case>{
           {"/opt/Travek/tools/bin", "/opt/Travek/", "/opt/Travek/travekplugins/sys_diagnosis/components/tool/"},
           {"/a/Travek/b/Travek/c", "/a/Travek/b/Travek/", "/a/Travek/b/Travek/travekplugins/sys_diagnosis/components/tool/"},
           {"/opt/Travek/travekplugins/sys_diagnosis/components/tool", "/opt/Travek/",
            "/opt/Travek/travekplugins/sys_diagnosis/components/tool/"},
           {"/src/Pemberlan/build/bin", "/src/Pemberlan", "/src/Pemberlan/sys_diagnosis/components/tool/"},
           {"/usr/local/bin", "/usr/lo", "/usr/lo/sys_diagnosis/components/tool/"},
       }) {
    EXPECT_EQ(PathUtil::root_dir_for(c.base, "/"), c.root) << c.base;
    EXPECT_EQ(tool_dir_for_root(c.root), c.tool) << c.base;
  }
  travek::testing::TempDir cwd;
  // For a base inside a virtual environment the root comes from the working directory, passed as
  // the second argument, and not from the base.
  const std::string venv = "/root/.cache/pypoetry/virtualenvs/x-py3/lib/python3/site-packages/bin";
  EXPECT_EQ(PathUtil::root_dir_for(venv, cwd.path().string()), fs::canonical(cwd.path()).string() + "/Travek");
  EXPECT_EQ(tool_dir_for_root(fs::canonical(cwd.path()).string() + "/Travek"),
            fs::canonical(cwd.path()).string() + "/Travek/travekplugins/sys_diagnosis/components/tool/");
  EXPECT_EQ(travek::cli::VERSION, "26.2.RC1");
  EXPECT_EQ(travek::cli::TimeOut::MAX, 864000);
}

// Builds a real directory with a subdirectory, a link to that directory and a link to nothing. The
// root is resolved first so that a link above the temporary directory cannot affect the results.
class SoftLinks : public ::testing::Test {
 protected:
  void SetUp() override {
    root = fs::canonical(tmp.path()).string();
    fs::create_directories(root + "/real/sub");
    fs::create_symlink(root + "/real", root + "/linked");
    fs::create_symlink(root + "/nowhere", root + "/dangling");
  }
  travek::testing::TempDir tmp;
  std::string root;
};

TEST_F(SoftLinks, PathCheck) {
  EXPECT_EQ(check_path_soft_link(root + "/real"), "");
  EXPECT_EQ(check_path_soft_link(root + "/real/"), "");
  EXPECT_EQ(check_path_soft_link(root + "/real/../real/sub"), "");
  EXPECT_EQ(check_path_soft_link(root + "/real/missing"), "");
  EXPECT_EQ(check_path_soft_link(root + "/linked"), root + "/linked is link");
  // sub is a real directory, but it is reached through a link. The message names the whole path
  // that was asked about, not the link inside it.
  EXPECT_EQ(check_path_soft_link(root + "/linked/sub"), root + "/linked/sub is link");
  EXPECT_EQ(check_path_soft_link(root + "/dangling"), root + "/dangling is link");
  // Under a link but missing: nothing exists there to refuse.
  EXPECT_EQ(check_path_soft_link(root + "/linked/missing"), "");
  const fs::path before = fs::current_path();
  fs::current_path(root);
  EXPECT_EQ(check_path_soft_link("real/sub"), "");
  // The message repeats the relative path as given instead of the absolute one.
  EXPECT_EQ(check_path_soft_link("linked/sub"), "linked/sub is link");
  fs::current_path(before);
}

TEST_F(SoftLinks, SubdirCheckFindsTheFirstLinkTopDown) {
  EXPECT_EQ(check_subdir_soft_links(root + "/real"), "");
  // A missing path, like the plain file below, has no entries to walk and so counts as free of
  // links.
  EXPECT_EQ(check_subdir_soft_links(root + "/absent"), "");
  travek::testing::WriteFile(root + "/real/file", "x");
  EXPECT_EQ(check_subdir_soft_links(root + "/real/file"), "");
  // So far the one link in the tree lies a level down, so the walk has to descend to find it.
  fs::create_symlink(root + "/real/file", root + "/real/sub/to-file");
  EXPECT_EQ(check_subdir_soft_links(root + "/real"), root + "/real/sub/to-file is link");
  // A link at the top level is found before anything in subdirectories.
  fs::create_symlink(root + "/real/sub", root + "/real/to-dir");
  // This link points to a directory, so it counts among the directory entries. That is why the
  // dangling link added next is reported ahead of it.
  EXPECT_EQ(check_subdir_soft_links(root + "/real"), root + "/real/to-dir is link");
  fs::create_symlink(root + "/gone", root + "/real/dangling");
  // Non-directory entries (a dangling link is one) come before directory entries.
  EXPECT_EQ(check_subdir_soft_links(root + "/real/"), root + "/real/dangling is link");
}

}  // namespace
