// `travek report` of the installed tree on archives crafted from a real result (one
// collection of the road, tests/fixtures/real_result.tar, named "out"): renamed after a
// directory of the user's, with members of their own below the result's name, with a report
// text of half a gibibyte, with a task type that drives the terminal, beside an earlier
// result in directories of other users, and with a hard link that carries gibibytes. Only
// the paths of a result's layout arrive, in bounded memory and work, only into the caller's
// own directories, and nothing raw reaches the terminal.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "archive_writer.h"
#include "common/posix.h"
#include "common/spawn.h"
#include "dir_tree.h"
#include "tar_reader.h"
#include "testing/testing.h"

namespace {

namespace fs = std::filesystem;
namespace tt = travek::testing;
namespace sec = travek::security::testing;
using memwatch_test::ReadTar;
using memwatch_test::TarEntry;
using sec::Tree;

constexpr std::string_view kFixtureName = "out";
const std::string kData = "/memorydiagnostic/data/";

fs::path Travek() { return tt::StageRoot() / "travek/travek"; }

// The members of the real result and of its work directory archive, renamed from "out" to
// `name`.
struct Result {
  std::vector<TarEntry> outer;
  std::vector<TarEntry> inner;
};

std::string Renamed(const std::string& member, const std::string& name) {
  return member.starts_with(kFixtureName) ? name + member.substr(kFixtureName.size()) : member;
}

Result RealResult(const std::string& name, const fs::path& scratch) {
  Result result;
  for (TarEntry e : ReadTar(REAL_RESULT)) {
    if (e.name == std::string(kFixtureName) + ".tar.gz") {
      tt::WriteFile(scratch, e.data);
      for (TarEntry inner : ReadTar(scratch)) {
        inner.name = Renamed(inner.name, name);
        result.inner.push_back(std::move(inner));
      }
      fs::remove(scratch);
    }
    e.name = Renamed(e.name, name);
    result.outer.push_back(std::move(e));
  }
  return result;
}

std::vector<sec::Member> Members(const std::vector<TarEntry>& entries) {
  std::vector<sec::Member> members;
  for (const TarEntry& e : entries) members.push_back({.name = e.name, .type = e.type, .data = e.data});
  return members;
}

// Where a work directory archive is written before it goes into the result.
fs::path InnerArchive(const std::string& name, const fs::path& dir) { return dir / (name + ".inner.tar.gz"); }

// Writes <dir>/<name>.tar of the result with the work directory archive written at
// InnerArchive (which goes) in place of its own.
fs::path WriteOuter(const Result& result, const std::string& name, const fs::path& dir) {
  const fs::path inner = InnerArchive(name, dir);
  std::vector<sec::Member> outer = Members(result.outer);
  for (sec::Member& m : outer) {
    if (m.name == name + ".tar.gz") m.data = tt::ReadFile(inner);
  }
  fs::remove(inner);
  const fs::path archive = dir / (name + ".tar");
  sec::WriteArchive(archive, sec::Kind::Tar, outer);
  return archive;
}

// <dir>/<name>.tar of the result, its work directory archive written anew.
fs::path WriteResult(const Result& result, const std::string& name, const fs::path& dir) {
  sec::WriteArchive(InnerArchive(name, dir), sec::Kind::Tar, Members(result.inner), sec::Filter::Gzip);
  return WriteOuter(result, name, dir);
}

const std::string& MemberText(const std::vector<TarEntry>& entries, const std::string& name) {
  const auto it = std::find_if(entries.begin(), entries.end(), [&](const TarEntry& e) { return e.name == name; });
  if (it == entries.end()) throw std::runtime_error("no member " + name);
  return it->data;
}

// What the report prints for the result: the sampler's output as one plain message.
std::string Printed(const Result& result, const std::string& name) {
  const std::string text =
      nlohmann::json::parse(MemberText(result.inner, name + kData + "report.json")).get<std::string>();
  return "\x1b[38m" + text + "\n\x1b[0m";
}

// The tree below <name>/ that the report leaves of the result: report.ini and every file
// of the work directory but the report text, as Tree() shows them.
std::map<std::string, std::string> ResultTree(const Result& result, const std::string& name) {
  std::map<std::string, std::string> tree;
  const auto add = [&](const TarEntry& e) {
    std::string path = e.name;
    if (path.ends_with('/')) path.pop_back();
    if (path == name || path == name + kData + "report.json" || !path.starts_with(name + "/")) return;
    tree[path.substr(name.size() + 1)] = e.type == AE_IFDIR ? "/" : "= " + e.data;
  };
  std::for_each(result.outer.begin(), result.outer.end(), add);
  std::for_each(result.inner.begin(), result.inner.end(), add);
  return tree;
}

// A tree with long contents (the database) cut short, for readable failures.
std::map<std::string, std::string> Brief(std::map<std::string, std::string> tree) {
  for (auto& [name, what] : tree) {
    if (what.size() > 160) what = what.substr(0, 40) + "... (" + std::to_string(what.size()) + " bytes)";
  }
  return tree;
}

class CraftedResult : public ::testing::Test {
 protected:
  tt::RunResult Report(const fs::path& archive) const {
    return tt::Run({Travek().string(), "report", "-i", archive.string()}, {.cwd = work});
  }

