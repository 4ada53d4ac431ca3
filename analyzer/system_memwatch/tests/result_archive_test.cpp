// The result archive on real files: what export_task_info packs (members, order, modes,
// report.ini bytes, db.json text), what stops it, the extraction's own refusals, and the
// installed allocwatch's memalloc-report on a real archive and on hostile ones.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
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
  ASSERT_TRUE(travek::memwatch::CliExportUtil().export_task_info(Record()));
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
  ASSERT_TRUE(travek::memwatch::CliExportUtil().export_task_info(Record()));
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
    EXPECT_FALSE(travek::memwatch::CliExportUtil().export_task_info(Record()));
    EXPECT_NE(err.text().find("[ERROR]" + (data / "evil").string() + " is link"), std::string::npos) << err.text();
    EXPECT_FALSE(fs::exists(base / "out.tar"));
    EXPECT_TRUE(fs::exists(data / "usage.txt"));  // the work directory is finalize's to remove
    fs::remove(data / "evil");
  }
  {
    // An O.tar that appeared after the options were checked is somebody's: never replaced.
    tt::WriteFile(base / "out.tar", "not ours");
    CaptureFd err(STDERR_FILENO);
    EXPECT_FALSE(travek::memwatch::CliExportUtil().export_task_info(Record()));
    EXPECT_NE(err.text().find("[ERROR]Package file failed: File exists"), std::string::npos) << err.text();
    EXPECT_EQ(tt::ReadFile(base / "out.tar"), "not ours");
    EXPECT_FALSE(fs::exists(out));
  }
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
  const auto names = [&] {
    std::vector<std::string> found;
    for (const auto& entry : fs::directory_iterator(base)) found.push_back(entry.path().filename().string());
    std::sort(found.begin(), found.end());
    return found;
  };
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
}

