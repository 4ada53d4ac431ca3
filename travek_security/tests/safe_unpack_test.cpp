// The unpack routine on real archives written with libarchive, into real directories: only
// the names asked for arrive, nothing passes a link, nothing refused leaves a trace, and a
// member is judged by its header before it is written.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "archive_writer.h"
#include "dir_tree.h"
#include "testing/testing.h"
#include "travek_security/safe_unpack.h"

namespace {

namespace fs = std::filesystem;
namespace tt = travek::testing;
namespace w = travek::security::testing;
using travek::security::UnpackError;
using travek::security::UnpackRequest;
using travek::security::UnpackResult;
using travek::security::unpack_into;
using travek::security::testing::Tree;

const std::string kIni = "[report]\nplugin = doctor\ntask = memalloc\ntype = \n\n";

// The members of a result archive of the name "out".
std::vector<w::Member> ResultMembers() {
  return {{.name = "out/", .type = AE_IFDIR},
          {.name = "out/report.ini", .data = kIni},
          {.name = "out.tar.gz", .data = "packed"},
          {.name = "db.json", .data = "{}"}};
}

const std::vector<std::string> kResultNames = {"out", "out.tar.gz", "db.json"};

// "out" and directories below it, `depth` names in all.
std::string Deep(std::size_t depth) {
  std::string name = "out";
  for (std::size_t i = 1; i < depth; ++i) name += "/d";
  return name;
}

class Unpack : public ::testing::Test {
 protected:
  Unpack() {
    fs::create_directories(work);
    fs::create_directories(outside);
    tt::WriteFile(outside / "target", "untouched");
  }
  UnpackResult Run(const std::vector<w::Member>& members, UnpackRequest request, w::Filter filter = w::Filter::None) {
    w::WriteArchive(archive, w::Kind::Tar, members, filter);
    request.archive = archive.string();
    return unpack_into(request, work.string());
  }

