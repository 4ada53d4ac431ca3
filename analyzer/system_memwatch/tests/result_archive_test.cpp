// The result archive on real files: what export_task_info packs (members, order, modes,
// report.ini bytes, db.json text), what stops it, the extraction's own refusals, and the
// installed allocwatch's memalloc-report on a real archive and on hostile ones.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <limits.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <map>
#include <tuple>

#include <nlohmann/json.hpp>

#include "archive_writer.h"
#include "common/posix.h"
#include "memwatch/cli_export_util.h"
#include "memwatch/result_archive.h"
#include "tar_reader.h"
#include "testing/fake_machine.h"
#include "testing/testing.h"

namespace {

namespace fs = std::filesystem;
namespace tt = travek::testing;
namespace sec = travek::security::testing;
using json = nlohmann::ordered_json;
using memwatch_test::MemberData;
using memwatch_test::ReadTar;
using memwatch_test::TarEntry;

// What one standard stream received while the object lived.
class CaptureFd {
 public:
  explicit CaptureFd(int fd) : fd_(fd), saved_(dup(fd)), file_(fs::temp_directory_path() / ("capture-" + std::to_string(getpid()) + "-" + std::to_string(fd))) {
    const int out = open(file_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    dup2(out, fd_);
    close(out);
  }
  ~CaptureFd() {
    dup2(saved_, fd_);
    close(saved_);
    fs::remove(file_);
  }
  std::string text() const { return tt::ReadFile(file_); }

 private:
  int fd_;
  int saved_;
  fs::path file_;
};

const std::string kReportIni = "[report]\nplugin = doctor\ntask = memalloc\ntype = \n\n";

// The identity of the directory at the path, as the task that made it keeps it.
travek::FileId IdOf(const fs::path& dir) {
  struct stat st {};
  EXPECT_EQ(lstat(dir.c_str(), &st), 0) << dir;
  return {st.st_dev, st.st_ino};
}

class ExportTest : public ::testing::Test {
 protected:
  ExportTest() : base(fs::canonical(dir.path())), out(base / "out"), data(out / "memorydiagnostic/data") {
    fs::create_directories(data / "log");
    for (const fs::path& d : {out, out / "memorydiagnostic", data, data / "log"}) fs::permissions(d, fs::perms(0700));
    tt::WriteFile(data / "usage.txt", "1,3,/opt/Travek/tool/libbpf_memleak", 0600);
    tt::WriteFile(data / "report.json", "\"the sampler's report\"", 0600);
    tt::WriteFile(data / "task_status.json", R"({"error_info_list": [], "success_info": "0100090003"})", 0600);
    tt::WriteFile(data / "memwatch.db", "SQLite format 3", 0600);
    tt::WriteFile(data / "log/collection.log", "Collection start\n", 0600);
  }

  json Record() const {
    return {{"app_dir", ""},           {"app_param", ""},     {"diagnostic_target", "Attach to Process"},
            {"process_pid", 4242},     {"max", 4096},         {"min", nullptr},
            {"output_dir", out.string()}, {"result_dir", (out / "memorydiagnostic").string()},
            {"topN", 5},               {"usage_duration", 2147483647}, {"usage_interval", 1}};
  }

  tt::TempDir dir{"memwatch-export"};
  fs::path base;
  fs::path out;
  fs::path data;
};

TEST_F(ExportTest, PacksTheWorkDirectoryIntoTheResultArchive) {
  ASSERT_TRUE(travek::memwatch::CliExportUtil().export_task_info(Record(), IdOf(out)));
  EXPECT_FALSE(fs::exists(out));
  const fs::path archive = base / "out.tar";
  ASSERT_TRUE(fs::exists(archive));
  EXPECT_EQ(tt::ModeOf(archive), 0400u);

  const std::vector<TarEntry> members = ReadTar(archive);
  EXPECT_EQ(memwatch_test::LayoutOf(members), memwatch_test::ResultArchiveLayout("out"));
  EXPECT_EQ(MemberData(members, "out/report.ini"), kReportIni);
  EXPECT_EQ(MemberData(members, "db.json"), R"({
    "package_type": "bare",
    "task_record_infos": [
        {
            "analysisTarget": "Attach to Process",
            "analysisType": "memory_diagnostic",
            "diagnosticType": [
                "usage"
            ],
            "taskname": "out",
            "min": null,
            "max": 4096,
            "topN": 5,
            "usage_duration": 3,
            "usage_interval": 1,
            "process_pid": 4242,
            "appDir": "",
            "appParameters": ""
        }
    ],
    "version": "26.2.RC1"
})");

