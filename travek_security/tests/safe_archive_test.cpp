/*
 * Writes small archives into a temporary directory and compares the verdict of
 * SafeArchiveChecker::pre_check, a pass flag with a message, to the exact pair expected. Most
 * cases go through the fixture's Check, which writes the members to a file and has it checked
 * against the target directory root beside it. Others damage, copy or swap files by hand and call
 * pre_check directly, by path or through an open descriptor. Files and target share one temporary
 * directory per test, so what one check leaves there is still present for the next check of the
 * same test.
 */
#include "travek_security/safe_archive.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdio.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <thread>

#include "archive_writer.h"
#include "testing/fake_machine.h"
#include "testing/testing.h"

namespace travek::security {
namespace {

namespace fs = std::filesystem;
using testing::Filter;
using testing::Kind;
using testing::Member;
using travek::testing::TempDir;

// Pairs are compared whole, so a pass that carried a message would fail the test as well.
const std::pair<bool, std::string> kPass{true, ""};

// Builds the expected refusal for a path that leads out of the root. For a link, name is the
// link's target as stored, not the name of the link: with root /t/out, a link to "../x" gives name
// "../x" and normalised "/t/x". Control characters must be passed in already escaped.
std::string Outside(const std::string& name, const std::string& normalised, const std::string& root) {
  return "跨路径攻击风险：文件 '" + name + "' 试图跳出根目录，规范化路径为 '" + normalised + "'，根目录为 '" + root + "'";
}

Member File(const std::string& name, std::string data = "data") { return {.name = name, .data = std::move(data)}; }
Member Symlink(const std::string& name, const std::string& target) {
  return {.name = name, .type = AE_IFLNK, .link = target};
}

// The leading :: is needed: inside travek::security a plain testing means the project's own
// namespace, not GoogleTest's.
class SafeArchiveTest : public ::testing::Test {
 protected:
  // The temporary directory is resolved before "out" is added, because the messages hold resolved
  // paths and are compared as text. The directory "out" itself is not made here; pre_check makes
  // it.
  SafeArchiveTest() : root((fs::canonical(dir.path()) / "out").string()) {}

  // Name, kind and filter are given separately so that a case can make them disagree, such as a
  // ZIP named .tar. The default checker is a temporary, which lives until the calling expression
  // ends.
  std::pair<bool, std::string> Check(const std::vector<Member>& members, bool allow_softlink = false,
                                     const std::string& name = "a.tar", Kind kind = Kind::Tar,
                                     Filter filter = Filter::None, const SafeArchiveChecker& checker = SafeArchiveChecker()) {
    const fs::path archive = dir / name;
    testing::WriteArchive(archive, kind, members, filter);
    return checker.pre_check(archive.string(), root, allow_softlink);
  }

