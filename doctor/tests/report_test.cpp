// The report entry on real archives made here: which member it unpacks, how it reads
// report.ini, and which program it runs. No processor check is involved (this machine has none).
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <map>
#include <string>
#include <vector>

#include "doctor_layout.h"
#include "testing/testing.h"

namespace {

namespace fs = std::filesystem;
using doctor_test::DoctorLayout;
using travek::testing::NamesIn;
using travek::testing::ReadFile;
using travek::testing::RunResult;
using travek::testing::TempDir;
using travek::testing::WriteFile;

const std::string kReportIni = "[report]\nplugin = doctor\ntask = memalloc\ntype = \n\n";

const std::string kUsage = "Usage: travek report [-h | --help] [-i <task_result>]\n\n";

class DoctorReport : public ::testing::Test {
 protected:
  // An archive at `archive` of the files given, named relative to a scratch directory.
  void MakeArchive(const fs::path& archive, const std::map<std::string, std::string>& files) {
    TempDir src("doctor-archive-src");
    const fs::path dir = src.path();
    std::vector<std::string> argv = {"tar", "--force-local", "-cf", archive.string()};
    for (const auto& [name, text] : files) {
      fs::create_directories((dir / name).parent_path());
      WriteFile(dir / name, text, 0644);
      argv.push_back(name);
    }
    const RunResult r = travek::testing::Run(argv, {.cwd = dir});
    ASSERT_EQ(r.exitCode, 0) << r.err;
  }
  RunResult Report(const std::vector<std::string>& args) {
    std::vector<std::string> argv = {layout_.travek().string(), "report"};
    argv.insert(argv.end(), args.begin(), args.end());
    return travek::testing::Run(argv, {.cwd = work_});
  }
  std::string Program() const { return (layout_.dir() / "bin" / "memalloc_report").string(); }

