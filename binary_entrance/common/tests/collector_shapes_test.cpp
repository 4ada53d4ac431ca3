// Shapes of collector input and output through the plug-ins end to end: parameter texts,
// passwords, failing collectors, split and oversized lines. The plug-ins are loaded from the
// installed stage and run the collector interpreter stand-in as a real child process.
#include <sys/stat.h>

#include "collector_e2e_support.h"

namespace collector_test {
namespace {

// Compared as exact text rather than as parsed JSON, so the member order and the compact spacing
// are part of what the tests pin down.
const std::string kSuccess = R"({"message":"instruct executed successfully.","status":0})";

json Result(const std::string& text) { return json::parse(text); }

TEST(CollectorStart, SourceFormScriptIsPreferredWhenPresent) {
  InstallEnv env;
  travek::testing::WriteFile(env.InstallRoot() / kComponents / "python_script/collect_adaptor.py", "# stand-in\n");
  env.Scenario(json::object());
  Plugin plugin("memwatch");
  CollParent* object = plugin.Create(env.Params());
  EXPECT_EQ(object->StartCollector(Calls().Callback()), kSuccess);
  plugin.Destroy(object);
  // The script path is the first argument after the program itself, so the order of the command
  // line is fixed here too.
  EXPECT_EQ(env.Record("start")["argv"][1], env.InstallRoot().string() + "/" + kComponents + "/python_script/collect_adaptor.py");
  EXPECT_NE(env.LogText().find("[memorydiagnostic] Start StartCollector"), std::string::npos);
}

// One row of the password test. `stdinLine` is everything the child must read on its standard
// input, newline included.
struct PasswordCase {
  std::string name;
  std::string password;  // raw text between the quotes, or a JSON value when not quoted
  // When false, the value goes into the JSON bare, so it parses as a number or an object instead
  // of a string.
  bool quoted;
  std::string stdinLine;
};

// Pins the length boundary and the type rule: 255 characters are passed on whole, 256 give a bare
// newline, and so do an empty, a numeric and an object value. A refused password does not fail the
// run; the collector still starts and can succeed.
TEST(CollectorStart, PasswordLineForEveryShapeOfPassword) {
  const std::vector<PasswordCase> cases = {
      {"longest", std::string(255, 'p'), true, std::string(255, 'p') + "\n"},
      {"too long", std::string(256, 'p'), true, "\n"},
      {"empty", "", true, "\n"},
      {"number", "98765432123", false, "\n"},
      {"object", R"({"k":"Zq7inner"})", false, "\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    InstallEnv env;
    // Set before the plug-in is created, so that the log search at the end covers debug output
    // too. At a quieter level a leaked password might simply not be written.
    env.WriteLogConfig("DEBUG");
    env.Scenario(json::object());
    std::string value = c.quoted ? "\"" + c.password + "\"" : c.password;
    std::string params = R"({"info":{"password":)" + value + R"(},"resultDir":")" + env.ResultDir().string() + "\"}";
    Plugin plugin("netwatch");
    CollParent* object = plugin.Create(params);
    EXPECT_EQ(object->StartCollector(Calls().Callback()), kSuccess);
    // A second run on the same object sends the masked value.
    json first = env.Record("start");
    EXPECT_EQ(first["stdin"], c.stdinLine);
    // This argument carries the parameters as JSON text. Other processes on the host can usually
    // read a command line, so the password may travel on standard input only and must be gone from
    // here.
    std::string minusM = first["argv"][3];
    EXPECT_FALSE(json::parse(minusM).contains("password")) << minusM;
    if (c.name == "longest") {
      // Masking keeps the length: 255 letters become 255 asterisks, which still fit the limit and
      // are sent as an ordinary password.
      EXPECT_EQ(object->StartCollector(Calls().Callback()), kSuccess);
      EXPECT_EQ(env.Record("start")["stdin"], std::string(255, '*') + "\n");
    }
    plugin.Destroy(object);
    // For the object, the inner text is searched, since it would show up however the object around
    // it was written out.
    std::string secret = c.name == "object" ? "Zq7inner" : c.password;
    // Searching for an empty string matches at position 0, so the check would fail on every log.
    if (!secret.empty()) {
      EXPECT_EQ(env.LogText().find(secret), std::string::npos);
    }
  }
}

// Here the whole "info" object is absent, not just its password, and the child still gets its
// newline.
TEST(CollectorStart, MissingPasswordSendsAnEmptyLine) {
  InstallEnv env;
  env.Scenario(json::object());
  Plugin plugin("storwatch");
  CollParent* object = plugin.Create(R"({"resultDir":")" + env.ResultDir().string() + "\"}");
  EXPECT_EQ(object->StartCollector(Calls().Callback()), kSuccess);
  plugin.Destroy(object);
  json record = env.Record("start");
  EXPECT_EQ(record["stdin"], "\n");
  json minusM = json::parse(record["argv"][3].get<std::string>());
  // The adaption makes a missing password an empty text, which is removed like any other.
  EXPECT_FALSE(minusM.contains("password")) << minusM;
}

struct ShapeCase {
  std::string name;
  std::string params;  // "@" stands for a valid parameter text
  json steps;
  std::string expected;  // exact result text
  bool started;
};

TEST(CollectorStart, FailureShapes) {
  const std::string loadError =
      "[1] Error loading Python lib '/tmp/_MEIx1/libpython3.9.so.1.0': dlopen: failed to map segment from shared object\n";
  // Nested far beyond any real parameter or line: copying or writing such a value recurses
  // once per level, so it must be refused before, not overflow the host's stack.
  const std::string deep = std::string(200000, '[') + std::string(200000, ']');
  // Status 418 appears both with and without a started child, so `started` is needed to tell them
  // apart. A status of 2 becomes 1, with "info" replacing "message" when present; 0.0 counts as 0.
  // The deeply nested line claims status 0 but must still end as 1. The 300 ms pause puts the
  // error text ahead of the junk, because two separate pipes have no order between them.
  const std::vector<ShapeCase> cases = {
      {"not json", "{oops", json::array(), R"({"status":418})", false},
      {"params nested too deep", R"({"info":{"params":{"x":)" + deep + R"(}},"resultDir":"/tmp"})", json::array(),
       R"({"status":418})", false},
      {"status line nested too deep", "@", {{{"out", R"({"status":0,"x":)" + deep + "}\n"}}}, R"({"status":1})", true},
      {"no resultDir", R"({"info":{"password":"pw"}})", json::array(), R"({"status":418})", false},
      {"resultDir a number", R"({"resultDir":5})", json::array(), R"({"status":418})", false},
      {"status 2 with info", "@", {{{"out", R"({"status":2,"message":"m","info":"the info"})" "\n"}}},
       R"({"message":"the info","status":1})", true},
      {"status 2 bare", "@", {{{"out", R"({"status":2})" "\n"}}}, R"({"status":1})", true},
      {"status 0.0", "@", {{{"out", R"({"status":0.0})" "\n"}}}, kSuccess, true},
      {"stderr then junk", "@",
       {{{"err", "disk vanished\n"}}, {{"sleepMs", 300}}, {{"out", "junk\n"}}},
       R"({"message":"disk vanished","status":1})", true},
      {"runtime load failure", "@", {{{"err", loadError}}, {{"sleepMs", 20000}}}, R"({"status":418})", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    InstallEnv env;
    env.Scenario({{"start", {{"steps", c.steps}}}});
    Plugin plugin("storwatch");
    // The valid text depends on this row's own environment, so the table can only hold a
    // placeholder.
    CollParent* object = plugin.Create(c.params == "@" ? env.Params() : c.params);
    EXPECT_EQ(object->StartCollector(Calls().Callback()), c.expected);
    EXPECT_EQ(env.Recorded("start"), c.started);
    plugin.Destroy(object);
  }
}

TEST(CollectorStart, MissingInterpreterGivesAnErrorCode) {
  InstallEnv env(/*withInterpreter=*/false);
  env.Scenario(json::object());
  Plugin plugin("storwatch");
  CollParent* object = plugin.Create(env.Params());
  json result = Result(object->StartCollector(Calls().Callback()));
  plugin.Destroy(object);
  int status = result["status"];
  // Only the range is checked, not one exact code.
  EXPECT_GT(status, 400) << result;
  EXPECT_FALSE(env.Recorded("start"));
}

TEST(CollectorStart, SplitWrites) {
  InstallEnv env;
  std::string notice = NoticeLine("/data/late", "/res/late");
  // Drops the newline so that the first write ends inside a record; the second write supplies it.
  notice.pop_back();
  // Three writes carry two lines: the notice, then its newline with `{"sta`, then `tus":0}`. The
  // pauses make separate reads likely, so the reader must keep a partial line and also split a
  // chunk holding the end of one line and the start of the next.
  env.Scenario({{"start",
                 {{"steps",
                   {{{"out", notice}}, {{"sleepMs", 150}}, {{"out", "\n{\"sta"}}, {{"sleepMs", 150}},
                    {{"out", "tus\":0}\n"}}}}}}});
  Plugin plugin("storwatch");
  CollParent* object = plugin.Create(env.Params());
  Calls calls;
  EXPECT_EQ(object->StartCollector(calls.Callback()), kSuccess);
  plugin.Destroy(object);
  // Exactly one call: the split notice is neither lost nor delivered twice.
  EXPECT_EQ(calls.Count([](const Calls::Call& c) { return std::get<2>(c) == "/res/late"; }), 1u);
}

TEST(CollectorStart, TwentyMebibyteLineIsTheLimit) {
  // 20 * 1024 * 1024 bytes.
  constexpr size_t kLimit = 20971520;
  for (size_t extra : {0u, 1u}) {
    SCOPED_TRACE(extra);
    InstallEnv env;
    // A notice padded to exactly the limit (or one byte more), newline not counted.
    const std::string head = R"({"message":{"fileRealPath":")";
    const std::string tail = R"(","fileRelativePath":"/res/big","pluginTag":"t"},"type":"transferFile"})";
    std::string line = head;
    // The padding sits inside the path string, so the line stays valid JSON and length alone
    // decides the outcome.
    line.append(kLimit + extra - head.size() - tail.size(), 'x');
    line += tail + "\n";
    // The extra 1 is the newline. A wrong length here would leave the boundary untested.
    ASSERT_EQ(line.size(), kLimit + extra + 1);
    // The status line after the big one shows that reading goes on after a line of exactly the
    // limit; one byte more gives 421 despite the success status that follows.
    travek::testing::WriteFile(env.Work() / "big.txt", line + "{\"status\":0}\n");
    env.Scenario({{"pipeSize", 1 << 20}, {"start", {{"steps", {{{"outFile", (env.Work() / "big.txt").string()}}}}}}});
    Plugin plugin("storwatch");
    CollParent* object = plugin.Create(env.Params());
    Calls calls;
    std::string result = object->StartCollector(calls.Callback());
    plugin.Destroy(object);
    size_t forwarded = calls.Count([](const Calls::Call& c) { return std::get<2>(c) == "/res/big"; });
    if (extra == 0) {
      EXPECT_EQ(result, kSuccess);
      EXPECT_EQ(forwarded, 1u);
    } else {
      EXPECT_EQ(result, R"({"status":421})");
      EXPECT_EQ(forwarded, 0u);
    }
  }
}