  const fs::path inner = base / "inner.tar.gz";
  tt::WriteFile(inner, MemberData(members, "out.tar.gz"));
  std::vector<std::string> names;
  for (const auto& m : ReadTar(inner)) names.push_back(m.name);
  EXPECT_EQ(names, (std::vector<std::string>{"out/", "out/memorydiagnostic/", "out/memorydiagnostic/data/",
                                             "out/memorydiagnostic/data/log/",
                                             "out/memorydiagnostic/data/log/collection.log",
                                             "out/memorydiagnostic/data/memwatch.db",
                                             "out/memorydiagnostic/data/report.json",
                                             "out/memorydiagnostic/data/task_status.json",
                                             "out/memorydiagnostic/data/usage.txt"}));
  EXPECT_EQ(MemberData(ReadTar(inner), "out/memorydiagnostic/data/report.json"), "\"the sampler's report\"");
}

TEST_F(ExportTest, WithoutUsageFileTheDurationIsLeftOut) {
  fs::remove(data / "usage.txt");
  CaptureFd err(STDERR_FILENO);
  ASSERT_TRUE(travek::memwatch::CliExportUtil().export_task_info(Record(), IdOf(out)));
  EXPECT_NE(err.text().find("[WARNING]File 'usage.txt' does not exist."), std::string::npos) << err.text();
  const std::string db = MemberData(ReadTar(base / "out.tar"), "db.json");
  EXPECT_EQ(db.find("usage_duration"), std::string::npos) << db;
  EXPECT_NE(db.find("\"topN\": 5,\n            \"usage_interval\": 1,"), std::string::npos) << db;
}

TEST_F(ExportTest, RefusalsLeaveNoArchive) {
  {
    // A link anywhere below the result directory stops the export before anything is packed.
    fs::create_symlink("/etc/passwd", data / "evil");
    CaptureFd err(STDERR_FILENO);
    EXPECT_FALSE(travek::memwatch::CliExportUtil().export_task_info(Record(), IdOf(out)));
    EXPECT_NE(err.text().find("[ERROR]" + (data / "evil").string() + " is link"), std::string::npos) << err.text();
    EXPECT_FALSE(fs::exists(base / "out.tar"));
    EXPECT_TRUE(fs::exists(data / "usage.txt"));  // the work directory is finalize's to remove
    fs::remove(data / "evil");
  }
  {
    // An O.tar that appeared after the options were checked is somebody's: never replaced.
    // The collection stays in O, packed as far as it goes, and the export says where.
    tt::WriteFile(base / "out.tar", "not ours");
    CaptureFd err(STDERR_FILENO);
    travek::memwatch::CliExportUtil exporter;
    EXPECT_FALSE(exporter.export_task_info(Record(), IdOf(out)));
    EXPECT_TRUE(exporter.output_kept());
    EXPECT_NE(err.text().find("[ERROR]Package file failed: File exists: '" + (base / "out.tar").string() + "'"),
              std::string::npos)
        << err.text();
    EXPECT_NE(err.text().find("[ERROR]The collection is kept in " + out.string() +
                              ": out.tar.gz, out/report.ini and db.json there are what " + (base / "out.tar").string() +
                              " would hold."),
              std::string::npos)
        << err.text();
    EXPECT_EQ(tt::ReadFile(base / "out.tar"), "not ours");
    EXPECT_EQ(tt::NamesIn(out), (std::vector<std::string>{"db.json", "out", "out.tar.gz"}));
    EXPECT_EQ(tt::ReadFile(out / "out/report.ini"), kReportIni);
    tt::WriteFile(base / "kept.tar.gz", tt::ReadFile(out / "out.tar.gz"));
    EXPECT_EQ(MemberData(ReadTar(base / "kept.tar.gz"), "out/memorydiagnostic/data/report.json"),
              "\"the sampler's report\"");
  }
}

// The archive's temporary name cannot be taken beforehand by whoever may write its
// directory: names of a pid and a counter, all taken, do not stop the archive.
TEST_F(ExportTest, TakenTemporaryNamesDoNotStopTheArchive) {
  const fs::path archive = base / "x.tar";
  std::vector<std::string> planted;
  for (int n = 0; n < 500; ++n) {
    planted.push_back(".x.tar." + std::to_string(getpid()) + "." + std::to_string(n) + ".tmp");
    tt::WriteFile(base / planted.back(), "somebody's");
  }
  std::string error;
  bool taken = true;
  EXPECT_TRUE(travek::memwatch::write_tar_archive(
      {.path = archive.string(), .base_dir = out.string(), .names = {"memorydiagnostic"}}, &error, &taken))
      << error;
  EXPECT_FALSE(taken);
  EXPECT_EQ(ReadTar(archive).front().name, "memorydiagnostic/");
  for (const std::string& name : planted) EXPECT_EQ(tt::ReadFile(base / name), "somebody's") << name;
}

// The export removes O as the directory the task made: a directory put at O's name while
// the archive was written (here: right before it took its name) is somebody else's, and
// stays as it is.
TEST_F(ExportTest, ADirectoryPutInPlaceOfTheOutputStays) {
  const fs::path aside = base / "aside";
  const auto swap = [&] {
    fs::rename(out, aside);
    fs::create_directory(out);
    tt::WriteFile(out / "theirs", "somebody's");
    return true;
  };
  const travek::FileId id = IdOf(out);
  EXPECT_TRUE(travek::memwatch::CliExportUtil().export_task_info(Record(), id, swap));
  EXPECT_EQ(tt::NamesIn(out), std::vector<std::string>{"theirs"});
  EXPECT_EQ(tt::ReadFile(out / "theirs"), "somebody's");
  EXPECT_EQ(memwatch_test::LayoutOf(ReadTar(base / "out.tar")), memwatch_test::ResultArchiveLayout("out"));
}

// An archive takes its name only once complete: a writer killed right before that leaves
// nothing under the name (only its hidden temporary), one whose keep() says no leaves
// nothing, and a name taken meanwhile is not replaced.
TEST_F(ExportTest, ArchiveTakesItsNameOnlyWhenComplete) {
  const fs::path archive = base / "x.tar";
  const auto request = [&](std::function<bool()> keep) {
    return travek::memwatch::TarRequest{.path = archive.string(), .base_dir = out.string(), .names = {"memorydiagnostic"},
                                        .keep = std::move(keep)};
  };
  const auto names = [&] { return tt::NamesIn(base); };
  const std::vector<std::string> before = names();

  std::optional<travek::Pipe> ready = travek::OpenPipe();
  ASSERT_TRUE(ready);
  const pid_t writer = fork();
  ASSERT_GE(writer, 0);
  if (writer == 0) {
    std::string error;
    travek::memwatch::write_tar_archive(request([&] {
                                          travek::WriteAll(ready->writeEnd.get(), "k");
                                          for (;;) pause();
                                          return true;
                                        }),
                                        &error);
    _exit(1);
  }
  ready->writeEnd.reset();
  char byte = 0;
  ASSERT_EQ(read(ready->readEnd.get(), &byte, 1), 1);
  // Complete and flushed, about to be renamed.
  std::vector<std::string> pending = names();
  ASSERT_EQ(kill(writer, SIGKILL), 0);
  EXPECT_EQ(travek::WaitExit(writer), (travek::ExitStatus{.exited = false, .signal = SIGKILL}));
  EXPECT_EQ(names(), pending);
  std::vector<std::string> left;
  std::set_difference(pending.begin(), pending.end(), before.begin(), before.end(), std::back_inserter(left));
  ASSERT_EQ(left.size(), 1u);
  EXPECT_TRUE(left[0].starts_with(".x.tar.") && left[0].ends_with(".tmp")) << left[0];
  EXPECT_EQ(ReadTar(base / left[0]).front().name, "memorydiagnostic/");
  fs::remove(base / left[0]);

  std::string error = "unset";
  EXPECT_FALSE(travek::memwatch::write_tar_archive(request([&] {
                                                     pending = names();
                                                     return false;
                                                   }),
                                                   &error));
  EXPECT_EQ(error, "");
  EXPECT_EQ(pending.size(), before.size() + 1);
  EXPECT_EQ(names(), before);

  EXPECT_FALSE(travek::memwatch::write_tar_archive(request([&] {
                                                     tt::WriteFile(archive, "taken meanwhile");
                                                     return true;
                                                   }),
                                                   &error));
  EXPECT_EQ(error, "File exists: '" + archive.string() + "'");
  EXPECT_EQ(tt::ReadFile(archive), "taken meanwhile");

  fs::remove(archive);
  EXPECT_TRUE(travek::memwatch::write_tar_archive(request([] { return true; }), &error)) << error;
  EXPECT_EQ(tt::ModeOf(archive), 0400u);
  EXPECT_EQ(ReadTar(archive).front().name, "memorydiagnostic/");

  // A name at the file-name limit leaves no room for the temporary's marks around it: the
  // temporary takes a shortened one, and the archive still gets its own.
  const fs::path longest = base / (std::string(NAME_MAX - 4, 'x') + ".tar");
  ASSERT_TRUE(travek::memwatch::write_tar_archive(
      {.path = longest.string(), .base_dir = out.string(), .names = {"memorydiagnostic"}}, &error))
      << error;
  EXPECT_EQ(ReadTar(longest).front().name, "memorydiagnostic/");
  fs::remove(longest);
  fs::remove(archive);
  EXPECT_EQ(names(), before);
}

// A disk that fills while the archive is written (a tmpfs of a private mount namespace,
// data that does not compress): the export fails with the reason, nothing of an archive is
// left on that disk, under its name or another, and the collection stays in O as far as it
// was packed.
TEST(ExportOnAFullDisk, FailsWithTheReasonAndLeavesNoArchive) {
  TRAVEK_REQUIRE_ROOT();
  tt::TempDir dir("memwatch-full");
  const fs::path disk = fs::canonical(dir.path()) / "disk";
  fs::create_directory(disk);
  std::string noise(64 * 1024, '\0');
  {
    const travek::UniqueFd random(open("/dev/urandom", O_RDONLY | O_CLOEXEC));
    ASSERT_TRUE(random);
    ASSERT_EQ(read(random.get(), noise.data(), noise.size()), static_cast<ssize_t>(noise.size()));
  }
  std::map<std::string, int> seen;
  // A page at a time, from room enough to room for neither archive.
  for (std::size_t kib = 4; kib <= 64; kib += 4) {
    SCOPED_TRACE(kib);
    // Exit codes of the body: 0 an archive and no work directory; 1 none, nothing left but
    // O with the collection in it (the result directory, or the packed work directory);
    // others name what was not so.
    const tt::RunResult r = tt::RunInFakeMachine({}, std::function<int()>([&] {
      if (mount("tmpfs", disk.c_str(), "tmpfs", 0, "size=96k,mode=0755") != 0) return 10;
      const fs::path out = disk / "out";
      fs::create_directories(out / "memorydiagnostic/data");
      tt::WriteFile(out / "memorydiagnostic/data/usage.txt", "1,3,x", 0600);
      tt::WriteFile(out / "memorydiagnostic/data/report.json", "\"" + noise.substr(0, kib * 1024) + "\"", 0600);
      const json record = {{"output_dir", out.string()}, {"result_dir", (out / "memorydiagnostic").string()}};
      const bool made = travek::memwatch::CliExportUtil().export_task_info(record, IdOf(out));
      const std::vector<std::string> left = tt::NamesIn(disk);
      if (made) return left == std::vector<std::string>{"out.tar"} ? 0 : 11;
      if (left != std::vector<std::string>{"out"}) return 12;
      const std::vector<std::string> kept = tt::NamesIn(out);
      if (std::find(kept.begin(), kept.end(), "out.tar.gz") != kept.end()) return 1;
      return fs::exists(out / "memorydiagnostic/data/report.json") ? 1 : 13;
    }));
    ASSERT_TRUE(r.exitCode == 0 || r.exitCode == 1) << r.exitCode << r.err;
    if (r.exitCode == 0) {
      ++seen["written"];
      continue;
    }
    EXPECT_NE(r.err.find("No space left on device"), std::string::npos) << r.err;
    if (r.err.find("[ERROR]Package data file failed: ") != std::string::npos) ++seen["inner"];
    if (r.err.find("[ERROR]Package file failed: ") != std::string::npos) ++seen["outer"];
  }
  // The sizes reach every outcome: the work directory's archive, the result archive, both.
  EXPECT_EQ(seen.size(), 3u) << seen.size();
}

fs::path Allocwatch() { return tt::StageRoot() / "travekplugins/sys_diagnosis/components/tool/allocwatch"; }

tt::RunResult Report(const fs::path& archive, const fs::path& cwd) {
  return tt::Run({Allocwatch().string(), "memalloc-report", "-i", archive.string()}, {.cwd = cwd});
}

// Writes `to` with the members of the archive `from` and the extra ones after them.
void Repack(const fs::path& from, const fs::path& to, const std::vector<sec::Member>& extra,
            sec::Filter filter = sec::Filter::None) {
  std::vector<sec::Member> members;
  for (const TarEntry& e : ReadTar(from)) members.push_back({.name = e.name, .type = e.type, .data = e.data});
  members.insert(members.end(), extra.begin(), extra.end());
  sec::WriteArchive(to, sec::Kind::Tar, members, filter);
}

// Every name below a directory, "/" after a directory's.
std::vector<std::string> NamesBelow(const fs::path& dir) {
  std::vector<std::string> names;
  for (const auto& entry : fs::recursive_directory_iterator(dir)) {
    names.push_back(entry.path().lexically_relative(dir).string() + (entry.is_directory() && !entry.is_symlink() ? "/" : ""));
  }
  std::sort(names.begin(), names.end());
  return names;
}

const std::vector<std::string> kReportLeaves = {"out/",          "out/memorydiagnostic/",
                                                "out/memorydiagnostic/data/", "out/memorydiagnostic/data/log/",
                                                "out/memorydiagnostic/data/log/collection.log",
                                                "out/memorydiagnostic/data/memwatch.db",
                                                "out/memorydiagnostic/data/task_status.json",
                                                "out/memorydiagnostic/data/usage.txt", "out/report.ini"};

// A result archive with members of its own planted in it, beside the result's, in the outer
// and in the inner archive: the report is shown, and nothing but the result's names is
// unpacked. A file of the working directory that a member would overwrite keeps its content.
TEST_F(ExportTest, PlantedMembersAreNotUnpacked) {
  ASSERT_TRUE(travek::memwatch::CliExportUtil().export_task_info(Record(), IdOf(out)));
  const fs::path work = base / "work";
  fs::create_directories(work / ".ssh");
  tt::WriteFile(work / ".ssh/authorized_keys", "the user's key");
  const fs::path inner = base / "inner.tar.gz";
  tt::WriteFile(base / "real.tar.gz", MemberData(ReadTar(base / "out.tar"), "out.tar.gz"));
  Repack(base / "real.tar.gz", inner, {{.name = ".bashrc_planted", .data = "evil"}}, sec::Filter::Gzip);
  std::vector<sec::Member> outer;
  for (const TarEntry& e : ReadTar(base / "out.tar")) {
    outer.push_back({.name = e.name, .type = e.type, .data = e.name == "out.tar.gz" ? tt::ReadFile(inner) : e.data});
  }
  outer.push_back({.name = ".ssh/authorized_keys", .data = "the attacker's key"});
  outer.push_back({.name = "planted.txt", .data = "evil"});
  fs::create_directories(base / "hostile");
  sec::WriteArchive(base / "hostile/out.tar", sec::Kind::Tar, outer);

  const tt::RunResult r = Report(base / "hostile/out.tar", work);
  EXPECT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(r.out, "\x1b[38mthe sampler's report\n\x1b[0m");
  std::vector<std::string> want = {".ssh/", ".ssh/authorized_keys"};
  want.insert(want.end(), kReportLeaves.begin(), kReportLeaves.end());
  EXPECT_EQ(NamesBelow(work), want);
  EXPECT_EQ(tt::ReadFile(work / ".ssh/authorized_keys"), "the user's key");
}

// A link in the working directory at a name of the result, to a directory or a file,
// refuses the archive on the whole report road (libdoctor for the directory that holds
// report.ini, the report program's check for the rest): nothing is written through it,
// and nothing of the refused archive stays, not even what the outer archive held.
TEST_F(ExportTest, LinkInTheWorkingDirectoryIsNeverWrittenThrough) {
  ASSERT_TRUE(travek::memwatch::CliExportUtil().export_task_info(Record(), IdOf(out)));
  const fs::path outside = base / "outside";
  const fs::path work = base / "work";
  fs::create_directories(outside);
  tt::WriteFile(outside / "report.ini", "somebody's");
  tt::WriteFile(outside / "db.json", "somebody's");
  const auto diverted = [&](const std::string& member, const fs::path& landing) {
    return "[ERROR]Error occurred: 跨路径攻击风险：文件 '" + member + "' 试图跳出根目录，规范化路径为 '" +
           landing.string() + "'，根目录为 '" + work.string() + "'";
  };
  struct Case {
    const char* what;
    std::function<void()> plant;
    int exit_code;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"the result's directory", [&] { fs::create_directory_symlink(outside, work / "out"); }, 2,
       "error: Failed to unpack out.tar: 'out' already exists as a symbolic link, which is neither followed nor "
       "replaced\n"},
      {"db.json", [&] { fs::create_symlink(outside / "db.json", work / "db.json"); }, 1,
       diverted("db.json", outside / "db.json")},
      {"a directory inside",
       [&] {
         fs::create_directories(work / "out");
         fs::create_directory_symlink(outside, work / "out/memorydiagnostic");
       },
       1, diverted("out/memorydiagnostic/", outside)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove_all(work);
    fs::create_directories(work);
    fs::copy_file(base / "out.tar", work / "out.tar");
    c.plant();
    const std::vector<std::string> want = NamesBelow(work);
    const tt::RunResult r = tt::Run({(tt::StageRoot() / "travek/travek").string(), "report", "-i", "out.tar"}, {.cwd = work});
    EXPECT_EQ(r.exitCode, c.exit_code) << r.out;
    EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
    EXPECT_EQ(NamesBelow(work), want);
    EXPECT_EQ(NamesBelow(outside), (std::vector<std::string>{"db.json", "report.ini"}));
    EXPECT_EQ(tt::ReadFile(outside / "report.ini"), "somebody's");
    EXPECT_EQ(tt::ReadFile(outside / "db.json"), "somebody's");
  }
}

// A result named like an option ("-o dir/-rf" is a valid output) is read back by its
// relative name through the whole report road: libdoctor, bin/memalloc_report, allocwatch.
TEST_F(ExportTest, ArchiveNamedLikeAnOptionIsReadBack) {
  const fs::path dashed = base / "-rf";
  fs::rename(out, dashed);
  json record = Record();
  record["output_dir"] = dashed.string();
  record["result_dir"] = (dashed / "memorydiagnostic").string();
  ASSERT_TRUE(travek::memwatch::CliExportUtil().export_task_info(record, IdOf(dashed)));
  const tt::RunResult r = tt::Run({(tt::StageRoot() / "travek/travek").string(), "report", "-i", "-rf.tar"}, {.cwd = base});
  EXPECT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(r.out, "\x1b[38mthe sampler's report\n\x1b[0m");
  EXPECT_EQ(tt::ReadFile(base / "-rf/report.ini"), kReportIni);
  EXPECT_TRUE(fs::exists(base / "-rf/memorydiagnostic/data/usage.txt"));
  EXPECT_FALSE(fs::exists(base / "-rf/memorydiagnostic/data/report.json"));
  EXPECT_FALSE(fs::exists(base / "-rf.tar.gz"));
  EXPECT_FALSE(fs::exists(base / "db.json"));
}

// Terminal control sequences stored in the report reach the terminal as visible escapes;
// the sampler's own colours, tabs and line ends stay as they are.
TEST_F(ExportTest, ControlSequencesInTheReportAreShownEscaped) {
  const std::string text = "Summary\x1b]0;owned\x07 \x1b[2J\x1b[38m\x1b[1mbold\x1b[0m\r\tdone\n\xc2\x9b" "5m \x7f\x01 é";
  tt::WriteFile(data / "report.json", json(text).dump(), 0600);
  ASSERT_TRUE(travek::memwatch::CliExportUtil().export_task_info(Record(), IdOf(out)));
  const fs::path work = base / "work";
  fs::create_directories(work);
  const tt::RunResult r = Report(base / "out.tar", work);
  EXPECT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(r.out, "\x1b[38mSummary\\x1b]0;owned\\x07 \\x1b[2J\x1b[38m\x1b[1mbold\x1b[0m\\x0d\tdone\n\\u009b5m "
                   "\\x7f\\x01 é\n\x1b[0m");
}

TEST_F(ExportTest, ReportPrintsTheSamplerReportAsItIs) {
  // Percent signs and escapes in the report are text, never a format.
  const std::string text = "Summary Report-1 %s %d 100%\n\tstack_name: f+0x1 \x1b[1mbold\x1b[0m";
  tt::WriteFile(data / "report.json", json(text).dump(), 0600);
  ASSERT_TRUE(travek::memwatch::CliExportUtil().export_task_info(Record(), IdOf(out)));
  const fs::path work = base / "work";
  fs::create_directories(work);
  // db.json and out.tar.gz of the archive are read where they were unpacked: files of those
  // names here are the user's and stay.
  tt::WriteFile(work / "db.json", "an older one");
  tt::WriteFile(work / "out.tar.gz", "the user's");

  const tt::RunResult r = Report(base / "out.tar", work);
  EXPECT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(r.out, "\x1b[38m" + text + "\n\x1b[0m");
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(tt::ReadFile(work / "out/report.ini"), kReportIni);
  EXPECT_TRUE(fs::exists(work / "out/memorydiagnostic/data/usage.txt"));
  EXPECT_FALSE(fs::exists(work / "out/memorydiagnostic/data/report.json"));
  EXPECT_EQ(tt::ReadFile(work / "db.json"), "an older one");
  EXPECT_EQ(tt::ReadFile(work / "out.tar.gz"), "the user's");
}

// A small archive whose work directory archive declares a member far larger than the disk
// can take while keeping the checker's 200 MiB floor free (a tmpfs of a private mount
// namespace): the member is not begun, rather than written until the disk is full, and
// nothing of the archive is left.
TEST(ReportTest, AMemberThatWouldFillTheDiskIsNotBegun) {
  TRAVEK_REQUIRE_ROOT();
  tt::TempDir dir("memwatch-no-room");
  const fs::path base = fs::canonical(dir.path());
  const fs::path disk = base / "disk";
  fs::create_directory(disk);
  const fs::path inner = base / "x.tar.gz";
  sec::WriteArchive(inner, sec::Kind::Tar,
                    {{.name = "x/memorydiagnostic/data/report.json", .data = "\"text\""},
                     {.name = "x/memorydiagnostic/data/memwatch.db", .data = std::string(64 << 20, '\0')}},
                    sec::Filter::Gzip);
  sec::WriteArchive(base / "x.tar", sec::Kind::Tar,
                    {{.name = "x/report.ini", .data = kReportIni}, {.name = "x.tar.gz", .data = tt::ReadFile(inner)},
                     {.name = "db.json", .data = "{}"}});
  ASSERT_LT(fs::file_size(base / "x.tar"), 1u << 20);
  const tt::RunResult r = tt::RunInFakeMachine({}, std::function<int()>([&] {
    if (mount("tmpfs", disk.c_str(), "tmpfs", 0, "size=250m,mode=0755") != 0) return 10;
    fs::copy_file(base / "x.tar", disk / "x.tar");
    const tt::RunResult report = Report(disk / "x.tar", disk);
    std::printf("%d\n%s", report.exitCode, report.err.c_str());
    const std::vector<std::string> left = tt::NamesIn(disk);
    return left == std::vector<std::string>{"x.tar"} ? 0 : 11;
  }));
  EXPECT_EQ(r.exitCode, 0) << r.out;
  EXPECT_TRUE(r.out.starts_with("1\n")) << r.out;
  EXPECT_NE(r.out.find("[ERROR]Error occurred: 'x/memorydiagnostic/data/memwatch.db' needs 67108864 bytes, and "
                       "the file system has "),
            std::string::npos)
      << r.out;
  EXPECT_NE(r.out.find(" bytes free, of which 209715200 must stay free"), std::string::npos) << r.out;
}

TEST(ReportTest, HostileArchivesAreRefusedAndNothingLeavesTheWorkingDirectory) {
  tt::TempDir dir("memwatch-hostile");
  const fs::path base = fs::canonical(dir.path());
  const auto outside_message = [](const std::string& name, const fs::path& normalised, const fs::path& root) {
    return "跨路径攻击风险：文件 '" + name + "' 试图跳出根目录，规范化路径为 '" + normalised.string() + "'，根目录为 '" +
           root.string() + "'";
  };
  struct Case {
    const char* what;
    std::function<void(const fs::path& archive, const fs::path& work)> write;
    std::function<std::string(const fs::path& work)> message;
  };
  const std::vector<Case> cases = {
      {"symbolic link",
       [](const fs::path& a, const fs::path&) {
         sec::WriteArchive(a, sec::Kind::Tar, {{.name = "x/", .type = AE_IFDIR}, {.name = "x/link", .type = AE_IFLNK, .link = "/etc"}});
       },
       [](const fs::path&) { return std::string("不允许解压软链接"); }},
      {"parent step", [](const fs::path& a, const fs::path&) { sec::WriteArchive(a, sec::Kind::Tar, {{.name = "../escape", .data = "x"}}); },
       [&](const fs::path& work) { return outside_message("../escape", work.parent_path() / "escape", work); }},
      {"absolute name",
       [](const fs::path& a, const fs::path& work) {
         sec::WriteArchive(a, sec::Kind::Tar, {{.name = (work.parent_path() / "absolute").string(), .data = "x"}});
       },
       [&](const fs::path& work) {
         return outside_message((work.parent_path() / "absolute").string(), work.parent_path() / "absolute", work);
       }},
      {"device node",
       [](const fs::path& a, const fs::path&) {
         sec::WriteArchive(a, sec::Kind::Tar, {{.name = "x/", .type = AE_IFDIR}, {.name = "x/dev", .type = AE_IFCHR}});
       },
       [](const fs::path&) { return std::string("TAR包检测失败：'x/dev' is a character device, which is not unpacked"); }},
      {"damaged archive", [](const fs::path& a, const fs::path&) { tt::WriteFile(a, std::string(3000, 'z')); },
       [](const fs::path&) { return std::string("不是合法的TAR压缩包"); }},
      // Shown, not obeyed by the terminal: a window title and a screen clear.
      {"control characters in a name",
       [](const fs::path& a, const fs::path&) {
         sec::WriteArchive(a, sec::Kind::Tar, {{.name = "x/\x1b]0;t\x07\x1b[2J", .type = AE_IFIFO}});
       },
       [](const fs::path&) { return std::string("TAR包检测失败：'x/\\x1b]0;t\\x07\\x1b[2J' is a FIFO, which is not unpacked"); }},
      {"hostile inner archive",
       [](const fs::path& a, const fs::path& work) {
         const fs::path inner = work.parent_path() / "inner.tar.gz";
         sec::WriteArchive(inner, sec::Kind::Tar, {{.name = "../escape", .data = "x"}}, sec::Filter::Gzip);
         sec::WriteArchive(a, sec::Kind::Tar,
                           {{.name = "x/", .type = AE_IFDIR}, {.name = "x/report.ini", .data = kReportIni},
                            {.name = "x.tar.gz", .data = tt::ReadFile(inner)}, {.name = "db.json", .data = "{}"}});
         fs::remove(inner);
       },
       [&](const fs::path& work) { return outside_message("../escape", work.parent_path() / "escape", work); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const fs::path root = base / c.what;
    const fs::path work = root / "work";
    fs::create_directories(work);
    c.write(root / "x.tar", work);
    // Files of the result's names that were there before are the user's: a refused archive
    // neither replaces nor removes them.
    fs::create_directories(work / "x/memorydiagnostic/data");
    for (const char* name : {"db.json", "x.tar.gz", "x/memorydiagnostic/data/report.json"}) {
      tt::WriteFile(work / name, "the user's");
    }
    const std::vector<std::string> before = NamesBelow(work);
    const tt::RunResult r = Report(root / "x.tar", work);
    EXPECT_EQ(r.exitCode, 1) << r.out;
    EXPECT_NE(r.err.find("[ERROR]Error occurred: " + c.message(work)), std::string::npos) << r.err;
    EXPECT_EQ(tt::NamesIn(root), (std::vector<std::string>{"work", "x.tar"}));
    EXPECT_EQ(NamesBelow(work), before);
    for (const char* name : {"db.json", "x.tar.gz", "x/memorydiagnostic/data/report.json"}) {
      EXPECT_EQ(tt::ReadFile(work / name), "the user's") << name;
    }
  }
}

}  // namespace
