// libquicktask loaded by the installed RPC host stand-in, with a fake `mount` first on PATH
// and against this machine's own mounts.
#include <gtest/gtest.h>

#include <cstdlib>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "testing/testing.h"

namespace {

namespace fs = std::filesystem;
using travek::testing::RunResult;
using travek::testing::StageRoot;
using travek::testing::TempDir;
using travek::testing::WriteFile;

// The nfs reply expected below names only /mnt/team and /srv/data/soft, so the other four lines
// must be dropped before parsing. Three of them have no ':' before " on ", which would fail the
// whole reply.
const std::string kFixture =
    "fs1:/vol/home on /mnt/team type nfs4 (rw,relatime,vers=4.1,hard,proto=tcp)\n"
    "fs2:/export on /srv/data/soft type nfs (rw,soft,proto=tcp)\n"
    "nfsd on /proc/fs/nfsd type nfsd (rw,relatime)\n"
    "fs3:/exp on /mnt/nfsdrop type nfs (rw,hard)\n"
    "pool on /dpc/pool type dpc (rw)\n"
    "/dev/vda on / type ext4 (rw,relatime)\n";

std::string Host() { return (StageRoot() / "platform" / "bin" / "rpc_host").string(); }

// With mountOutput unset, the child keeps the caller's PATH and finds the machine's own mount. The
// script and fixture last until Run returns, since bin is removed only when this function ends.
RunResult Ask(const std::string& request, const std::optional<std::string>& mountOutput = std::nullopt) {
  travek::testing::RunOptions options;
  TempDir bin("quicktask-fake-mount");
  if (mountOutput) {
    WriteFile(bin / "fixture", *mountOutput, 0644);
    // The script ignores its arguments, so the fixture comes back however mount is called.
    WriteFile(bin / "mount", "#!/bin/sh\ncat '" + (bin / "fixture").string() + "'\n", 0755);
    const char* path = std::getenv("PATH");
    // Prepending, not replacing, keeps cat and the other tools reachable.
    options.setEnv["PATH"] = bin.path().string() + ":" + (path != nullptr ? path : "/usr/bin:/bin");
    // grep would call lines that are not valid UTF-8 binary and drop them under a UTF-8 locale.
    options.setEnv["LC_ALL"] = "C";
  }
  return travek::testing::Run({Host(), request}, options);
}

TEST(QuickTaskHost, FakeMountLines) {
  struct Case {
    std::string command;
    std::string mountOutput;
    std::string reply;
  };
  // The data field holds a JSON object as a string, hence the escaped quotes. One bad line fails
  // the reply even after the good lines of kFixture: srvonly has no ':', and \xff\xfe is not
  // UTF-8.
  const std::vector<Case> cases = {
      {"nfs", kFixture,
       R"x({"data":"{\"/mnt/team\":\"/**/m**t/team (fs1)-hard\",\"/srv/data/soft\":\"/**/d**a/soft (fs2)\"}"})x"},
      {"dpc", kFixture, R"x({"data":"{\"/dpc/pool\":\"/**/d**c/pool\"}"})x"},
      {"nfs", "", R"x({"data":"{}"})x"},
      {"nfs", kFixture + "srvonly on /mnt/x type nfs (rw)\n", R"x({"code":"failed"})x"},
      {"nfs", kFixture + "fs4:/e on /mnt/\xff\xfe type nfs (rw)\n", R"x({"code":"failed"})x"},
      {"dpc", "p on /dpc/\xc3 type dpc (rw)\n", R"x({"code":"failed"})x"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.command + ": " + c.mountOutput);
    const RunResult r = Ask(R"x({"type":"updateMount","command":")x" + c.command + "\"}", c.mountOutput);
    // A failed request shows only in the reply text; the host still exits with 0.
    EXPECT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(r.out, c.reply + "\n");
    EXPECT_EQ(r.err, "");
  }
}

// This machine's mounts: the library loads into a bare host and answers with a mount object
// whose values are masked.
TEST(QuickTaskHost, RealMachine) {
  for (const char* command : {"nfs", "dpc"}) {
    const RunResult r = Ask(std::string(R"x({"type":"updateMount","command":")x") + command + "\"}");
    ASSERT_EQ(r.exitCode, 0) << r.err;
    const auto reply = nlohmann::json::parse(r.out);
    ASSERT_TRUE(reply.contains("data")) << r.out;
    const auto mounts = nlohmann::json::parse(reply.at("data").get<std::string>());
    ASSERT_TRUE(mounts.is_object());
    // A machine without such mounts answers {}, and then the loop checks nothing.
    for (const auto& [point, masked] : mounts.items()) {
      // Searching backwards from position 0 can match only at the start, so this tests the prefix.
      EXPECT_EQ(masked.get<std::string>().rfind("/**", 0), 0u) << point;
    }
  }
  const RunResult ignored = Ask(R"x({"type":"other"})x");
  EXPECT_EQ(ignored.out, "\n");
}

}  // namespace
