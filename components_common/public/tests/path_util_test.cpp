// The install root from executable paths, install.ini, the users' default home and the
// getters that must not leave the tree.
#include "support/path_util.h"

#include <filesystem>

#include "testing/fake_machine.h"
#include "testing/testing.h"

namespace {

namespace fs = std::filesystem;
using travek::support::path_util::InstallLayout;
using travek::support::path_util::InstallSources;
using travek::support::path_util::PathUtil;
using travek::testing::TempDir;
using travek::testing::WriteFile;

// The root is cut out of the text of the path, so none of these directories need to exist. Roots
// taken at a "Travek" directory keep their closing slash, the others have none.
TEST(InstallRoot, FromTheExecutablePath) {
  struct Case {
    std::string executable;
    std::string root;
  };
  // With two "Travek" directories the last one counts. A path that ends in "Travek" has no root,
  // since the name must be a directory above the executable. The TravekFrameworkBackend case gets
  // "Travek" appended to that directory instead of being cut at it.
  for (const Case& c : std::vector<Case>{
           {"/opt/Travek/tools/allocwatch", "/opt/Travek/"},
           {"/opt/Travek/travekplugins/sys_diagnosis/components/tool/allocwatch", "/opt/Travek/"},
           {"/a/Travek/b/Travek/c/allocwatch", "/a/Travek/b/Travek/"},
           // A sibling tool's own executable, also inside a suite tree: its directory.
           {"/srv/Travek/ombrel/ombrel", "/srv/Travek/ombrel"},
           {"/srv/tools/dorvash/preprocess_parser_x86", "/srv/tools/dorvash"},
           {"/x/y/dorvash/travekplugins/bin/makefile_parser", "/x/y/dorvash"},
           {"/home/dev/TravekFrameworkBackend/build/bin/tool", "/home/dev/TravekFrameworkBackend/Travek"},
           // No install tree: no root (neither a virtual environment nor a prefix of the path).
           {"/srv/ab/allocwatch", ""},
           {"/root/.cache/pypoetry/virtualenvs/t-py3/lib/python3/site-packages/bin/tool", ""},
           {"/opt/Travek", ""},
       }) {
    EXPECT_EQ(PathUtil::root_dir_for(c.executable), c.root) << c.executable;
  }
}

TEST(InstallRoot, PathsBelowTheRootAndNoneWithoutOne) {
  TempDir home;
  // The empty temporary home keeps an install.ini of the test machine out of the layout.
  const InstallLayout layout(InstallSources{.executable = "/opt/Travek/tools/allocwatch", .home = home.path()});
  EXPECT_EQ(layout.BASE_LOG_DIR(), "/opt/Travek/logs/components_log");
  EXPECT_EQ(PathUtil::get_log_dir_path(layout), "/opt/Travek/logs");
  EXPECT_EQ(PathUtil::get_libscrivo_path(layout), "/opt/Travek/tools/log/lib/libscrivo.so");
  EXPECT_EQ(layout.TRAVEK_SERVER_PATH(), "/opt/Travek/tools/rpc_cluster/server/storage/server/");
  EXPECT_EQ(PathUtil::get_workspace_dir_path("alice", layout), "/opt/Travek/workspace/alice");
  // Only the middle part of the dotted identifier, "perf", enters the file name.
  EXPECT_EQ(PathUtil::get_nginx_status_dir_path("sys.perf.v1", layout), "/opt/Travek/config/tmp/.tmp_perf_nginx.ini");

  const InstallLayout none(InstallSources{.executable = "/srv/ab/allocwatch", .home = home.path()});
  EXPECT_EQ(none.root(), "");
  // Without a root the result is empty, not "logs/components_log", which would be a relative path
  // and land in whatever the current directory is.
  EXPECT_EQ(none.BASE_LOG_DIR(), "");
  EXPECT_EQ(PathUtil::get_libscrivo_path(none), "");
  EXPECT_EQ(PathUtil::get_components_log_dir_path(none), "");
}

TEST(InstallRoot, NamesThatWouldLeaveTheTreeAreRefused) {
  TempDir home;
  const InstallLayout layout(InstallSources{.executable = "/opt/Travek/tools/allocwatch", .home = home.path()});
  // A name has to be a single path element: a slash anywhere or the name ".." is refused before a
  // path is handed out.
  for (const std::string name : {"../etc", "a/b", "..", "/etc"}) {
    EXPECT_THROW(PathUtil::get_workspace_dir_path(name, layout), std::invalid_argument) << name;
  }
  // Here the part between the dots is what could leave the tree: one with a slash, one made of
  // dots alone, and an identifier that has no such part at all.
  for (const std::string id : {"sys./../x.v1", "sys....v1", "sys.a/b.v1", "nodots"}) {
    EXPECT_THROW(PathUtil::get_nginx_status_dir_path(id, layout), std::invalid_argument) << id;
  }
}

// A line counts when it has exactly one "=", a key before it and no "#" at its start. The line end
// goes, with or without a carriage return, but blanks around key and value stay.
TEST(InstallIni, LinesThatCount) {
  TempDir dir;
  WriteFile(dir / "install.ini",
            "INSTALL_PATH=/srv/suite\r\n"
            "=x\n"
            "#COMMENT=1\n"
            "a=b=c\n"
            " key = value \n"
            "no separator\n"
            "\n"
            "EMPTY=\n"
            "last=line");
  // "a=b=c" is missing because of its second "=", while "EMPTY=" is kept with an empty value. The
  // last line counts without a line feed.
  const std::map<std::string, std::string> expected = {
      {"INSTALL_PATH", "/srv/suite"}, {" key ", " value "}, {"EMPTY", ""}, {"last", "line"}};
  EXPECT_EQ(PathUtil::read_install_ini((dir / "install.ini").string()), expected);
  // A missing file reads like an empty one; it does not throw.
  EXPECT_TRUE(PathUtil::read_install_ini((dir / "missing.ini").string()).empty());
}

TEST(InstallIni, InstallPathIsTheRealPathOfAnExistingDirectoryElseOpt) {
  TempDir home;
  fs::create_directories(home / "real/dir");
  fs::create_symlink(home / "real", home / "link");
  fs::create_directories(home / "Travek/conf");
  // Each call replaces the ini file before building a new layout, so the expectations on one
  // layout come before the next call.
  const auto layout_with = [&](const std::string& ini) {
    WriteFile(home / "Travek/conf/install.ini", ini);
    return InstallLayout(InstallSources{.executable = "/opt/Travek/tools/x", .home = home.path()});
  };
  const InstallLayout linked = layout_with("INSTALL_PATH=" + (home / "link/dir").string() + "\n");
  // The two getters differ on purpose: the install path is resolved through the link, to real/dir,
  // while the temporary path is built on the text as configured, link/dir.
  EXPECT_EQ(linked.TRAVEK_INSTALL_PATH(), fs::canonical(home / "real/dir").string());
  EXPECT_EQ(linked.TMP_PATH(), (home / "link/dir/Travek/tmp_logs/").string());
  // Blanks around "=" make another key: the default applies.
  const InstallLayout spaced = layout_with("INSTALL_PATH = " + (home / "real").string() + "\n");
  EXPECT_EQ(spaced.INSTALL_INI().count("INSTALL_PATH "), 1u);
  // The expected value is resolved as well, since /opt may itself be a link; the directory must
  // exist for this.
  EXPECT_EQ(spaced.TRAVEK_INSTALL_PATH(), fs::canonical("/opt").string());
  EXPECT_EQ(spaced.TMP_PATH(), "/opt/Travek/tmp_logs/");
}

// The first line that begins with HOME= decides, and its value must be an existing directory once
// trailing blanks and the line end are cut. In every other case the answer is /home: a leading
// blank disqualifies the line, and a second HOME= run into the same line makes a path that does
// not exist.
TEST(HomePath, FromTheUseraddFile) {
  TempDir dir;
  const std::string existing = dir.path().string();
  struct Case {
    std::optional<std::string> text;  // nullopt: no file
    std::string home;
  };
  for (const Case& c : std::vector<Case>{
           {std::nullopt, "/home"},
           {"SHELL=/bin/sh\nHOME=" + existing + "\nHOME=/other\n", existing},
           {"HOME=" + existing + "  \r\n", existing},
           {"HOME=" + existing + "/missing\n", "/home"},
           {"HOME=" + existing + "HOME=" + existing + "\n", "/home"},
           {"  HOME=" + existing + "\n", "/home"},
           {"HOME=\n", "/home"},
           {"SHELL=/bin/sh\n", "/home"},
       }) {
    const fs::path file = dir / "useradd";
    // Removing the file first keeps the cases independent and leaves the nullopt case with no
    // file.
    fs::remove(file);
    if (c.text) WriteFile(file, *c.text);
    EXPECT_EQ(PathUtil::home_path_from(file.string()), c.home) << c.text.value_or("(no file)");
  }
  // A directory in the file's place can be named but not read as text, and must fall back in the
  // same way.
  fs::create_directory(dir / "adir");
  EXPECT_EQ(PathUtil::home_path_from((dir / "adir").string()), "/home");
}

// The real /etc/default/useradd, replaced by a fixture in a private mount namespace: the
// running program's home and its install.ini come from it.
TEST(HomePath, TheSystemUseraddFileGivesTheHomeOfInstallIni) {
  // Binding over a file under /etc in a mount namespace needs root.
  TRAVEK_REQUIRE_ROOT();
  TempDir dir;
  // The paths are compared as text with a resolved install path, so the fixture's own path has to
  // be free of links too.
  const fs::path home = fs::canonical(dir.path());
  fs::create_directories(home / "Travek/conf");
  fs::create_directories(home / "suite");
  WriteFile(home / "Travek/conf/install.ini", "INSTALL_PATH=" + (home / "suite").string() + "\n");
  WriteFile(home / "useradd", "GROUP=100\nHOME=" + home.string() + "\n");
  travek::testing::FakeMachine machine;
  machine.binds.emplace_back(home / "useradd", travek::support::path_util::kUseraddPath);
  const travek::testing::RunResult result = travek::testing::RunInFakeMachine(machine, [&] {
    // No home is given here, unlike in the other tests, which forces the layout to look it up in
    // the useradd file.
    const InstallLayout layout(InstallSources{.executable = "/opt/Travek/tools/allocwatch"});
    const bool ok = PathUtil::get_home_path(layout) == home.string() &&
                    layout.TRAVEK_INSTALL_PATH() == (home / "suite").string();
    // The verdict travels back as an exit code, 0 only when both the home and the install path
    // came from the fixture.
    return ok ? 0 : 1;
  });
  EXPECT_EQ(result.exitCode, 0) << result.err;
}

}  // namespace
