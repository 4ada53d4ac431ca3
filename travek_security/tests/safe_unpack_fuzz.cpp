// Fuzzes the unpack routine on a real directory.
//
// Input whose first byte is odd is an archive file as it stands (tar, plain or compressed).
// Input whose first byte is even describes tar members (names, types, link targets, sizes)
// that libarchive writes.
//
// Each run unpacks into a fresh working directory that holds a file, a directory with a
// file in it, and a link to a directory and one to a file outside; some of the names asked
// for are those links. Whatever the archive: nothing outside changes, the links stay as
// they are, no directory of the routine's own is left, and nothing but directories and
// regular files arrives, only under the names asked for, within the size limits. With the
// second bit of the first byte set the call has a layout, and only its paths, of their
// kinds, arrive (and the directories on the way to them). A refused archive leaves the
// working directory exactly as it was.
#include <sys/stat.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "archive_writer.h"
#include "dir_tree.h"
#include "testing/fuzz.h"
#include "testing/testing.h"
#include "travek_security/safe_unpack.h"

namespace {

namespace fs = std::filesystem;
namespace tt = travek::testing;
namespace writer = travek::security::testing;
using travek::testing::FuzzFail;
using travek::security::testing::Tree;

constexpr std::uint64_t kMaxTotal = 4096;
constexpr std::uint64_t kLimitOfA = 64;
const std::vector<std::string> kAsked = {"a", "d", "lnk", "flink", "b/c"};

// The paths of the layout, true for a directory.
const std::map<std::string, bool> kLayout = {{"a", false},   {"d", true},    {"d/f", false}, {"d/x", true},
                                             {"b/c", false}, {"lnk", true}, {"flink", false}};

bool InLayout(const std::string& name, const std::string& what) {
  if (const auto it = kLayout.find(name); it != kLayout.end()) return it->second == (what == "/");
  return name == "b" && what == "/";  // on the way to b/c
}

bool Asked(const std::string& name) {
  for (const std::string& asked : kAsked) {
    if (name == asked || name.starts_with(asked + "/")) return true;
    if (asked.starts_with(name + "/")) return true;  // a directory made on the way
  }
  return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const tt::TempDir dir("safe-unpack-fuzz", tt::ScratchBase());
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  if (bytes.empty()) return 0;
  const fs::path work = dir / "work";
  const fs::path outside = dir / "outside";
  const fs::path archive = dir / "in.tar";
  fs::remove_all(work);
  fs::remove_all(outside);
  fs::create_directories(work / "d");
  fs::create_directories(outside);
  tt::WriteFile(outside / "target", "outside");
  tt::WriteFile(work / "keep", "k");
  tt::WriteFile(work / "d" / "f", "old");
  fs::create_directory_symlink("../outside", work / "lnk");
  fs::create_symlink("../outside/target", work / "flink");

  const std::uint8_t mode = static_cast<std::uint8_t>(bytes[0]);
  if (mode & 1) {
    tt::WriteFile(archive, std::string(bytes.substr(1)));
  } else {
    writer::Decoder in(bytes.substr(1), {"a", "d", "f", "lnk", "flink", "b", "c", "..", ".", "", "x"}, 3);
    std::vector<writer::Member> members;
    for (int n = 1 + in.byte() % 6; n > 0; --n) {
      writer::Member m;
      m.name = in.path();
      switch (in.byte() % 7) {
        case 0: case 1: m.type = AE_IFREG; m.data = std::string(in.byte(), 'x'); break;
        case 2: m.type = AE_IFDIR; break;
        case 3: m.type = AE_IFLNK; m.link = in.path(); break;
        case 4: m.type = AE_IFREG; m.hardlink = true; m.link = in.path(); break;
        case 5: m.type = AE_IFCHR; break;
        case 6: m.type = AE_IFIFO; break;
      }
      members.push_back(std::move(m));
    }
    try {
      writer::WriteArchive(archive, writer::Kind::Tar, members, in.byte() & 1 ? writer::Filter::Gzip : writer::Filter::None);
    } catch (const std::runtime_error&) {
      return 0;  // libarchive writes no such member
    }
  }

  const bool with_layout = (mode & 2) != 0;
  std::vector<travek::security::LayoutPath> layout;
  if (with_layout) {
    for (const auto& [name, directory] : kLayout) layout.push_back({.name = name, .directory = directory});
  }
  const std::map<std::string, std::string> before = Tree(work);
  const travek::security::UnpackResult result = travek::security::unpack_into(
      {.archive = archive.string(), .names = kAsked, .layout = layout, .limits = {{"a", kLimitOfA}},
       .max_total_size = kMaxTotal},
      work.string());
  const std::map<std::string, std::string> after = Tree(work);

  if (Tree(outside) != std::map<std::string, std::string>{{"target", "= outside"}}) FuzzFail("outside changed");
  if (after.at("lnk") != "-> ../outside" || after.at("flink") != "-> ../outside/target") {
    FuzzFail("a link of the working directory was replaced");
  }
  if (!result) {
    if (after != before) {
      std::fprintf(stderr, "refused: %s\n", result.message.c_str());
      FuzzFail("a refused archive changed the working directory");
    }
    return 0;
  }
  std::uint64_t total = 0;
  for (const auto& [name, what] : after) {
    if (name.starts_with(".unpack-")) FuzzFail("the routine's own directory was left");
    if (before.contains(name) && (before.at(name) == what || what == "/")) continue;
    if (!Asked(name)) {
      std::fprintf(stderr, "arrived: %s\n", name.c_str());
      FuzzFail("a name nobody asked for arrived");
    }
    if (what.starts_with("->") || what == "|") FuzzFail("a link or special file arrived");
    if (with_layout && !InLayout(name, what)) {
      std::fprintf(stderr, "arrived: %s\n", name.c_str());
      FuzzFail("a path of no layout, or of another kind, arrived");
    }
    if (what.starts_with("= ")) {
      const std::uint64_t bytes_in = what.size() - 2;
      if (name == "a" && bytes_in > kLimitOfA) FuzzFail("a member above its limit arrived");
      total += bytes_in;
    }
  }
  if (total > kMaxTotal) FuzzFail("more than the total cap arrived");
  return 0;
}