  tt::TempDir dir{"memwatch-crafted"};
  fs::path base = fs::canonical(dir.path());
  fs::path work = [this] {
    fs::create_directories(base / "work");
    return base / "work";
  }();
};

// An archive named after a directory the working directory holds (.ssh.tar run in a home
// directory, cron.d.tar in /etc) whose work directory archive carries a file for it: the
// report is shown, the result's own paths are added to the directory, and none of the user's
// files there is replaced, nor any other added.
TEST_F(CraftedResult, ArchiveNamedAfterAUsersDirectoryPlantsNothingThere) {
  struct Case {
    std::string name;
    std::string planted;  // below <name>/
  };
  for (const Case& c : {Case{".ssh", "authorized_keys"}, Case{"cron.d", "travek-planted"}}) {
    SCOPED_TRACE(c.name);
    fs::remove_all(work);
    fs::create_directories(work / c.name);
    tt::WriteFile(work / c.name / "authorized_keys", "the user's key\n", 0600);
    tt::WriteFile(work / c.name / "known_hosts", "the user's hosts\n", 0600);
    const std::map<std::string, std::string> users = Tree(work / c.name);

    const Result real = RealResult(c.name, base / "scratch.tar.gz");
    Result result = real;
    result.inner.push_back({.name = c.name + "/" + c.planted, .type = AE_IFREG, .perm = 0600,
                            .data = "ssh-ed25519 AAAA the attacker's key\n"});
    result.outer.push_back({.name = c.name + "/" + c.planted, .type = AE_IFREG, .perm = 0600,
                            .data = "ssh-ed25519 AAAA the attacker's key\n"});
    const fs::path archive = WriteResult(result, c.name, base);

    const tt::RunResult r = Report(archive);
    EXPECT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(r.out, Printed(real, c.name));
    EXPECT_EQ(r.err, "");
    std::map<std::string, std::string> want = ResultTree(real, c.name);
    want.insert(users.begin(), users.end());
    EXPECT_EQ(Brief(Tree(work / c.name)), Brief(want));
    EXPECT_EQ(tt::NamesIn(work), std::vector<std::string>{c.name});
  }
}

// Members below <name>/ that are no part of a result, in both archives, at every level and
// beside every path of it: none arrives, and what the user keeps in an existing <name>/ of
// other names stays as it is; the result's own files there are replaced.
TEST_F(CraftedResult, MembersBelowTheResultThatNoResultHasNeverArrive) {
  const std::string name(kFixtureName);
  fs::create_directories(work / name / "memorydiagnostic/data");
  tt::WriteFile(work / name / "notes.txt", "the user's notes");
  tt::WriteFile(work / name / "memorydiagnostic/data/usage.txt", "an older result's");
  tt::WriteFile(work / name / "memorydiagnostic/data/own.db", "the user's");

  const Result real = RealResult(name, base / "scratch.tar.gz");
  Result result = real;
  // report.ini and the task files belong to one archive each; in the other they are extra.
  const std::map<std::string, std::string> task_files = {
      {name + kData + "usage.txt", "1,1,planted"}, {name + kData + "memwatch.db", "planted"}};
  for (const auto& [path, text] : task_files) result.outer.push_back({.name = path, .type = AE_IFREG, .data = text});
  result.inner.push_back({.name = name + "/report.ini", .type = AE_IFREG, .data = "[report]\ntask = planted\n"});
  for (const std::string below : {"/planted.sh", "/notes.txt", "/memorydiagnostic/planted", "/memorydiagnostic/data/own.db",
                                  "/memorydiagnostic/data/log/planted.log",
                                  "/memorydiagnostic/data/log/collection.log.3.zip",
                                  "/memorydiagnostic/data/memwatch.db-wal", "/memorydiagnostic/data/report.json.sh",
                                  "/.bashrc"}) {
    result.inner.push_back({.name = name + below, .type = AE_IFREG, .data = "planted"});
    result.outer.push_back({.name = name + below, .type = AE_IFREG, .data = "planted"});
  }
  for (const std::string planted : {"/memorydiagnostic/data/cron.d/", "/memorydiagnostic/other/", "/.ssh/"}) {
    result.inner.push_back({.name = name + planted, .type = AE_IFDIR});
    result.inner.push_back({.name = name + planted + "planted", .type = AE_IFREG, .data = "planted"});
  }
  const fs::path archive = WriteResult(result, name, base);

  const tt::RunResult r = Report(archive);
  EXPECT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(r.out, Printed(real, name));
  std::map<std::string, std::string> want = ResultTree(real, name);
  want["notes.txt"] = "= the user's notes";
  want["memorydiagnostic/data/own.db"] = "= the user's";
  EXPECT_EQ(Brief(Tree(work / name)), Brief(want));
  EXPECT_EQ(tt::NamesIn(work), std::vector<std::string>{name});
}

// The task type of report.ini, and a member's name in an error, reach the terminal with
// their control characters shown as escapes, as the report text does: also a byte 80 to 9F
// that is no part of a UTF-8 character, which a terminal of 8-bit characters obeys as the
// same control (9B: CSI).
TEST_F(CraftedResult, TaskTypeIsShownEscaped) {
  const std::string name(kFixtureName);
  const struct {
    std::string type;
    std::string shown;
  } cases[] = {
      {"\x1b]0;owned\x07\x1b[2Jmem\xc2\x9b" "alloc", "\\x1b]0;owned\\x07\\x1b[2Jmem\\u009balloc"},
      {"mem\x9b" "2Jalloc\x85", "mem\\x9b2Jalloc\\x85"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.shown);
    Result result = RealResult(name, base / "scratch.tar.gz");
    for (TarEntry& e : result.outer) {
      if (e.name == name + "/report.ini") e.data = "[report]\nplugin = doctor\ntask = " + c.type + "\ntype = \n\n";
    }
    const tt::RunResult r = Report(WriteResult(result, name, base));
    EXPECT_EQ(r.exitCode, 129);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "error: Unknown report task type: " + c.shown + "\n");
    EXPECT_TRUE(fs::is_empty(work));
  }
}