  // Must stay declared before root: members are initialised in declaration order, and root is
  // computed from dir.
  TempDir dir;
  std::string root;
};

// A member that passes through a link of the archive is refused even if it ends inside the root.
// With "d/l" pointing to "..", "d/l/x" resolves to root + "/x", and that inside path is what the
// refusal shows.
TEST_F(SafeArchiveTest, MemberPathsAndLinks) {
  const std::string parent = fs::canonical(dir.path()).string();
  struct Case {
    const char* what;
    std::vector<Member> members;
    bool allow_softlink;
    std::pair<bool, std::string> result;
  };
  // Links count wherever they stand in the archive. For "a" pointing to "b/../x" with a later "b"
  // pointing to ".", b is the root itself, so ".." climbs to parent and the result is parent +
  // "/x"; cancelling "b/.." as text would give root + "/x" and miss it.
  const std::vector<Case> cases = {
      {"plain members", {{.name = "d/", .type = AE_IFDIR}, File("d/f"), File("./g")}, false, kPass},
      {"climbing back in after a subdirectory", {File("sub/../f")}, false, kPass},
      {"climbing out", {File("../x")}, false, {false, Outside("../x", parent + "/x", root)}},
      {"absolute name", {File("/etc/x")}, false, {false, Outside("/etc/x", "/etc/x", root)}},
      {"sibling whose name starts like the target", {File("../outxy/f")}, false,
       {false, Outside("../outxy/f", parent + "/outxy/f", root)}},
      {"hard link to a name outside", {File("f"), {.name = "h", .link = "../x", .hardlink = true}}, false,
       {false, Outside("../x", parent + "/x", root)}},
      {"hard link inside", {File("f"), {.name = "h", .link = "f", .hardlink = true}}, false, kPass},
      {"symbolic link", {Symlink("l", "f")}, false, {false, "不允许解压软链接"}},
      {"allowed link inside", {File("f"), Symlink("l", "f")}, true, kPass},
      {"allowed link to /etc", {Symlink("link", "/etc")}, true, {false, Outside("/etc", "/etc", root)}},
      {"allowed link climbing out", {Symlink("d/l", "../../x")}, true, {false, Outside("../../x", parent + "/x", root)}},
      // The trailing "/" is part of the link's name: the link stands in the root.
      {"allowed link whose name ends in a slash", {Symlink("l/", "../x")}, true, {false, Outside("../x", parent + "/x", root)}},
      {"through a link to the target's own root", {Symlink("d/l", ".."), File("d/l/x")}, true,
       {false, Outside("d/l/x", root + "/x", root)}},
      {"a link target through an earlier link", {Symlink("d/l", ".."), Symlink("m", "d/l/../x")}, true,
       {false, Outside("d/l/../x", parent + "/x", root)}},
      {"a link target through a later link", {Symlink("a", "b/../x"), Symlink("b", ".")}, true,
       {false, Outside("b/../x", parent + "/x", root)}},
      {"a hard link through an earlier link", {Symlink("l", "."), {.name = "h", .link = "l/f", .hardlink = true}},
       true, {false, Outside("l/f", root + "/f", root)}},
      {"writing over an earlier link", {Symlink("l", "sub/f"), File("l")}, true, {false, Outside("l", root + "/sub/f", root)}},
      {"character device", {{.name = "null", .type = AE_IFCHR}}, false,
       {false, "TAR包检测失败：'null' is a character device, which is not unpacked"}},
      {"block device", {{.name = "sda", .type = AE_IFBLK}}, false,
       {false, "TAR包检测失败：'sda' is a block device, which is not unpacked"}},
      {"FIFO", {{.name = "pipe", .type = AE_IFIFO}}, false, {false, "TAR包检测失败：'pipe' is a FIFO, which is not unpacked"}},
      // A name that would set the terminal's title and clear it is shown, not obeyed.
      {"control characters in a name", {{.name = "p\x1b]0;x\x07\x1b[2J\xc2\x9b", .type = AE_IFIFO}}, false,
       {false, "TAR包检测失败：'p\\x1b]0;x\\x07\\x1b[2J\\u009b' is a FIFO, which is not unpacked"}},
      {"control characters in a name outside", {File("../\x1b[2J")}, false,
       {false, Outside("../\\x1b[2J", parent + "/\\x1b[2J", root)}},
  };
  // All cases use the same archive name and the same root, one after another, so a link left in
  // root by one check would change the verdict of a later one.
  for (const auto& c : cases) EXPECT_EQ(Check(c.members, c.allow_softlink), c.result) << c.what;
}

TEST_F(SafeArchiveTest, LinksAlreadyOnDisk) {
  // A link in the target directory leads a member elsewhere, also behind a missing
  // directory and "..", and a dangling one too.
  fs::create_directories(root);
  // The links are made on disk and not in the archive, so the refusals below come from the state
  // of the target directory: the archives hold plain files.
  fs::create_directory_symlink("/etc", fs::path(root) / "l");
  // The target does not exist, so a test for existence that follows the link would report nothing
  // there; the link itself has to be read.
  fs::create_symlink("/etc/travek-missing", fs::path(root) / "dangling");
  EXPECT_EQ(Check({File("l/x")}), std::make_pair(false, Outside("l/x", "/etc/x", root)));
  // "new" is missing, so "new/.." leads back to the root, and "l" then leads to /etc.
  EXPECT_EQ(Check({File("new/../l/x")}), std::make_pair(false, Outside("new/../l/x", "/etc/x", root)));
  EXPECT_EQ(Check({File("dangling")}), std::make_pair(false, Outside("dangling", "/etc/travek-missing", root)));
}

// The cap is inclusive: 600 + 400 = 1000 bytes pass and 600 + 401 = 1001 are refused. The sizes
// are so small that the message rounds both figures to zero gigabytes.
TEST_F(SafeArchiveTest, SizeCapAtTheBoundary) {
  const SafeArchiveChecker capped(1000);
  // The name comes from the size, so two members of different sizes do not collide, and the hard
  // link below can refer to "f600".
  const auto sized = [](long long size) { return Member{.name = "f" + std::to_string(size), .data = std::string(size, 'x')}; };
  EXPECT_EQ(Check({sized(600), sized(400)}, false, "a.tar", Kind::Tar, Filter::None, capped), kPass);
  EXPECT_EQ(Check({sized(600), sized(401)}, false, "a.tar", Kind::Tar, Filter::None, capped),
            std::make_pair(false, std::string("总解压大小超限：累计 0.00GB，超过上限 0.0GB")));
  EXPECT_EQ(Check({sized(1000)}, false, "a.zip", Kind::Zip, Filter::None, capped), kPass);
  EXPECT_EQ(Check({sized(1001)}, false, "a.zip", Kind::Zip, Filter::None, capped),
            std::make_pair(false, std::string("总解压大小超限：累计 0.00GB，超过上限 0.0GB")));
  // A hard link's data, which a pax archive may carry, counts as a file's: it is read all
  // the same.
  testing::WriteArchive(dir / "l.tar", Kind::Tar,
                        {sized(600), {.name = "h/" + std::string(120, 'l'), .link = "f600", .hardlink = true}});
  // The archive is patched after writing, since the link was written without data. The helper's
  // return value is the offset at which the data goes in, and 512 bytes are one whole tar block,
  // so what follows stays aligned. The file's 600 bytes alone would pass; with the link's 512 the
  // sum is 1112, above the cap of 1000.
  std::string tar = travek::testing::ReadFile(dir / "l.tar");
  tar.insert(testing::DeclareHardLinkData(tar, 512), std::string(512, '\0'));
  travek::testing::WriteFile(dir / "l.tar", tar);
  EXPECT_EQ(capped.pre_check((dir / "l.tar").string(), root),
            std::make_pair(false, std::string("总解压大小超限：累计 0.00GB，超过上限 0.0GB")));
  // The default cap, 2 GiB, counted from the declared sizes.
  const SafeArchiveChecker standard;
  EXPECT_EQ(standard.max_total_size(), 2147483648ULL);
  // 200 x 1024 x 1024 bytes, the amount that the refusal in TooLittleFreeSpace prints as 200.0MB.
  EXPECT_EQ(standard.min_free_memory(), 209715200ULL);
}

// The suffix decides whether the file is read as tar or as ZIP, and content of the other kind is
// refused. The compression of a tar is found from its bytes, so xz data named b.tar passes.
TEST_F(SafeArchiveTest, FiltersAndFormats) {
  struct Case {
    const char* what;
    const char* name;
    Kind kind;
    Filter filter;
    std::pair<bool, std::string> result;
  };
  // The two unsupported names differ in their message: ".tar.bz" is a suffix that detect_suffix
  // knows, so it is named, while ".txt" yields an empty suffix, shown as "None".
  const std::vector<Case> cases = {
      {"gzip", "a.tar.gz", Kind::Tar, Filter::Gzip, kPass},
      {"bzip2", "a.tar.bz2", Kind::Tar, Filter::Bzip2, kPass},
      {"xz", "a.tar.xz", Kind::Tar, Filter::Xz, kPass},
      {"upper-case suffix", "A.TAR.GZ", Kind::Tar, Filter::Gzip, kPass},
      {"compression by content, not by name", "b.tar", Kind::Tar, Filter::Xz, kPass},
      {"a filter that is not read", "c.tar", Kind::Tar, Filter::Compress, {false, "不是合法的TAR压缩包"}},
      {"a ZIP named .tar", "d.tar", Kind::Zip, Filter::None, {false, "不是合法的TAR压缩包"}},
      {"a tar named .zip", "e.zip", Kind::Tar, Filter::None, {false, "不是合法的ZIP压缩包"}},
      {"zip", "f.zip", Kind::Zip, Filter::None, kPass},
      {".tar.bz", "g.tar.bz", Kind::Tar, Filter::Bzip2, {false, "不支持的压缩格式：.tar.bz"}},
      {"unknown extension", "h.txt", Kind::Tar, Filter::None, {false, "不支持的压缩格式：None"}},
  };
  for (const auto& c : cases) EXPECT_EQ(Check({File("f")}, false, c.name, c.kind, c.filter), c.result) << c.what;

  // An archive written without members is still recognised as tar and gets the message for an
  // empty one. The zero-length file below has no tar structure at all and is refused as no tar.
  EXPECT_EQ(Check({}), std::make_pair(false, std::string("TAR包为空或损坏")));
  travek::testing::WriteFile(dir / "zero.tar", "");
  travek::testing::WriteFile(dir / "noise.tar", std::string(3000, '\x5a'));
  for (const char* name : {"zero.tar", "noise.tar"}) {
    EXPECT_EQ(SafeArchiveChecker().pre_check((dir / name).string(), root),
              std::make_pair(false, std::string("不是合法的TAR压缩包")))
        << name;
  }
  // A tar cut short in its second member.
  testing::WriteArchive(dir / "cut.tar", Kind::Tar, {File("a", std::string(2048, 'a')), File("b", std::string(4096, 'b'))});
  // With one 512-byte header per member, "a" ends at 2560 and the data of "b" starts at 3072, so
  // the cut leaves 1024 of its 4096 bytes. The first member is whole, and the error comes up while
  // reading on.
  fs::resize_file(dir / "cut.tar", 4096);
  const auto cut = SafeArchiveChecker().pre_check((dir / "cut.tar").string(), root);
  EXPECT_FALSE(cut.first);
  // Searching backwards from position 0 is a starts-with test. The rest of the message is left
  // open.
  EXPECT_EQ(cut.second.rfind("TAR包检测失败：", 0), 0u) << cut.second;
}

TEST_F(SafeArchiveTest, OtherKindsOnRequest) {
  const fs::path archive = dir / "x.tar";
  // One gzip tar serves for every tar-like name below. Being refused for "../x" under .tbz2 or
  // .txz shows that its members were read although the name promises another compression.
  testing::WriteArchive(archive, Kind::Tar, {File("../x")}, Filter::Gzip);
  const std::string refused = Outside("../x", fs::canonical(dir.path()).string() + "/x", root);
  for (const char* name : {"a.tgz", "a.TBZ", "a.tbz2", "a.txz", "a.tar.bz"}) {
    // copy_file fails if the destination exists, so each name may be used once in this test.
    fs::copy_file(archive, dir / name);
    EXPECT_EQ(SafeArchiveChecker().pre_check((dir / name).string(), root, false, true), std::make_pair(false, refused))
        << name;
  }
  fs::copy_file(archive, dir / "a.rpm");
  // The last argument admits further suffixes. Under .rpm the same bytes pass with it, and without
  // it the suffix is unsupported.
  EXPECT_EQ(SafeArchiveChecker().pre_check((dir / "a.rpm").string(), root, false, true), kPass);
  EXPECT_EQ(SafeArchiveChecker().pre_check((dir / "a.rpm").string(), root),
            std::make_pair(false, std::string("不支持的压缩格式：.rpm")));
  testing::WriteArchive(dir / "b.jar", Kind::Zip, {File("../x")});
  EXPECT_EQ(SafeArchiveChecker().pre_check((dir / "b.jar").string(), root, false, true), std::make_pair(false, refused));
}

TEST_F(SafeArchiveTest, ZipChecks) {
  const std::string parent = fs::canonical(dir.path()).string();
  EXPECT_EQ(Check({File("../x")}, false, "a.zip", Kind::Zip), std::make_pair(false, Outside("../x", parent + "/x", root)));
  // ZIP has its own text for a link that is not allowed, different from the tar one.
  EXPECT_EQ(Check({File("f"), Symlink("l", "f")}, false, "b.zip", Kind::Zip),
            std::make_pair(false, std::string("不允许包含软链文件")));
  EXPECT_EQ(Check({Symlink("l", "/etc")}, true, "c.zip", Kind::Zip), std::make_pair(false, Outside("/etc", "/etc", root)));
  // The link's own target, the root, is accepted; the member written through it is what gets
  // refused.
  EXPECT_EQ(Check({Symlink("l", "."), File("l/x")}, true, "d.zip", Kind::Zip),
            std::make_pair(false, Outside("l/x", root + "/x", root)));

  // One flipped byte in a stored member fails its checksum, which is tested before the
  // link of the first member is looked at.
  const std::string payload(5000, 'p');
  const fs::path zip = dir / "e.zip";
  testing::WriteArchive(zip, Kind::Zip, {Symlink("l", "f"), File("f", payload)});
  std::string bytes = travek::testing::ReadFile(zip);
  const auto at = bytes.find(payload);
  ASSERT_NE(at, std::string::npos);
  // Offset 100 lies well inside the 5000 bytes, so the ZIP headers stay intact and just the
  // checksum no longer fits: 'p' (0x70) becomes 'q' (0x71).
  bytes[at + 100] ^= 0x01;
  travek::testing::WriteFile(zip, bytes);
  EXPECT_EQ(SafeArchiveChecker().pre_check(zip.string(), root), std::make_pair(false, std::string("ZIP包损坏或包含无效文件")));
}

TEST_F(SafeArchiveTest, ArchiveAndTargetDirectory) {
  const std::string missing = (dir / "missing.tar").string();
  EXPECT_EQ(SafeArchiveChecker().pre_check(missing, root), std::make_pair(false, "压缩包不存在：" + missing));
  // A directory with a valid suffix: the name alone does not make it an archive.
  fs::create_directory(dir / "d.tar");
  EXPECT_EQ(SafeArchiveChecker().pre_check((dir / "d.tar").string(), root),
            std::make_pair(false, "不是有效文件：" + (dir / "d.tar").string()));

  // The target is made with its parents, owner-only, also when the archive is then refused.
  testing::WriteArchive(dir / "a.tar", Kind::Tar, {File("f")});
  const fs::path deep = dir / "x" / "y" / "z";
  EXPECT_EQ(SafeArchiveChecker().pre_check((dir / "a.tar").string(), deep.string()), kPass);
  for (const fs::path& made : {dir / "x", dir / "x" / "y", deep}) EXPECT_EQ(travek::testing::ModeOf(made), 0700u) << made;
  // A regular file stands where a parent directory is needed, so making "plain/sub" fails with the
  // system's "Not a directory".
  travek::testing::WriteFile(dir / "plain", "");
  const std::string blocked = (dir / "plain" / "sub").string();
  EXPECT_EQ(SafeArchiveChecker().pre_check((dir / "a.tar").string(), blocked),
            std::make_pair(false, "解压目录创建失败：Not a directory: '" + blocked + "'（目录：" + blocked + "）"));
}

// The archive is opened once, without waiting, and read through that descriptor: a FIFO
// given, or put at the archive's name at any moment (another user's name in a public
// directory, swapped back and forth), is refused at once and never waited on.
TEST_F(SafeArchiveTest, FifoAtTheArchivesNameIsRefusedAtOnce) {
  testing::WriteArchive(dir / "a.tar", Kind::Tar, {File("f")});
  const fs::path fifo = dir / "p.tar";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  EXPECT_EQ(SafeArchiveChecker().pre_check(fifo.string(), root), std::make_pair(false, "不是有效文件：" + fifo.string()));
  {
    // Without O_NONBLOCK this open would wait for a writer that does not come. The block ends the
    // descriptor's life before the swapping starts, so the test itself is no reader of the FIFO by
    // then.
    const UniqueFd fd(open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
    ASSERT_TRUE(fd);
    // With a descriptor, the second argument supplies the name: its suffix and the text in the
    // message.
    EXPECT_EQ(SafeArchiveChecker().pre_check(fd.get(), "a.tar", root), std::make_pair(false, std::string("不是有效文件：a.tar")));
  }

  // The names swapped until every check has run: a check that waits on the FIFO is let go,
  // and counted, once the others are done (or after 20 s).
  std::atomic<bool> done{false};
  // RENAME_EXCHANGE swaps the two names in one step, so a.tar exists at every moment and "missing"
  // is not an outcome to expect. From here to the joins nothing may return early, as an ASSERT
  // would: destroying a std::thread that was not joined ends the program.
  std::thread swapper([&] {
    while (!done) renameat2(AT_FDCWD, (dir / "a.tar").c_str(), AT_FDCWD, fifo.c_str(), RENAME_EXCHANGE);
  });
  std::atomic<int> waited{0};
  std::thread watchdog([&] {
    // 200 rounds of 100 ms make the 20 s. Looking at done in each round lets a normal run finish
    // without sitting out that time.
    for (int i = 0; i < 200 && !done; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    // A writer's open succeeds only while a reader has the FIFO open, as one waiting does.
    while (!done) {
      // Both names are tried, because the FIFO may be at either of them at this moment.
      for (const fs::path& name : {dir / "a.tar", fifo}) {
        // On a FIFO without a reader a non-blocking open for writing fails at once, so the
        // watchdog does not get stuck itself.
        const int writer = open(name.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
        if (writer >= 0) {
          ++waited;
          close(writer);
        }
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  });
  std::map<std::string, int> seen;
  for (int i = 0; i < 300; ++i) {
    const auto [ok, message] = SafeArchiveChecker().pre_check((dir / "a.tar").string(), root);
    ++seen[ok ? "passed" : message];
  }
  // Must come before the joins, since both threads loop until it is set.
  done = true;
  swapper.join();
  watchdog.join();
  EXPECT_EQ(waited, 0) << "checks waited on the FIFO";
  // Timing decides which of the two outcomes turn up and how often, so either is accepted and
  // neither is required.
  for (const auto& [outcome, count] : seen) {
    EXPECT_TRUE(outcome == "passed" || outcome == "不是有效文件：" + (dir / "a.tar").string()) << outcome;
  }
}

TEST_F(SafeArchiveTest, TooLittleFreeSpace) {
  TRAVEK_REQUIRE_ROOT();
  const fs::path small = dir / "small";
  fs::create_directory(small);
  testing::WriteArchive(dir / "a.tar", Kind::Tar, {File("f")});
  // The body hands its findings back through its return value and standard output, which the test
  // reads from result. The value 3 tells a failed mount from a wrong verdict.
  const auto result = travek::testing::RunInFakeMachine({}, [&] {
    if (mount("tmpfs", small.c_str(), "tmpfs", 0, "size=1m") != 0) return 3;
    // The archive lies outside the small file system and the target inside it, so the 1.0MB in the
    // message is the space at the target.
    const auto [ok, message] = SafeArchiveChecker().pre_check((dir / "a.tar").string(), (small / "out").string());
    std::cout << ok << "|" << message << std::flush;
    return 0;
  });
  ASSERT_EQ(result.exitCode, 0) << result.err;
  EXPECT_EQ(result.out, "0|磁盘剩余空间不足：当前 1.0MB，至少需要 200.0MB 预留空间");
}

TEST(SafeArchiveSuffix, Detection) {
  // Suffixes come back in lower case, and compound ones are kept whole. A name that is nothing but
  // a suffix, as in "/d/.zip", has none, and a dot in a directory's name does not count. Detection
  // is wider than what pre_check accepts by default: ".tar.bz" is found here but refused there.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"a.TAR.GZ", ".tar.gz"}, {"a.tar.bz2", ".tar.bz2"}, {"a.tar.xz", ".tar.xz"}, {"a.tar.bz", ".tar.bz"},
      {"a.Zip", ".zip"},       {"a.tgz", ".tgz"},         {"a.tbz2", ".tbz2"},     {"a.txt", ""},
      {"/d/.zip", ""},         {"/d.zip/a", ""},          {"a.whl", ".whl"},       {"a.tar.zst", ""},
  };
  for (const auto& [path, suffix] : cases) EXPECT_EQ(SafeArchiveChecker::detect_suffix(path), suffix) << path;
}

}  // namespace
}  // namespace travek::security