  tt::TempDir dir{"safe-unpack"};
  fs::path base = fs::canonical(dir.path());
  fs::path work = base / "work";
  fs::path outside = base / "outside";
  fs::path archive = base / "a.tar";
};

TEST_F(Unpack, OnlyTheNamesAskedForArrive) {
  fs::create_directories(work / ".ssh");
  tt::WriteFile(work / ".ssh/authorized_keys", "mine");
  std::vector<w::Member> members = ResultMembers();
  members.insert(members.begin() + 1, {.name = ".ssh/authorized_keys", .data = "the attacker's key"});
  members.push_back({.name = "planted.txt", .data = "x"});
  members.push_back({.name = "./out/../planted.txt", .data = "x"});
  members.push_back({.name = "../outside/escaped", .data = "x"});
  members.push_back({.name = (outside / "absolute").string(), .data = "x"});
  // Not asked for, so never looked at: not even a device refuses the archive.
  members.push_back({.name = "dev", .type = AE_IFCHR});
  const UnpackResult r = Run(members, {.names = kResultNames, .require_all = true});
  ASSERT_TRUE(r) << r.message;
  EXPECT_EQ(Tree(work), (std::map<std::string, std::string>{{".ssh", "/"},
                                                           {".ssh/authorized_keys", "= mine"},
                                                           {"db.json", "= {}"},
                                                           {"out", "/"},
                                                           {"out.tar.gz", "= packed"},
                                                           {"out/report.ini", "= " + kIni}}));
  EXPECT_EQ(Tree(outside), (std::map<std::string, std::string>{{"target", "= untouched"}}));
  EXPECT_EQ(tt::ModeOf(work / "out"), 0700u);
  EXPECT_EQ(tt::ModeOf(work / "out/report.ini") & 0177, 0u);
}

// With a layout, only its paths arrive below the names: every other member is passed over
// unread, whatever it is, and of what the target holds only the layout's files are replaced.
TEST_F(Unpack, OnlyThePathsOfTheLayoutArrive) {
  fs::create_directories(work / "out");
  tt::WriteFile(work / "out/report.ini", "older ini");
  tt::WriteFile(work / "out/mine", "kept");
  std::vector<w::Member> members = ResultMembers();
  for (const char* name : {"out/mine", "out/report.ini.d/x", "out/data/listed/no", "out/data/x/y/z", "./out/other"}) {
    members.push_back({.name = name, .data = "planted"});
  }
  members.push_back({.name = "out/data/listed.d/", .type = AE_IFDIR});
  members.push_back({.name = "out/data/fifo", .type = AE_IFIFO});
  members.push_back({.name = "out/data/link", .type = AE_IFLNK, .link = "/etc"});
  members.push_back({.name = "out/data/listed", .data = "listed"});
  members.push_back({.name = "out/empty/", .type = AE_IFDIR});
  const UnpackResult r = Run(members, {.names = {"out", "db.json"},
                                       .layout = {{.name = "out", .directory = true},
                                                  {.name = "./out/report.ini"},
                                                  {.name = "out/data/listed"},
                                                  {.name = "out/empty", .directory = true},
                                                  {.name = "db.json"},
                                                  {.name = "out.tar.gz"}}});
  ASSERT_TRUE(r) << r.message;
  EXPECT_EQ(Tree(work), (std::map<std::string, std::string>{{"db.json", "= {}"},
                                                           {"out", "/"},
                                                           {"out/data", "/"},
                                                           {"out/data/listed", "= listed"},
                                                           {"out/empty", "/"},
                                                           {"out/mine", "= kept"},
                                                           {"out/report.ini", "= " + kIni}}));
  EXPECT_EQ(tt::ModeOf(work / "out/data"), 0700u);
}

// Files of the same names are replaced (a hard link to a file elsewhere loses only its
// name here), directories are added to, and a name below a listed one arrives with its own
// parent made.
TEST_F(Unpack, FilesAreReplacedAndDirectoriesAddedTo) {
  fs::create_directories(work / "out/memorydiagnostic");
  tt::WriteFile(work / "out/memorydiagnostic/older", "kept");
  tt::WriteFile(work / "out/report.ini", "older ini");
  fs::create_hard_link(outside / "target", work / "db.json");
  const UnpackResult r = Run(ResultMembers(), {.names = kResultNames});
  ASSERT_TRUE(r) << r.message;
  EXPECT_EQ(tt::ReadFile(work / "out/report.ini"), kIni);
  EXPECT_EQ(tt::ReadFile(work / "out/memorydiagnostic/older"), "kept");
  EXPECT_EQ(tt::ReadFile(work / "db.json"), "{}");
  EXPECT_EQ(tt::ReadFile(outside / "target"), "untouched");

  fs::remove_all(work);
  fs::create_directories(work);
  const UnpackResult ini = Run(ResultMembers(), {.names = {"out/report.ini"}});
  ASSERT_TRUE(ini) << ini.message;
  EXPECT_EQ(Tree(work), (std::map<std::string, std::string>{{"out", "/"}, {"out/report.ini", "= " + kIni}}));
}

// A link, or another kind of file, at a name the archive fills refuses the call before
// anything is moved, however deep it lies.
TEST_F(Unpack, AnythingInTheWayRefusesBeforeAnythingMoves) {
  struct Case {
    const char* what;
    std::function<void(const fs::path& work, const fs::path& outside)> plant;
    std::string name;
  };
  const std::vector<Case> cases = {
      {"link to a directory", [](const fs::path& wk, const fs::path& o) { fs::create_directory_symlink(o, wk / "out"); },
       "out"},
      {"link to a file", [](const fs::path& wk, const fs::path& o) { fs::create_symlink(o / "target", wk / "db.json"); },
       "db.json"},
      {"dangling link", [](const fs::path& wk, const fs::path& o) { fs::create_symlink(o / "nothing", wk / "out.tar.gz"); },
       "out.tar.gz"},
      {"link below a directory",
       [](const fs::path& wk, const fs::path& o) {
         fs::create_directories(wk / "out");
         fs::create_symlink(o / "target", wk / "out/report.ini");
       },
       "out/report.ini"},
      {"file where a directory goes", [](const fs::path& wk, const fs::path&) { tt::WriteFile(wk / "out", "x"); }, "out"},
      {"directory where a file goes", [](const fs::path& wk, const fs::path&) { fs::create_directories(wk / "db.json/x"); },
       "db.json"},
      {"FIFO", [](const fs::path& wk, const fs::path&) { ASSERT_EQ(mkfifo((wk / "db.json").c_str(), 0600), 0); },
       "db.json"},
      // Whoever else may write a directory could replace or take what arrives in it.
      {"directory that others may write",
       [](const fs::path& wk, const fs::path&) {
         fs::create_directories(wk / "out");
         fs::permissions(wk / "out", fs::perms(0777));
       },
       "out"},
      {"directory that its group may write",
       [](const fs::path& wk, const fs::path&) {
         fs::create_directories(wk / "out");
         fs::permissions(wk / "out", fs::perms(0770));
       },
       "out"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove_all(work);
    fs::create_directories(work);
    c.plant(work, outside);
    const std::map<std::string, std::string> before = Tree(work);
    const UnpackResult r = Run(ResultMembers(), {.names = kResultNames});
    EXPECT_EQ(r.error, UnpackError::kInTheWay) << r.message;
    EXPECT_EQ(r.name, c.name);
    EXPECT_EQ(Tree(work), before);
    EXPECT_EQ(Tree(outside), (std::map<std::string, std::string>{{"target", "= untouched"}}));
  }
  // A link on the way to a single name asked for.
  fs::remove_all(work);
  fs::create_directories(work);
  fs::create_directory_symlink(outside, work / "out");
  const UnpackResult r = Run(ResultMembers(), {.names = {"out/report.ini"}});
  EXPECT_EQ(r.error, UnpackError::kInTheWay) << r.message;
  EXPECT_EQ(r.message, "'out' already exists as a symbolic link, which is neither followed nor replaced");
  EXPECT_FALSE(fs::exists(outside / "report.ini"));
  // And a directory others may write on that way.
  fs::remove(work / "out");
  fs::create_directory(work / "out");
  fs::permissions(work / "out", fs::perms(0757));
  const UnpackResult open_dir = Run(ResultMembers(), {.names = {"out/report.ini"}});
  EXPECT_EQ(open_dir.error, UnpackError::kInTheWay) << open_dir.message;
  EXPECT_EQ(open_dir.message, "'out' already exists as a directory that other users may write, which is not added to");
  EXPECT_TRUE(fs::is_empty(work / "out"));
}

// Members that are no plain file or directory, larger than allowed, or missing: refused,
// and the working directory stays as it was.
TEST_F(Unpack, RefusedArchivesLeaveNothing) {
  tt::WriteFile(work / "mine", "x");
  struct Case {
    const char* what;
    std::vector<w::Member> members;
    UnpackRequest request;
    UnpackError error;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"symbolic link", {{.name = "out/report.ini", .type = AE_IFLNK, .link = (outside / "target").string()}},
       {.names = {"out"}}, UnpackError::kType, "'out/report.ini' is a symbolic link, which is not unpacked"},
      {"hard link",
       {{.name = "keep", .data = "x"}, {.name = "out/report.ini", .link = "keep", .hardlink = true}},
       {.names = {"out"}}, UnpackError::kType, "'out/report.ini' is a hard link, which is not unpacked"},
      {"device node", {{.name = "out/report.ini", .type = AE_IFCHR}}, {.names = {"out"}}, UnpackError::kType,
       "'out/report.ini' is a character device, which is not unpacked"},
      {"FIFO after a good member", {{.name = "db.json", .data = "{}"}, {.name = "out/report.ini", .type = AE_IFIFO}},
       {.names = kResultNames}, UnpackError::kType, "'out/report.ini' is a FIFO, which is not unpacked"},
      {"over its limit", {{.name = "out/report.ini", .data = std::string(16385, 'k')}},
       {.names = {"out"}, .limits = {{"out/report.ini", 16384}}}, UnpackError::kSize,
       "'out/report.ini' is larger than 16384 bytes"},
      {"over the total", {{.name = "db.json", .data = "12345"}, {.name = "out.tar.gz", .data = "123456"}},
       {.names = kResultNames, .max_total_size = 10}, UnpackError::kSize,
       "the archive's members are larger than 10 bytes in all"},
      // A member passed over is read all the same, if only to skip it: it counts as well.
      {"over the total with a member passed over", {{.name = "db.json", .data = "12345"}, {.name = "x", .data = "123456"}},
       {.names = kResultNames, .max_total_size = 10}, UnpackError::kSize,
       "the archive's members are larger than 10 bytes in all"},
      {"missing", {{.name = "db.json", .data = "{}"}}, {.names = kResultNames, .require_all = true},
       UnpackError::kMissing, "'out' is not in the archive"},
      {"file and directory", {{.name = "out", .data = "x"}, {.name = "out/report.ini", .data = "x"}},
       {.names = {"out"}}, UnpackError::kArchive, "'out' is in the archive as a file and as a directory"},
      {"directory where a file is asked for", {{.name = "out/report.ini/x", .data = "x"}},
       {.names = {"out/report.ini"}, .limits = {{"out/report.ini", 16384}}}, UnpackError::kType,
       "'out/report.ini' is a directory, which is not unpacked as a file"},
      // At a path of a layout, only its kind.
      {"directory where the layout has a file", {{.name = "out/report.ini/", .type = AE_IFDIR}},
       {.names = {"out"}, .layout = {{.name = "out/report.ini"}}}, UnpackError::kType,
       "'out/report.ini' is a directory, which is not unpacked as a file"},
      {"file where the layout has a directory", {{.name = "out/data", .data = "x"}},
       {.names = {"out"}, .layout = {{.name = "out/data", .directory = true}}}, UnpackError::kType,
       "'out/data' is a file, which is not unpacked as a directory"},
      {"link at a path of the layout", {{.name = "out/data", .type = AE_IFLNK, .link = "/etc"}},
       {.names = {"out"}, .layout = {{.name = "out/data", .directory = true}}}, UnpackError::kType,
       "'out/data' is a symbolic link, which is not unpacked"},
      // Every level is a descriptor when the tree is moved or removed: a tree thousands deep
      // would outlast the descriptor limit, and the private directory its removal.
      {"too deep", {{.name = Deep(65) + "/f", .data = "x"}}, {.names = {"out"}}, UnpackError::kArchive,
       "'" + Deep(65) + "/f' lies more than 64 names deep, which is not unpacked"},
      {"control characters in a name", {{.name = "out/\x1b]0;x\x07\x1b[2J\n", .type = AE_IFIFO}}, {.names = {"out"}},
       UnpackError::kType, "'out/\\x1b]0;x\\x07\\x1b[2J\\x0a' is a FIFO, which is not unpacked"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const UnpackResult r = Run(c.members, c.request);
    EXPECT_EQ(r.error, c.error);
    EXPECT_EQ(r.message, c.message);
    EXPECT_EQ(Tree(work), (std::map<std::string, std::string>{{"mine", "= x"}}));
  }
  // A hard link's data counts too, passed over or not: refused from its header.
  {
    const std::string link_name = "elsewhere/" + std::string(120, 'l');
    w::WriteArchive(archive, w::Kind::Tar,
                    {{.name = "db.json", .data = "{}"}, {.name = link_name, .link = "db.json", .hardlink = true}});
    std::string tar = tt::ReadFile(archive);
    tar.insert(w::DeclareHardLinkData(tar, 4096), std::string(4096, '\0'));
    tt::WriteFile(archive, tar);
    const UnpackResult r = unpack_into({.archive = archive.string(), .names = kResultNames, .max_total_size = 4000},
                                       work.string());
    EXPECT_EQ(r.error, UnpackError::kSize) << r.message;
    EXPECT_EQ(r.message, "the archive's members are larger than 4000 bytes in all");
    EXPECT_EQ(Tree(work), (std::map<std::string, std::string>{{"mine", "= x"}}));
  }
  // At its limit a member passes, and so does a name 64 deep.
  const UnpackResult at_limit = Run({{.name = "out/report.ini", .data = std::string(16384, 'k')}},
                                    {.names = {"out"}, .limits = {{"out/report.ini", 16384}}});
  EXPECT_TRUE(at_limit) << at_limit.message;
  fs::remove_all(work / "out");
  const UnpackResult deep = Run({{.name = Deep(63) + "/f", .data = "x"}}, {.names = {"out"}});
  EXPECT_TRUE(deep) << deep.message;
  fs::remove_all(work / "out");
  // A member that would leave less free space than asked is not begun.
  const UnpackResult no_room = Run(ResultMembers(), {.names = kResultNames, .min_free_space = UINT64_MAX});
  EXPECT_EQ(no_room.error, UnpackError::kNoRoom);
  EXPECT_TRUE(no_room.message.starts_with("'out/report.ini' needs 50 bytes, and the file system has ")) << no_room.message;
  EXPECT_EQ(Tree(work), (std::map<std::string, std::string>{{"mine", "= x"}}));

  for (const auto& [what, write] : std::vector<std::pair<const char*, std::function<void()>>>{
           {"no archive", [&] { fs::remove(archive); }},
           {"no tar", [&] { tt::WriteFile(archive, std::string(3000, 'z')); }},
           {"a FIFO", [&] { ASSERT_EQ(mkfifo(archive.c_str(), 0600), 0); }}}) {
    SCOPED_TRACE(what);
    fs::remove(archive);
    write();
    fs::remove_all(work);
    fs::create_directories(work);
    const UnpackResult r = unpack_into({.archive = archive.string(), .names = kResultNames}, work.string());
    EXPECT_EQ(r.error, UnpackError::kArchive) << r.message;
    EXPECT_TRUE(fs::is_empty(work));
  }
}

// Archives unpacked into one staging directory reach the target only when moved: an archive
// inside another is unpacked from there, what is in the way is found without moving
// anything, and what is not moved goes with the staging directory.
TEST_F(Unpack, StagedArchivesReachTheTargetOnlyWhenMoved) {
  w::WriteArchive(base / "inner.tar", w::Kind::Tar, {{.name = "out/data/report.json", .data = "\"text\""}});
  std::vector<w::Member> members = ResultMembers();
  members[2].data = tt::ReadFile(base / "inner.tar");
  w::WriteArchive(archive, w::Kind::Tar, members);
  fs::create_directory_symlink(outside, work / "db.json");
  {
    travek::security::Staging staging(work.string());
    ASSERT_GE(staging.fd(), 0);
    const UnpackResult outer = staging.unpack({.archive = archive.string(), .names = kResultNames});
    ASSERT_TRUE(outer) << outer.message;
    const UnpackResult inner = staging.unpack({.archive = staging.path_of("out.tar.gz"), .names = {"out"}});
    ASSERT_TRUE(inner) << inner.message;
    // Nothing but the hidden staging directory is new in the target.
    std::map<std::string, std::string> visible = Tree(work);
    std::erase_if(visible, [](const auto& entry) { return entry.first.starts_with(".unpack-"); });
    EXPECT_EQ(visible, (std::map<std::string, std::string>{{"db.json", "-> " + outside.string()}}));
    EXPECT_EQ(staging.check_move({"db.json"}).error, UnpackError::kInTheWay);
    const UnpackResult moved = staging.move({"out"});
    ASSERT_TRUE(moved) << moved.message;
  }
  EXPECT_EQ(Tree(work), (std::map<std::string, std::string>{{"db.json", "-> " + outside.string()},
                                                           {"out", "/"},
                                                           {"out/data", "/"},
                                                           {"out/data/report.json", "= \"text\""},
                                                           {"out/report.ini", "= " + kIni}}));
  EXPECT_EQ(Tree(outside), (std::map<std::string, std::string>{{"target", "= untouched"}}));
}

// The size in the header decides before a byte is written: with a file-size limit far
// below the member's size, the call refuses by size rather than failing halfway through a
// write. The member is compressible, a few MiB of it in a small archive.
TEST_F(Unpack, SizeIsJudgedBeforeWriting) {
  w::WriteArchive(archive, w::Kind::Tar, {{.name = "big/report.ini", .data = std::string(4 << 20, '\0')}},
                  w::Filter::Gzip);
  EXPECT_LT(fs::file_size(archive), 64u << 10);
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    signal(SIGXFSZ, SIG_IGN);
    const rlimit limit{64 << 10, 64 << 10};
    setrlimit(RLIMIT_FSIZE, &limit);
    const UnpackResult r =
        unpack_into({.archive = archive.string(), .names = {"big/report.ini"}, .limits = {{"big/report.ini", 16384}}},
                    work.string());
    _exit(r.error == UnpackError::kSize ? 0 : r.error == UnpackError::kSystem ? 2 : 3);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  EXPECT_TRUE(fs::is_empty(work));
}

}  // namespace