TEST_F(CraftedResult, MemberNamesAreShownEscaped) {
  const std::string name(kFixtureName);
  Result result = RealResult(name, base / "scratch.tar.gz");
  result.outer.push_back({.name = name + "/\x9b" "2J\x90pipe", .type = AE_IFIFO});
  const tt::RunResult member = Report(WriteResult(result, name, base));
  EXPECT_EQ(member.exitCode, 1) << member.err;
  EXPECT_NE(member.err.find("'" + name + "/\\x9b2J\\x90pipe' is a FIFO, which is not unpacked"), std::string::npos)
      << member.err;
  EXPECT_EQ(member.err.find('\x9b'), std::string::npos) << member.err;
  EXPECT_TRUE(fs::is_empty(work));
}

// Beside a result that an earlier report left: a journal without its database, which would
// be rolled back into the database there on its next open, arrives neither alone nor at all;
// and a directory on the result's way that another user owns, or that others may write, is
// never added to (whoever may change it could replace what arrives), the report refused
// before anything moves, naming it. The working directory is a public one, sticky.
TEST_F(CraftedResult, AnEarlierResultIsChangedOnlyInTheCallersOwnDirectories) {
  TRAVEK_REQUIRE_ROOT();  // the directories of another user
  const std::string name(kFixtureName);
  const Result real = RealResult(name, base / "scratch.tar.gz");
  const std::string data = name + "/memorydiagnostic/data";
  struct Case {
    std::string what;
    std::string dir;    // below the working directory: given to another user, or opened to all
    bool owned = true;  // false: another user's (nobody's); true: root's, 0777
    int exit_code = 1;
    std::string refusal;  // empty: the report is shown
  };
  const auto theirs = [](const std::string& path) {
    return "'" + path + "' already exists as a directory of another user, which is not added to";
  };
  const auto open_to_all = [](const std::string& path) {
    return "'" + path + "' already exists as a directory that other users may write, which is not added to";
  };
  const std::vector<Case> cases = {
      {"a journal without its database", "", true, 0, ""},
      // Refused by libdoctor already, which puts report.ini there.
      {"another user's result directory", name, false, 2, theirs(name)},
      {"a result directory open to all", name, true, 2, open_to_all(name)},
      {"another user's memorydiagnostic", name + "/memorydiagnostic", false, 1, theirs(name + "/memorydiagnostic")},
      {"a data directory open to all", data, true, 1, open_to_all(data)},
      {"another user's log directory", data + "/log", false, 1, theirs(data + "/log")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove_all(work);
    fs::create_directories(work);
    fs::permissions(work, fs::perms(01777));
    const tt::RunResult earlier = Report(WriteResult(real, name, base));
    ASSERT_EQ(earlier.exitCode, 0) << earlier.err;
    if (!c.dir.empty()) {
      const fs::path planted = work / c.dir;
      if (c.owned) {
        fs::permissions(planted, fs::perms(0777));
      } else {
        ASSERT_EQ(chown(planted.c_str(), 65534, 65534), 0) << std::strerror(errno);
      }
    }
    const std::map<std::string, std::string> before = Tree(work);

    Result result = real;
    if (c.dir.empty()) {
      std::erase_if(result.inner, [&](const TarEntry& e) { return e.name == data + "/memwatch.db"; });
      result.inner.push_back({.name = data + "/memwatch.db-journal", .type = AE_IFREG, .perm = 0600,
                              .data = std::string(512, '\xd9') + "the attacker's pages"});
    } else {
      for (TarEntry& e : result.inner) {
        if (e.name == data + "/usage.txt") e.data = "1,1,planted";
      }
    }
    const tt::RunResult r = Report(WriteResult(result, name, base));
    EXPECT_EQ(r.exitCode, c.exit_code) << r.out << r.err;
    if (c.refusal.empty()) {
      EXPECT_EQ(r.out, Printed(real, name));
      EXPECT_EQ(r.err, "");
    } else {
      EXPECT_NE(r.err.find(c.refusal), std::string::npos) << r.err;
    }
    EXPECT_EQ(Brief(Tree(work)), Brief(before));
  }
}

// Gzip streams one after the other, read as one: a few megabytes carry gibibytes.
std::string Gzipped(const std::string& data, const fs::path& scratch) {
  struct Free {
    void operator()(archive* a) const { archive_write_free(a); }
  };
  {
    std::unique_ptr<archive, Free> writer(archive_write_new());
    archive* a = writer.get();
    archive_write_set_format_raw(a);
    archive_write_add_filter_gzip(a);
    if (archive_write_open_filename(a, scratch.c_str()) != ARCHIVE_OK) throw std::runtime_error(archive_error_string(a));
    std::unique_ptr<archive_entry, void (*)(archive_entry*)> entry(archive_entry_new(), archive_entry_free);
    archive_entry_set_filetype(entry.get(), AE_IFREG);
    archive_entry_set_pathname(entry.get(), "raw");
    if (archive_write_header(a, entry.get()) != ARCHIVE_OK) throw std::runtime_error(archive_error_string(a));
    archive_write_data(a, data.data(), data.size());
    if (archive_write_close(a) != ARCHIVE_OK) throw std::runtime_error(archive_error_string(a));
  }
  std::string bytes = tt::ReadFile(scratch);
  fs::remove(scratch);
  return bytes;
}

// A hard link outside the result's layout that carries more than the limit's 2 GiB of zeros
// in an archive of a few megabytes (a pax archive may give a link data; libarchive reads any
// compression of it): refused from the link's header, before any of its data is read, and
// nothing is left.
TEST_F(CraftedResult, HardLinkDataAboveTheLimitIsRefusedFromItsHeader) {
  const std::string name(kFixtureName);
  const Result real = RealResult(name, base / "scratch.tar.gz");
  std::vector<sec::Member> members = Members(real.outer);
  members.push_back({.name = name + "/" + std::string(120, 'z'), .link = name + "/report.ini", .hardlink = true});
  const fs::path plain = base / "plain.tar";
  sec::WriteArchive(plain, sec::Kind::Tar, members);
  std::string tar = tt::ReadFile(plain);
  constexpr std::uint64_t kPiece = 64ULL << 20;
  constexpr std::uint64_t kPieces = 33;  // 2112 MiB
  const std::size_t data_at = sec::DeclareHardLinkData(tar, kPiece * kPieces);
  std::string archive_bytes = Gzipped(tar.substr(0, data_at), base / "scratch.gz");
  const std::string zeros = Gzipped(std::string(kPiece, '\0'), base / "scratch.gz");
  for (std::uint64_t i = 0; i < kPieces; ++i) archive_bytes += zeros;
  archive_bytes += Gzipped(tar.substr(data_at), base / "scratch.gz");
  const fs::path archive = base / (name + ".tar");
  tt::WriteFile(archive, archive_bytes);
  ASSERT_LT(archive_bytes.size(), 16u << 20);

  const tt::RunResult r = Report(archive);
  EXPECT_EQ(r.exitCode, 2) << r.out << r.err;
  EXPECT_EQ(r.err, "error: Failed to unpack " + archive.string() +
                       ": the archive's members are larger than 2147483648 bytes in all\n");
  EXPECT_TRUE(fs::is_empty(work));
}

// A report text that is not one JSON string is refused before anything reaches the
// working directory, with where it went wrong.
TEST_F(CraftedResult, ReportTextThatIsNotOneJsonStringIsRefused) {
  const std::string name(kFixtureName);
  const struct {
    std::string text;
    std::string reason;
  } cases[] = {
      {"\"a\" x", "the JSON string is followed by more at byte 4"},
      {"[\"a\"]", "the text holds something else than a JSON string at byte 0"},
      {"\"cut short", "the text ends inside its JSON string at byte 10"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    Result result = RealResult(name, base / "scratch.tar.gz");
    for (TarEntry& e : result.inner) {
      if (e.name == name + kData + "report.json") e.data = c.text;
    }
    const tt::RunResult r = Report(WriteResult(result, name, base));
    EXPECT_EQ(r.exitCode, 1) << r.out << r.err;
    EXPECT_NE(r.err.find("'" + name + kData + "report.json' is not one JSON string: " + c.reason), std::string::npos)
        << r.err;
    EXPECT_EQ(r.out.find("\x1b[38m"), std::string::npos) << r.out;
    EXPECT_TRUE(fs::is_empty(work)) << r.out << r.err;
  }
}

// Writes <dir>/<name>.tar of the result with a report text of at least `size` bytes: the
// real one's escaped text repeated, written into the work directory archive as it is made.
// Returns what the report prints for it, as the text printed once and how often it repeats.
struct BigReport {
  fs::path archive;
  std::string text;  // printed once per repetition
  std::uint64_t repeats = 0;
};

BigReport WriteBigReport(const Result& result, const std::string& name, const fs::path& dir, std::uint64_t size) {
  const std::string json = MemberText(result.inner, name + kData + "report.json");
  const std::string escaped = json.substr(1, json.size() - 2);
  BigReport big{.text = nlohmann::json::parse(json).get<std::string>()};
  big.repeats = (size + escaped.size() - 1) / escaped.size();
  const fs::path inner = InnerArchive(name, dir);
  {
    struct Free {
      void operator()(archive* a) const { archive_write_free(a); }
    };
    std::unique_ptr<archive, Free> writer(archive_write_new());
    archive* a = writer.get();
    archive_write_set_format_pax_restricted(a);
    archive_write_add_filter_gzip(a);
    // The fastest level: the text repeats within the window anyway.
    archive_write_set_filter_option(a, "gzip", "compression-level", "1");
    if (archive_write_open_filename(a, inner.c_str()) != ARCHIVE_OK) throw std::runtime_error(archive_error_string(a));
    for (const TarEntry& e : result.inner) {
      const bool report = e.name == name + kData + "report.json";
      std::unique_ptr<archive_entry, void (*)(archive_entry*)> entry(archive_entry_new(), archive_entry_free);
      archive_entry_set_pathname(entry.get(), e.name.c_str());
      archive_entry_set_filetype(entry.get(), e.type);
      archive_entry_set_perm(entry.get(), e.perm);
      archive_entry_set_size(entry.get(), report ? static_cast<la_int64_t>(2 + big.repeats * escaped.size())
                                                 : static_cast<la_int64_t>(e.data.size()));
      if (archive_write_header(a, entry.get()) != ARCHIVE_OK) throw std::runtime_error(archive_error_string(a));
      if (!report) {
        archive_write_data(a, e.data.data(), e.data.size());
        continue;
      }
      std::string block;
      for (int i = 0; i < 64; ++i) block += escaped;
      archive_write_data(a, "\"", 1);
      for (std::uint64_t left = big.repeats; left > 0;) {
        const std::uint64_t n = std::min<std::uint64_t>(left, 64);
        archive_write_data(a, block.data(), n * escaped.size());
        left -= n;
      }
      archive_write_data(a, "\"", 1);
    }
    if (archive_write_close(a) != ARCHIVE_OK) throw std::runtime_error(archive_error_string(a));
  }
  big.archive = WriteOuter(result, name, dir);
  return big;
}

// A report text of half a gibibyte in an archive of a few megabytes is printed whole, and
// `travek report` (with every process it waits for) stays far below the text's size.
TEST_F(CraftedResult, HalfAGibibyteOfReportTextIsPrintedInBoundedMemory) {
  const std::string name(kFixtureName);
  const BigReport big = WriteBigReport(RealResult(name, base / "scratch.tar.gz"), name, base, 512ULL << 20);
  ASSERT_LT(fs::file_size(big.archive), 16u << 20);

  std::optional<travek::Pipe> out = travek::OpenPipe();
  ASSERT_TRUE(out);
  const pid_t pid = travek::Spawn({.argv = {Travek().string(), "report", "-i", big.archive.string()},
                                   .in = travek::Stream::Null(),
                                   .out = travek::Stream::Fd(out->writeEnd.get()),
                                   .cwd = work.string()});
  ASSERT_GT(pid, 0) << std::strerror(errno);
  out->writeEnd.reset();

  // What arrives is compared as it comes with head, text x repeats, tail.
  const std::string head = "\x1b[38m";
  const std::string tail = "\n\x1b[0m";
  // The expected bytes from offset i on, as far as they are one piece of the head, the
  // text or the tail.
  const std::uint64_t body = big.repeats * big.text.size();
  const auto expected_from = [&](std::uint64_t i) -> std::string_view {
    if (i < head.size()) return std::string_view(head).substr(i);
    i -= head.size();
    if (i < body) return std::string_view(big.text).substr(i % big.text.size());
    i -= body;
    return i < tail.size() ? std::string_view(tail).substr(i) : std::string_view();
  };
  std::uint64_t at = 0;
  bool same = true;
  std::string block(1 << 20, '\0');
  for (;;) {
    const ssize_t n = read(out->readEnd.get(), block.data(), block.size());
    if (n < 0 && errno == EINTR) continue;
    ASSERT_GE(n, 0) << std::strerror(errno);
    if (n == 0) break;
    for (std::size_t k = 0; same && k < static_cast<std::size_t>(n);) {
      const std::string_view want = expected_from(at + k);
      const std::size_t length = std::min(want.size(), static_cast<std::size_t>(n) - k);
      same = length > 0 && std::memcmp(block.data() + k, want.data(), length) == 0;
      if (!same) ADD_FAILURE() << "the output differs from the report near byte " << at + k;
      k += length;
    }
    at += static_cast<std::uint64_t>(n);
  }
  int status = 0;
  struct rusage usage {};
  ASSERT_EQ(wait4(pid, &status, 0, &usage), pid);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  EXPECT_EQ(at, head.size() + body + tail.size());
  // ru_maxrss is in KiB: the largest of the process and of every child it waited for.
  EXPECT_LT(usage.ru_maxrss, 300L * 1000 * 1000 / 1024) << usage.ru_maxrss << " KiB";
  EXPECT_FALSE(fs::exists(work / name / "memorydiagnostic/data/report.json"));
  EXPECT_TRUE(fs::exists(work / name / "memorydiagnostic/data/memwatch.db"));
  EXPECT_EQ(tt::NamesIn(work), std::vector<std::string>{name});
}

}  // namespace
