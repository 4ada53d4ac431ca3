// Masking, the parsing of `mount` lines and the request rules, in-process.
#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "quicktask/sys_storage_io.h"

namespace {

TEST(QuickTaskMask, AnonymousPathWorkedExamples) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"/srv/export/project", "/**/e**t/project"},
      {"/data/x1/", "/**/d**a/x1"},
      {"/a/b", "/**/**a/b"},
      {"/mnt", "/**/mnt"},
      {"/", "/**"},
      {"relative/path", "/**/r**e/path"},
      {"", ""},
      {"//deep//er/and/deeper//", "/**/a**d/deeper"},
      {"/mnt/team", "/**/m**t/team"},
      // Whole characters of a UTF-8 name are kept or masked, never a part of one.
      {"/srv/é/data", "/**/**é/data"},
      {"/mnt/ünïcödé/x", "/**/ü**é/x"},
      {"/mnt/a日本/x", "/**/a**本/x"},
  };
  for (const auto& [path, masked] : cases) EXPECT_EQ(SysStorageIO::AnonymousPath(path), masked) << path;
  // A single character gets the mask in front, so it is not written twice as first and last; from
  // two characters on, the mask goes between them.
  EXPECT_EQ(SysStorageIO::AnonymousItem("x", "**"), "**x");
  EXPECT_EQ(SysStorageIO::AnonymousItem("ab", "**"), "a**b");
}

TEST(QuickTaskMounts, DealResultLines) {
  struct Case {
    std::string output;
    std::string command;
    std::string want;
  };
  // In the /z/m case the first line is a hard mount, but the second replaces its whole value, so
  // neither server b nor "-hard" remains. The /a/b line shows that a last line without a line feed
  // still counts.
  const std::vector<Case> cases = {
      {"fs1:/vol/home on /mnt/team type nfs4 (rw,relatime,vers=4.1,hard,proto=tcp)\n", "nfs",
       R"x({"/mnt/team":"/**/m**t/team (fs1)-hard"})x"},
      {"fs1:/vol/home on /mnt/team type nfs4 (rw,relatime,vers=4.1,soft,proto=tcp)\n", "nfs",
       R"x({"/mnt/team":"/**/m**t/team (fs1)"})x"},
      {"pool on /dpc/pool type dpc (rw)\n", "dpc", R"x({"/dpc/pool":"/**/d**c/pool"})x"},
      // The later line of a mount point wins; keys come out sorted; leading blanks are cut.
      {"  b:/x on /z/m type nfs (hard)\r\na:/y on /z/m type nfs (soft)\nc:/w on /a/b type nfs (ro)", "nfs",
       R"x({"/a/b":"/**/**a/b (c)","/z/m":"/**/**z/m (a)"})x"},
      // The mount point follows the last " on "; "hard" counts only after the first " (".
      {"srv:/hard on /on on /mnt/x type nfs (rw)\n", "nfs", R"x({"/mnt/x":"/**/m**t/x (srv)"})x"},
      {"no separator here\n\n", "nfs", "{}"},
      {"", "dpc", "{}"},
      {"p on /dpc/ünïcödé/pool type dpc (rw)\n", "dpc", R"x({"/dpc/ünïcödé/pool":"/**/ü**é/pool"})x"},
  };
  for (const auto& c : cases) EXPECT_EQ(SysStorageIO::DealResult(c.output, c.command), c.want) << c.output;
  EXPECT_THROW(SysStorageIO::DealResult("server on /mnt/x type nfs (rw)\n", "nfs"), std::invalid_argument);
  // A ':' is present here, but inside the mount point, after the first " on ", so it cannot end a
  // server name.
  EXPECT_THROW(SysStorageIO::DealResult("srv on /mnt/a:b type nfs (rw)\n", "nfs"), std::invalid_argument);
  // A dpc line needs no ':', so the invalid byte alone causes this throw.
  EXPECT_ANY_THROW(SysStorageIO::DealResult("p on /mnt/\xff type dpc (rw)\n", "dpc"));
}

TEST(QuickTaskRequests, RepliesWithoutRunningMount) {
  // An unknown command string still gets a data reply, while a missing or non-string command gives
  // "failed". Without the type "updateMount", or when the text does not parse as JSON, which
  // includes the stray \xff byte, the reply is empty.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {R"x({"type":"updateMount","command":"xyz"})x", R"x({"data":""})x"},
      {R"x({"type":"updateMount"})x", R"x({"code":"failed"})x"},
      {R"x({"type":"updateMount","command":null})x", R"x({"code":"failed"})x"},
      {R"x({"type":"updateMount","command":7})x", R"x({"code":"failed"})x"},
      {R"x({"type":"other","command":"nfs"})x", ""},
      {R"x({"type":3,"command":"nfs"})x", ""},
      {R"x({"command":"nfs"})x", ""},
      {R"x({})x", ""},
      {R"x(["updateMount"])x", ""},
      {"not json", ""},
      {"{\"type\":\"updateMount\",\"command\":\"\xff\"}", ""},
  };
  for (const auto& [request, reply] : cases) {
    // Both entry points must give the same reply, and neither may throw on malformed input.
    EXPECT_EQ(QuickTask(request), reply) << request;
    EXPECT_EQ(DoQuickTask(request), reply) << request;
  }
}

}  // namespace