  DoctorLayout layout_;
  fs::path work_ = layout_.work();
};

TEST_F(DoctorReport, RunsTheReportProgramWithTheArchive) {
  layout_.WriteProgram("memalloc_report", "exit 4");
  TempDir elsewhere("doctor-archive");
  const fs::path far = elsewhere / "out.tar";
  const std::map<std::string, std::string> files = {
      {"out/report.ini", kReportIni}, {"out.tar.gz", "packed"}, {"db.json", "{}"}};
  MakeArchive(work_ / "out.tar", files);
  MakeArchive(far, files);
  for (const auto& args : std::vector<std::vector<std::string>>{
           {"-i", "out.tar"}, {"--input", far.string()}, {"-l", "2", "-i", "out.tar"}}) {
    SCOPED_TRACE(::testing::PrintToString(args));
    fs::remove_all(work_ / "out");
    const RunResult r = Report(args);
    EXPECT_EQ(r.exitCode, 4) << r.err;
    std::string want = Program() + "\n";
    for (const auto& a : args) want += a + "\n";
    EXPECT_EQ(layout_.Recorded(), want);
    EXPECT_EQ(r.out, "task program ran\n");
    EXPECT_EQ(r.err, "");
    // report.ini is read where it was unpacked: nothing reaches the working directory from
    // here, the report program puts the result in place after its own checks.
    EXPECT_EQ(NamesIn(work_), std::vector<std::string>{"out.tar"});
  }
}

TEST_F(DoctorReport, TaskTypeChoosesTheProgram) {
  layout_.WriteProgram("memalloc_report");
  TempDir elsewhere("doctor-archive");
  struct Case {
    std::string archive;
    std::string ini;
    int rc;
    std::string err;
  };
  const std::vector<Case> cases = {
      {"res", kReportIni, 0, ""},  // a name without ".tar" is the directory name as it is
      {"other.tar", "[report]\ntask = memalloc-report\n", 129,
       "error: Unknown report task type: memalloc-report\n"},
      {"nokey.tar", "[report]\nplugin = doctor\n", 129,
       "warning: get value of section: report key: task failed.\nerror: Unknown report task type: (null)\n"},
      {"orphan.tar", "task = memalloc\n[report]\n", 129,
       "warning: get value of section: report key: task failed.\nerror: Unknown report task type: (null)\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.archive);
    fs::remove(layout_.record());
    const std::string dir = c.archive.substr(0, c.archive.find(".tar"));
    const std::string archive = (elsewhere / c.archive).string();
    MakeArchive(archive, {{dir + "/report.ini", c.ini}});
    const RunResult r = Report({"-i", archive});
    EXPECT_EQ(r.exitCode, c.rc);
    EXPECT_EQ(r.err, c.err);
    EXPECT_EQ(layout_.Recorded(), c.rc == 0 ? Program() + "\n-i\n" + archive + "\n" : "<not run>");
    // Neither a known nor an unknown type leaves anything of the archive here.
    EXPECT_TRUE(fs::is_empty(work_));
  }
}

TEST_F(DoctorReport, HelpAndMissingArchiveArgumentShowTheUsage) {
  layout_.WriteProgram("memalloc_report");
  MakeArchive(work_ / "out.tar", {{"out/report.ini", kReportIni}});
  for (const auto& args : std::vector<std::vector<std::string>>{
           {}, {"--input"}, {"-i"}, {"-h"}, {"-i", "out.tar", "--help"}}) {
    SCOPED_TRACE(::testing::PrintToString(args));
    const RunResult r = Report(args);
    EXPECT_EQ(r.exitCode, 0);
    EXPECT_EQ(r.out, kUsage);
    EXPECT_FALSE(fs::exists(work_ / "out"));
    EXPECT_EQ(layout_.Recorded(), "<not run>");
  }
}

TEST_F(DoctorReport, ExtractionFailuresEndTheEntry) {
  layout_.WriteProgram("memalloc_report");
  MakeArchive(work_ / "out.tar", {{"elsewhere/report.ini", kReportIni}});
  const RunResult missing_member = Report({"-i", "out.tar"});
  EXPECT_EQ(missing_member.exitCode, 2);
  EXPECT_NE(missing_member.err.find("out/report.ini"), std::string::npos) << missing_member.err;

  const RunResult no_archive = Report({"-i", "absent.tar"});
  EXPECT_EQ(no_archive.exitCode, 2);
  EXPECT_EQ(layout_.Recorded(), "<not run>");
}

// A name that looks like an option, or like a remote archive, is still a local file name.
TEST_F(DoctorReport, ArchiveNameIsOnlyAFileName) {
  layout_.WriteProgram("memalloc_report");
  const std::string option_like = "--checkpoint-action=exec=touch PWNED";
  MakeArchive(work_ / option_like, {{"x/report.ini", kReportIni}});
  const RunResult r = Report({"-i", option_like});
  EXPECT_EQ(r.exitCode, 2);
  EXPECT_FALSE(fs::exists(work_ / "PWNED"));

  MakeArchive(work_ / "host:out.tar", {{"host:out/report.ini", kReportIni}});
  const RunResult colon = Report({"-i", "host:out.tar"});
  EXPECT_EQ(colon.exitCode, 0) << colon.err;
  EXPECT_EQ(layout_.Recorded(), Program() + "\n-i\nhost:out.tar\n");

  // A name that begins with "-" reaches the report program as a name, not as an option.
  for (const std::string dashed : {"-rf.tar", "-.tar"}) {
    SCOPED_TRACE(dashed);
    const std::string dir = dashed.substr(0, dashed.size() - 4);
    MakeArchive(work_ / dashed, {{"./" + dir + "/report.ini", kReportIni}});
    const RunResult run = Report({"-i", dashed});
    EXPECT_EQ(run.exitCode, 0) << run.err;
    EXPECT_EQ(layout_.Recorded(), Program() + "\n-i\n./" + dashed + "\n");
    EXPECT_FALSE(fs::exists(work_ / dir));
  }
}

TEST_F(DoctorReport, NothingIsWrittenOutsideTheWorkingDirectory) {
  layout_.WriteProgram("memalloc_report");
  TempDir target("doctor-abs-target");
  const fs::path planted = target / "planted";
  // Members with ".." and absolute names next to report.ini (tar -P keeps them as written).
  TempDir src("doctor-archive-src");
  fs::create_directories(src / "a" / "out");
  WriteFile(src / "a" / "out" / "report.ini", kReportIni, 0644);
  WriteFile(src / "escaped", "x", 0644);
  WriteFile(planted, "x", 0644);
  const RunResult made = travek::testing::Run({"tar", "-cPf", (work_ / "out.tar").string(), "--owner=12345", "--group=12345",
                              "out/report.ini", "../escaped", planted.string()},
                             {.cwd = src / "a"});
  ASSERT_EQ(made.exitCode, 0) << made.err;
  fs::remove(src / "escaped");
  fs::remove(planted);

  const RunResult r = Report({"-i", "out.tar"});
  EXPECT_EQ(r.exitCode, 0) << r.err;
  EXPECT_FALSE(fs::exists(work_.parent_path() / "escaped"));
  EXPECT_FALSE(fs::exists(planted));
  EXPECT_EQ(NamesIn(work_), std::vector<std::string>{"out.tar"});
}

// report.ini comes from an archive nobody has checked yet: a device node, a link or a FIFO
// is refused by its header, before anything of it is made in the working directory.
TEST_F(DoctorReport, SpecialReportIniIsNotRead) {
  TRAVEK_REQUIRE_ROOT();  // only root makes device nodes
  layout_.WriteProgram("memalloc_report");
  TempDir outside("doctor-link-target");
  WriteFile(outside / "secret.ini", "[report]\ntask = secret\n", 0600);
  TempDir src("doctor-archive-src");
  fs::create_directories(src / "dev");
  ASSERT_EQ(mknod((src / "dev" / "report.ini").c_str(), S_IFCHR | 0666, makedev(1, 3)), 0);
  ASSERT_EQ(chmod((src / "dev" / "report.ini").c_str(), 0666), 0);
  fs::create_directories(src / "link");
  fs::create_symlink(outside / "secret.ini", src / "link" / "report.ini");
  for (const std::string name : {"dev", "link"}) {
    SCOPED_TRACE(name);
    const fs::path archive = work_ / (name + ".tar");
    const RunResult made =
        travek::testing::Run({"tar", "-cf", archive.string(), name + "/report.ini"}, {.cwd = src.path()});
    ASSERT_EQ(made.exitCode, 0) << made.err;
    const RunResult r = Report({"-i", archive.filename().string()});
    EXPECT_EQ(r.exitCode, EINVAL);
    EXPECT_EQ(r.err, "error: The ini file is not a regular file: " + name + "/report.ini\n");
    EXPECT_EQ(layout_.Recorded(), "<not run>");
    // Refused before it was made: neither the node nor its directory is left.
    EXPECT_EQ(NamesIn(work_), std::vector<std::string>{archive.filename().string()});
    fs::remove(archive);
  }
  // A FIFO is no more made than read.
  TempDir fifo_src("doctor-archive-src");
  fs::create_directories(fifo_src / "fifo");
  ASSERT_EQ(mkfifo((fifo_src / "fifo" / "report.ini").c_str(), 0600), 0);
  const RunResult made = travek::testing::Run({"tar", "-cf", (work_ / "fifo.tar").string(), "fifo/report.ini"},
                                              {.cwd = fifo_src.path()});
  ASSERT_EQ(made.exitCode, 0) << made.err;
  const RunResult r = Report({"-i", "fifo.tar"});
  EXPECT_EQ(r.exitCode, EINVAL);
  EXPECT_EQ(r.err, "error: The ini file is not a regular file: fifo/report.ini\n");
  EXPECT_EQ(NamesIn(work_), std::vector<std::string>{"fifo.tar"});
}

// Reading grows the entry array by four slots at a time, so a report.ini of many lines would
// keep the command busy for minutes; a file far above what the memalloc task writes is refused.
TEST_F(DoctorReport, OversizedReportIniIsNotRead) {
  layout_.WriteProgram("memalloc_report");
  std::string big = kReportIni;
  while (big.size() <= 16 * 1024) big += "k=v\n";
  MakeArchive(work_ / "big.tar", {{"big/report.ini", big}});
  const RunResult r = Report({"-i", "big.tar"});
  EXPECT_EQ(r.exitCode, EFBIG);
  EXPECT_EQ(r.err, "error: The ini file is too large: big/report.ini\n");
  EXPECT_EQ(layout_.Recorded(), "<not run>");
  EXPECT_EQ(NamesIn(work_), std::vector<std::string>{"big.tar"});

  // A few MiB of zeros in a small compressed archive, under a file-size limit of 32 KiB: the
  // member is refused by its header, so nothing near its size is ever written.
  TempDir src("doctor-archive-src");
  fs::create_directories(src / "huge");
  WriteFile(src / "huge" / "report.ini", kReportIni + std::string(4 << 20, '\0'), 0644);
  const RunResult made =
      travek::testing::Run({"tar", "-czf", (work_ / "huge.tar").string(), "huge/report.ini"}, {.cwd = src.path()});
  ASSERT_EQ(made.exitCode, 0) << made.err;
  ASSERT_LT(fs::file_size(work_ / "huge.tar"), 64u << 10);
  const RunResult huge = travek::testing::Run(
      {"/bin/sh", "-c", "ulimit -f 64 && exec \"$@\"", "sh", layout_.travek().string(), "report", "-i", "huge.tar"},
      {.cwd = work_});
  EXPECT_EQ(huge.exitCode, EFBIG);
  EXPECT_EQ(huge.err, "error: The ini file is too large: huge/report.ini\n");
  EXPECT_EQ(NamesIn(work_), (std::vector<std::string>{"big.tar", "huge.tar"}));
}

// A link in the working directory where the archive's directory goes (also one that
// another user planted in a sticky, world-writable directory) is neither followed nor
// replaced: the archive is refused and the link's target keeps its report.ini.
TEST_F(DoctorReport, LinkInTheWorkingDirectoryIsNeverWrittenThrough) {
  TRAVEK_REQUIRE_ROOT();  // the planted link belongs to another user
  layout_.WriteProgram("memalloc_report");
  TempDir elsewhere("doctor-link-target");
  WriteFile(elsewhere / "report.ini", "[report]\ntask = theirs\n", 0600);
  MakeArchive(work_ / "first.tar", {{"first/report.ini", kReportIni}});
  for (const bool sticky : {false, true}) {
    SCOPED_TRACE(sticky ? "sticky directory, another user's link" : "plain directory");
    fs::remove_all(work_ / "first");
    fs::create_directory_symlink(elsewhere.path(), work_ / "first");
    if (sticky) {
      ASSERT_EQ(chmod(work_.c_str(), 01777), 0);
      ASSERT_EQ(lchown((work_ / "first").c_str(), 12345, 12345), 0);
    }
    const RunResult r = Report({"-i", "first.tar"});
    EXPECT_EQ(r.exitCode, 2);
    EXPECT_EQ(r.err, "error: Failed to unpack first.tar: 'first' already exists as a symbolic link, which is "
                     "neither followed nor replaced\n");
    EXPECT_EQ(layout_.Recorded(), "<not run>");
    EXPECT_EQ(ReadFile(elsewhere / "report.ini"), "[report]\ntask = theirs\n");
    EXPECT_TRUE(fs::is_symlink(work_ / "first"));
    EXPECT_EQ(NamesIn(work_), (std::vector<std::string>{"first", "first.tar"}));
  }
  fs::remove(work_ / "first");
}

}  // namespace