// A disk that fills while the archive is written (a tmpfs of a private mount namespace,
// data that does not compress): the export fails with the reason, and nothing of an
// archive is left on that disk, under its name or another.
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
    // the work directory (finalize's to remove); others name what was not so.
    const tt::RunResult r = tt::RunInFakeMachine({}, std::function<int()>([&] {
      if (mount("tmpfs", disk.c_str(), "tmpfs", 0, "size=96k,mode=0755") != 0) return 10;
      const fs::path out = disk / "out";
      fs::create_directories(out / "memorydiagnostic/data");
      tt::WriteFile(out / "memorydiagnostic/data/usage.txt", "1,3,x", 0600);
      tt::WriteFile(out / "memorydiagnostic/data/report.json", "\"" + noise.substr(0, kib * 1024) + "\"", 0600);
      const json record = {{"output_dir", out.string()}, {"result_dir", (out / "memorydiagnostic").string()}};
      const bool made = travek::memwatch::CliExportUtil().export_task_info(record);
      std::vector<std::string> left;
      for (const auto& entry : fs::directory_iterator(disk)) left.push_back(entry.path().filename().string());
      if (made) return left == std::vector<std::string>{"out.tar"} ? 0 : 11;
      return left.empty() || left == std::vector<std::string>{"out"} ? 1 : 12;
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

// The extraction refuses on its own what no archive of ours holds, whatever a check before
// it said: nothing lands outside the working directory, nothing is written through a link.
TEST(ExtractTest, RefusesWhatWouldLeaveTheWorkingDirectory) {
  tt::TempDir dir("memwatch-extract");
  const fs::path base = fs::canonical(dir.path());
  const fs::path outside = base / "outside";
  fs::create_directories(outside);
  tt::WriteFile(outside / "target", "untouched");
  struct Case {
    const char* what;
    std::vector<sec::Member> members;
  };
  const std::vector<Case> cases = {
      {"symbolic link", {{.name = "x/", .type = AE_IFDIR}, {.name = "x/link", .type = AE_IFLNK, .link = outside.string()}}},
      {"parent step", {{.name = "../outside/escape", .data = "x"}}},
      {"absolute name", {{.name = (outside / "absolute").string(), .data = "x"}}},
      {"device node", {{.name = "x/", .type = AE_IFDIR}, {.name = "x/dev", .type = AE_IFCHR}}},
      {"hard link", {{.name = "f", .data = "x"}, {.name = "h", .link = (outside / "target").string(), .hardlink = true}}},
      {"through a link on disk", {{.name = "d/escape", .data = "x"}}},
  };
  const fs::path saved = fs::current_path();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const fs::path work = base / "work";
    fs::remove_all(work);
    fs::create_directories(work);
    fs::create_directory_symlink(outside, work / "d");
    sec::WriteArchive(base / "a.tar", sec::Kind::Tar, c.members);
    fs::current_path(work);
    std::string error;
    EXPECT_FALSE(travek::memwatch::extract_tar_archive((base / "a.tar").string(), &error));
    fs::current_path(saved);
    EXPECT_FALSE(error.empty());
    EXPECT_EQ(tt::ReadFile(outside / "target"), "untouched");
    for (const char* name : {"escape", "absolute", "link", "dev"}) EXPECT_FALSE(fs::exists(outside / name)) << name;
    EXPECT_FALSE(fs::exists(work / "x/link"));
    EXPECT_FALSE(fs::exists(work / "x/dev"));
  }
  // A link at a member's own name is replaced by the member, not written through.
  const fs::path work = base / "work";
  fs::remove_all(work);
  fs::create_directories(work);
  fs::create_symlink(outside / "target", work / "f");
  sec::WriteArchive(base / "a.tar", sec::Kind::Tar, {{.name = "f", .data = "new"}});
  fs::current_path(work);
  std::string error;
  EXPECT_TRUE(travek::memwatch::extract_tar_archive((base / "a.tar").string(), &error)) << error;
  fs::current_path(saved);
  EXPECT_EQ(tt::ReadFile(outside / "target"), "untouched");
  EXPECT_FALSE(fs::is_symlink(work / "f"));
  EXPECT_EQ(tt::ReadFile(work / "f"), "new");
}

fs::path Allocwatch() { return tt::StageRoot() / "travekplugins/sys_diagnosis/components/tool/allocwatch"; }

tt::RunResult Report(const fs::path& archive, const fs::path& cwd) {
  return tt::Run({Allocwatch().string(), "memalloc-report", "-i", archive.string()}, {.cwd = cwd});
}

TEST_F(ExportTest, ReportPrintsTheSamplerReportAsItIs) {
  // Percent signs and escapes in the report are text, never a format.
  const std::string text = "Summary Report-1 %s %d 100%\n\tstack_name: f+0x1 \x1b[1mbold\x1b[0m";
  tt::WriteFile(data / "report.json", json(text).dump(), 0600);
  ASSERT_TRUE(travek::memwatch::CliExportUtil().export_task_info(Record()));
  const fs::path work = base / "work";
  fs::create_directories(work);
  tt::WriteFile(work / "db.json", "an older one");

  const tt::RunResult r = Report(base / "out.tar", work);
  EXPECT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(r.out, "\x1b[38m" + text + "\n\x1b[0m");
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(tt::ReadFile(work / "out/report.ini"), kReportIni);
  EXPECT_TRUE(fs::exists(work / "out/memorydiagnostic/data/usage.txt"));
  EXPECT_FALSE(fs::exists(work / "out/memorydiagnostic/data/report.json"));
  EXPECT_FALSE(fs::exists(work / "db.json"));
  EXPECT_FALSE(fs::exists(work / "out.tar.gz"));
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
    const tt::RunResult r = Report(root / "x.tar", work);
    EXPECT_EQ(r.exitCode, 1) << r.out;
    EXPECT_NE(r.err.find("[ERROR]Error occurred: " + c.message(work)), std::string::npos) << r.err;
    std::vector<std::string> beside;
    for (const auto& entry : fs::directory_iterator(root)) beside.push_back(entry.path().filename().string());
    std::sort(beside.begin(), beside.end());
    EXPECT_EQ(beside, (std::vector<std::string>{"work", "x.tar"}));
    EXPECT_FALSE(fs::exists(work / "x.tar.gz"));
    EXPECT_FALSE(fs::exists(work / "x/link"));
    EXPECT_FALSE(fs::exists(work / "x/dev"));
  }
}

}  // namespace