TEST(CollectorObject, SmallSlotsAndNullDestroy) {
  InstallEnv env;
  Plugin plugin("storwatch");
  plugin.Destroy(nullptr);
  // Creation accepts text that is not JSON; the failure table shows such text being refused only
  // at the start.
  CollParent* object = plugin.Create("anything");
  EXPECT_FALSE(object->GetDiskFull());
  object->SetDiskFull(true);
  EXPECT_TRUE(object->GetDiskFull());
  // The answer is 400 even for a level name that the log configuration accepts.
  EXPECT_EQ(object->SetLogLevel("DEBUG"), R"({"status":400})");
  plugin.Destroy(object);
  // The logger set-up made its configuration, directory and file with private modes.
  struct stat st {};
  ASSERT_EQ(stat((env.InstallRoot() / kComponents / "config/cfg.ini").c_str(), &st), 0);
  // The mask removes the file type bits, leaving only the permissions.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(stat((env.InstallRoot() / "Travek/logs/components_log").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  // The content is JSON despite the file's extension.
  json cfg = json::parse(travek::testing::ReadFile(env.InstallRoot() / kComponents / "config/cfg.ini"));
  EXPECT_EQ(cfg["logFile"], "plugin.log");
  EXPECT_EQ(cfg["logPath"], (env.InstallRoot() / "Travek/logs/components_log").string());
}

}  // namespace
}  // namespace collector_test
