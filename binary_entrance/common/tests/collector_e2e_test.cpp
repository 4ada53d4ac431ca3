// The collector plug-ins end to end: loaded from the installed stage as the backend loads
// them, running the collector interpreter stand-in as a real child process.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <map>
#include <sstream>
#include <string>
#include <thread>

#include "collector_e2e_support.h"
#include "start_together.h"

namespace collector_test {
namespace {

// Replies are compared as text. The JSON library keeps object keys sorted, so message comes before
// status.
const std::string kSuccess = R"({"message":"instruct executed successfully.","status":0})";

// The child prints a notice and then its status; the notice must reach the host callback once, and
// the status must become the plug-in's own success text. The adapted parameters travel on the
// command line, the password only on standard input.
TEST(CollectorStart, HappyPathForwardsTheNoticeAndSendsOnlyThePasswordLine) {
  InstallEnv env;
  env.WriteLogConfig("DEBUG");
  std::string notice = NoticeLine("/data/a.tar", "/res/a.tar");
  env.Scenario({{"start", {{"steps", {{{"out", notice}}, {{"out", "{\"status\":0}\n"}}}}}}});
  Plugin plugin("storwatch");
  CollParent* object = plugin.Create(env.Params(R"(Zq7-secret\"Pw)"));
  Calls calls;
  std::string result = object->StartCollector(calls.Callback());
  EXPECT_EQ(result, kSuccess);

  EXPECT_EQ(calls.Count([](const Calls::Call& c) { return std::get<2>(c) == "/res/a.tar"; }), 1u);
  EXPECT_EQ(calls.Count([](const Calls::Call& c) {
              return std::get<0>(c) == "collector" && std::get<1>(c) == "/data/a.tar";
            }), 1u);

  json record = env.Record("start");
  std::string root = env.InstallRoot().string();
  std::string res = env.ResultDir().string();
  json adapted = {{"a", 1},
                  {"kill_process", root + "/" + kComponents + "/tool/kill_process_diagnosis.sh"},
                  {"logLevel", "DEBUG"},
                  {"resultDir", res},
                  {"result_dir", res},
                  {"user_name", "u"}};
  std::vector<std::string> argv = record["argv"];
  ASSERT_EQ(argv.size(), 6u);
  EXPECT_EQ(argv[0], root + "/Travek/tools/python_venv/bin/python3");
  EXPECT_EQ(argv[1], root + "/" + kComponents + "/python_script/io_diagnostics_collector.pyc");
  EXPECT_EQ(argv[2], "-m");
  EXPECT_EQ(argv[3], adapted.dump());
  EXPECT_EQ(argv[4], "-l");
  EXPECT_EQ(argv[5], "DEBUG");
  // The quote arrives still escaped, as in a JSON string without its outer quotes, and a newline
  // ends the line.
  EXPECT_EQ(record["stdin"], "Zq7-secret\\\"Pw\n");

  // The object must go before plugin leaves its scope, because dlclose unmaps the code that
  // destroys it. Reading the log afterwards also covers lines written while the object ends.
  plugin.Destroy(object);
  std::string log = env.LogText();
  EXPECT_NE(log.find("[iodiagnostic] Start StartCollector"), std::string::npos);
  EXPECT_NE(log.find("Start SysStorwatch Structure Function"), std::string::npos);
  EXPECT_NE(log.find("paramsMsg is: "), std::string::npos);
  // The fragment has no quote in it, so it finds the password in escaped and unescaped form.
  for (const auto& arg : argv) EXPECT_EQ(arg.find("secret"), std::string::npos) << arg;
  EXPECT_EQ(log.find("secret"), std::string::npos);
}

// A stop or terminate request while the collection runs: the collection waits on a FIFO
// that only the request's own collector process opens.
TEST(CollectorRequests, StopAndTerminateDuringACollection) {
  for (std::string task : {"stop", "terminate"}) {
    SCOPED_TRACE(task);
    InstallEnv env;
    fs::path fifo = env.Work() / "release";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    // Opening a FIFO blocks until the other end is opened too, so start stays in its second step
    // until the request's child reaches signalFifo. If the request started no child, the start
    // could not finish.
    env.Scenario({{"start",
                   {{"steps",
                     {{{"out", NoticeLine("/data/started", "/res/started")}},
                      {{"waitFifo", fifo.string()}},
                      {{"out", "{\"status\":0}\n"}}}}}},
                  {task, {{"steps", {{{"signalFifo", fifo.string()}}, {{"out", "{\"status\":0}\n"}}}}}}});
    Plugin plugin("netwatch");
    CollParent* object = plugin.Create(env.Params());
    Calls calls;
    std::mutex mutex;
    std::condition_variable cv;
    bool started = false;
    // The hook is stored without a lock, so it has to be set before StartCollector can call back.
    // It fires on a notice or a progress message alike.
    calls.OnCall([&] {
      std::lock_guard<std::mutex> lock(mutex);
      started = true;
      cv.notify_all();
    });
    std::string requestResult;
    std::thread requester([&] {
      std::unique_lock<std::mutex> lock(mutex);
      cv.wait(lock, [&] { return started; });
      // Later callbacks take this mutex in the hook; holding it during the request would block
      // them.
      lock.unlock();
      requestResult = task == "stop" ? object->StopCollector() : object->TerminateCollector();
    });
    std::string startResult = object->StartCollector(calls.Callback());
    requester.join();
    EXPECT_EQ(startResult, kSuccess);
    EXPECT_EQ(requestResult, kSuccess);

    json record = env.Record(task);
    // A request sends an empty password line, whereas the start in the same run sends the real
    // one.
    EXPECT_EQ(record["stdin"], "\n");
    json minusM = json::parse(record["argv"][3].get<std::string>());
    EXPECT_EQ(minusM["taskType"], task);
    // The left side is tested first, so operator[] does not insert a null password into minusM.
    EXPECT_FALSE(minusM.contains("password") && minusM["password"].is_string());
    EXPECT_EQ(env.Record("start")["stdin"], "Zq7-secret-Pw\n");
    plugin.Destroy(object);
  }
}

// Failures of the child are reduced to status 1: for stop the text from standard error becomes the
// message with its newline removed, for terminate the child's message is kept but its status 3 is
// not.
TEST(CollectorRequests, StopBeforeAnyStartAndFailingRequests) {
  InstallEnv env;
  env.Scenario({{"stop", {{"steps", {{{"err", "cannot stop\n"}}, {{"sleepMs", 300}}, {{"out", "nothing\n"}}}}}},
                {"terminate", {{"steps", {{{"out", R"({"status":3,"message":"gone"})" "\n"}}}}}}});
  Plugin plugin("memwatch");
  CollParent* object = plugin.Create(env.Params());
  EXPECT_EQ(object->StopCollector(), R"({"message":"cannot stop","status":1})");
  EXPECT_EQ(object->TerminateCollector(), R"({"message":"gone","status":1})");
  json record = env.Record("stop");
  EXPECT_EQ(record["stdin"], "\n");
  EXPECT_EQ(record["argv"][3].get<std::string>().find("Zq7-secret-Pw"), std::string::npos);
  plugin.Destroy(object);

  // The first text does not parse, and the second has no resultDir, which SetParams requires.
  // Create still returns an object, and its requests answer with a status only.
  for (const std::string params : {"{oops", R"({"info":{}})"}) {
    CollParent* bad = plugin.Create(params);
    EXPECT_EQ(bad->StopCollector(), R"({"status":418})");
    EXPECT_EQ(bad->TerminateCollector(), R"({"status":418})");
    plugin.Destroy(bad);
  }
}


TEST(CollectorProgress, DurationZeroWritesNinetyFiveFilesAndThePreProcessingMessage) {
  InstallEnv env;
  fs::path fifo = env.Work() / "release";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  env.Scenario({{"start", {{"steps", {{{"waitFifo", fifo.string()}}, {{"out", "{\"status\":0}\n"}}}}}}});
  Plugin plugin("storwatch");
  CollParent* object = plugin.Create(env.Params());
  Calls calls;
  std::thread releaser;
  // The last progress message (the 96th call) lets the collection end.
  calls.OnCall([&] {
    // Calls runs the hook after releasing its mutex, so Count can lock it again. The test for
    // exactly 96 starts the thread once.
    if (calls.Count(IsProgress) == 96) {
      releaser = std::thread([&] {
        // A write-only open of a FIFO waits for a reader, which is why it is not done inside the
        // callback.
        int fd = open(fifo.c_str(), O_WRONLY | O_CLOEXEC);
        if (fd >= 0) close(fd);
      });
    }
  });
  EXPECT_EQ(object->StartCollector(calls.Callback()), kSuccess);
  // A successful start implies that the FIFO was opened, so releaser holds a thread that can be
  // joined.
  releaser.join();
  plugin.Destroy(object);

  auto all = calls.All();
  ASSERT_EQ(all.size(), 96u);
  // The plug-in resolves links in resultDir, so the expected path must be canonical as well.
  std::string res = fs::canonical(env.ResultDir()).string();
  for (int i = 1; i <= 95; ++i) {
    char name[64];
    // For i = 7 this gives 0.070000_progress.log; indexing by i - 1 checks the order of the calls
    // as well as their names.
    snprintf(name, sizeof name, "0.%02d0000_progress.log", i);
    const auto& [tag, real, rel] = all[i - 1];
    EXPECT_EQ(tag, "iodiagnostic");
    EXPECT_EQ(real, res + "/" + name);
    EXPECT_EQ(rel, std::string("/res/") + name);
    struct stat st {};
    ASSERT_EQ(stat(real.c_str(), &st), 0) << real;
    EXPECT_EQ(st.st_mode & 0777, 0600u);
  }
  // The closing message repeats progress 0.95 and so replaces the content of the 95th file.
  EXPECT_EQ(std::get<1>(all[95]), res + "/0.950000_progress.log");
  json last = json::parse(travek::testing::ReadFile(res + "/0.950000_progress.log"));
  EXPECT_EQ(last["step"], "pre-processing");
  EXPECT_EQ(last["progress"], 0.95);
  EXPECT_EQ(last["type"], "iodiagnostic");
  json first = json::parse(travek::testing::ReadFile(res + "/0.010000_progress.log"));
  EXPECT_FALSE(first.contains("step"));
}

// The collector finishes at once while the estimate runs for an hour. Stop wakes the waiting
// reporter, which still sends its current message, so the throwing callback is reached as well.
TEST(CollectorProgress, StopEndsALongEstimatePromptlyAndThrowingCallbacksAreContained) {
  InstallEnv env;
  env.Scenario({{"start", {{"steps", {{{"out", "{\"status\":0}\n"}}}}}}});
  Plugin plugin("memwatch");
  std::string params = R"({"info":{"params":{"duration":3600}},"resultDir":")" + env.ResultDir().string() + "\"}";
  CollParent* object = plugin.Create(params);
  // The 3 s allowed below are less than the 5 s that Stop waits at most, so a reporter that misses
  // its wake-up fails the test.
  auto begin = std::chrono::steady_clock::now();
  EXPECT_EQ(object->StartCollector([](const std::string&, const std::string&, const std::string& rel) {
    if (rel.find("_progress.log") != std::string::npos) throw std::runtime_error("host callback failed");
  }), kSuccess);
  // The first step of this estimate is 37.5 s away; Stop must not wait for it.
  EXPECT_LT(std::chrono::steady_clock::now() - begin, std::chrono::seconds(3));
  plugin.Destroy(object);
}

// The install root is found through HOME, so each object is created and started while its own
// environment is active; the constructor of InstallEnv activates the new one.
TEST(CollectorPlugins, TwoPluginsInOneHostKeepTheirOwnLoggers) {
  InstallEnv first;
  first.Scenario(json::object());
  Plugin storwatch("storwatch");
  CollParent* a = storwatch.Create(first.Params());
  InstallEnv second;
  second.Scenario(json::object());
  Plugin netwatch("netwatch");
  CollParent* b = netwatch.Create(second.Params());

  second.Activate();
  // The temporary Calls lives to the end of this statement, which is long enough only if the
  // callback is not used after StartCollector returns.
  EXPECT_EQ(b->StartCollector(Calls().Callback()), kSuccess);
  first.Activate();
  EXPECT_EQ(a->StartCollector(Calls().Callback()), kSuccess);
  std::string logA = first.LogText();
  std::string logB = second.LogText();
  EXPECT_NE(logA.find("[iodiagnostic] Start StartCollector"), std::string::npos);
  // A logger shared between the libraries would put both tags into one file.
  EXPECT_EQ(logA.find("[netiodiagnostic]"), std::string::npos);
  EXPECT_NE(logB.find("[netiodiagnostic] Start StartCollector"), std::string::npos);
  EXPECT_EQ(logB.find("[iodiagnostic]"), std::string::npos);

  // Each keeps its own logger instance: the symbols are the plug-in's own.
  EXPECT_NE(storwatch.Symbol("_ZN12TravekCommon13LoggerWrapper4mLogE"), nullptr);
  // The libraries are opened with RTLD_LOCAL, so one does not serve its symbols to the other;
  // equal addresses would mean one shared logger.
  EXPECT_NE(storwatch.Symbol("_ZN12TravekCommon13LoggerWrapper4mLogE"),
            netwatch.Symbol("_ZN12TravekCommon13LoggerWrapper4mLogE"));
  storwatch.Destroy(a);
  netwatch.Destroy(b);
}

// What the suite's other tools load from an installed plug-in: every name of the plug-in
// library's list, the process utilities among them, in each of the three.
TEST(CollectorPlugins, EachInstalledPluginExportsThePluginLibrary) {
  for (const char* name : {"storwatch", "netwatch", "memwatch"}) {
    SCOPED_TRACE(name);
    Plugin plugin(name);
    std::ifstream list(PLUGIN_COMMON_EXPORTS);
    std::string symbol;
    while (std::getline(list, symbol)) {
      if (!symbol.empty() && symbol[0] != '#') {
        EXPECT_NE(plugin.Symbol(symbol.c_str()), nullptr) << symbol;
      }
    }
    // The cast must match the mangled signature, an int parameter and a std::string result, since
    // dlsym checks no types. CheckProcessRunning below has an unmangled name.
    auto comm = reinterpret_cast<std::string (*)(int)>(plugin.Symbol("_Z10GetPidCommB5cxx11i"));
    ASSERT_NE(comm, nullptr);
    // Process 2 is kthreadd in the initial PID namespace of Linux, so this line depends on where
    // the test runs.
    EXPECT_EQ(comm(2), "kthreadd");
    auto running = reinterpret_cast<int (*)(int)>(plugin.Symbol("CheckProcessRunning"));
    ASSERT_NE(running, nullptr);
    EXPECT_EQ(running(-1), 0);
  }
}

TEST(CollectorPlugins, DestroyLeavesNoProcessAndNoDescriptor) {
  InstallEnv env;
  // The children print their status and then sleep for 30 s, so both requests return while the
  // processes are still alive, and Destroy is what has to end them.
  env.Scenario({{"start", {{"steps", {{{"out", "{\"status\":0}\n"}}, {{"sleepMs", 30000}}}}}},
                {"stop", {{"steps", {{{"out", "{\"status\":0}\n"}}, {{"sleepMs", 30000}}}}}}});
  Plugin plugin("storwatch");
  // A first object registers the log handler, which keeps its lock descriptor for good.
  plugin.Destroy(plugin.Create(env.Params()));
  size_t before = OpenDescriptors();
  CollParent* object = plugin.Create(env.Params());
  EXPECT_EQ(object->StartCollector(Calls().Callback()), kSuccess);
  EXPECT_EQ(object->StopCollector(), kSuccess);
  pid_t startPid = env.Record("start")["pid"];
  pid_t stopPid = env.Record("stop")["pid"];
  EXPECT_EQ(kill(startPid, 0), 0);  // still running until the object goes
  plugin.Destroy(object);
  for (pid_t pid : {startPid, stopPid}) {
    // A leftover error value must not pass for the result of this call. A child that was killed
    // but not waited for would still be found, so ESRCH also shows that it was reaped.
    errno = 0;
    EXPECT_EQ(kill(pid, 0), -1) << pid;
    EXPECT_EQ(errno, ESRCH);
  }
  EXPECT_EQ(OpenDescriptors(), before);
}

// The backend stand-in, with the stage itself as the install path.
TEST(BackendHost, DrivesAPluginFromTheStage) {
  TempDir home("coll-host-home");
  TempDir work("coll-host-work");
  fs::create_directories(home / "Travek/conf");
  travek::testing::WriteFile(home / "Travek/conf/install.ini", "INSTALL_PATH=" + StagePrefix().string() + "\n");
  fs::path fifo = work / "release";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  // The start is held until the stop request's child opens the FIFO, so a successful start shows
  // that stop ran while the collection was under way.
  json scenario = {{"start",
                    {{"steps",
                      {{{"out", NoticeLine("/data/x", "/res/x")}},
                       {{"waitFifo", fifo.string()}},
                       {{"out", "{\"status\":0}\n"}}}}}},
                   {"stop", {{"steps", {{{"signalFifo", fifo.string()}}, {{"out", "{\"status\":0}\n"}}}}}}};
  travek::testing::WriteFile(work / "scenario.json", scenario.dump());
  fs::create_directories(work / "res");
  travek::testing::WriteFile(work / "params.json",
                             R"({"info":{"password":"pw"},"resultDir":")" + (work / "res").string() + "\"}");
  // The stop is tied to the relative path that the notice carries. HOME and the scenario are
  // passed to the child alone, leaving this process's environment as it is.
  auto run = travek::testing::Run(
      {(StageRoot() / "platform/bin/backend_host").string(), "--plugin", PluginPath("storwatch").string(),
       "--params-file", (work / "params.json").string(), "--start", "--stop-on", "/res/x"},
      {.setEnv = {{"HOME", home.path().string()}, {"TRAVEK_COLLECTOR_SCENARIO", (work / "scenario.json").string()}},
       .timeout = std::chrono::milliseconds(30000)});
  EXPECT_EQ(run.exitCode, 0) << run.err;
  EXPECT_NE(run.out.find("callback\tcollector\t/data/x\t/res/x\n"), std::string::npos) << run.out;
  EXPECT_NE(run.out.find("stop: " + kSuccess + "\n"), std::string::npos) << run.out;
  EXPECT_NE(run.out.find("start: " + kSuccess + "\n"), std::string::npos) << run.out;
  EXPECT_NE(run.out.find("\ndestroyed\n"), std::string::npos) << run.out;
}

// One start and one stop request through the backend stand-in, with a collector that does
// nothing in the install tree of `env`.
travek::testing::RunResult StartAndStopInHost(const InstallEnv& env, const std::string& plugin,
                                              std::chrono::milliseconds timeout) {
  // The host takes HOME and the scenario path from the environment that InstallEnv set in this
  // process, so env has to be the active one. Only resultDir is given; SetParams fills in the
  // rest.
  travek::testing::WriteFile(env.Work() / "scenario.json", "{}");
  travek::testing::WriteFile(env.Work() / "params.json", R"({"resultDir":")" + env.ResultDir().string() + "\"}");
  return travek::testing::Run({(StageRoot() / "platform/bin/backend_host").string(), "--plugin",
                               PluginPath(plugin).string(), "--params-file", (env.Work() / "params.json").string(),
                               "--start", "--stop"},
                              {.timeout = timeout});
}

// A log directory that cannot be made (a file stands where it belongs): the object is still
// made, its start answers with the reason, its other requests run, and the host goes on.
TEST(BackendHost, ALoggerSetUpThatFailsEndsTheStartNotTheHost) {
  InstallEnv env;
  // With a regular file as the parent, creating components_log fails with ENOTDIR, whose text ends
  // the expected message.
  travek::testing::WriteFile(env.InstallRoot() / "Travek/logs", "a file, not the log directory\n");
  auto run = StartAndStopInHost(env, "memwatch", std::chrono::milliseconds(30000));
  EXPECT_EQ(run.exitCode, 0) << run.err;
  json refused = {{"message", "it occur error when creating direct:" +
                                  (env.InstallRoot() / "Travek/logs/components_log").string() +
                                  "error message:Not a directory"},
                  {"status", 31}};
  EXPECT_NE(run.out.find("start: " + refused.dump() + "\n"), std::string::npos) << run.out;
  EXPECT_NE(run.out.find("stop: " + kSuccess + "\n"), std::string::npos) << run.out;
  EXPECT_NE(run.out.find("destroyed\n"), std::string::npos) << run.out;
}

// A log configuration that is no regular file (a link to a file that holds no JSON, a link
// to nothing, a FIFO, a directory): the set-up refuses it at once, writes nothing through it
// and creates nothing, and the start answers with the reason; the host goes on.
TEST(BackendHost, ALogConfigurationThatIsNoRegularFileIsRefused) {
  // kind is the wording expected in the reply, and make puts the object in place of cfg.ini.
  struct CfgCase {
    std::string name;
    std::string kind;
    std::function<void(const fs::path& cfg, const fs::path& work)> make;
  };
  const std::vector<CfgCase> cases = {
      {"link to a file", "a symbolic link",
       [](const fs::path& cfg, const fs::path& work) {
         travek::testing::WriteFile(work / "target.ini", "not json\n", 0600);
         fs::create_symlink(work / "target.ini", cfg);
       }},
      {"dangling link", "a symbolic link",
       [](const fs::path& cfg, const fs::path& work) { fs::create_symlink(work / "created.ini", cfg); }},
      {"FIFO", "a FIFO", [](const fs::path& cfg, const fs::path&) { ASSERT_EQ(mkfifo(cfg.c_str(), 0600), 0); }},
      {"directory", "a directory", [](const fs::path& cfg, const fs::path&) { fs::create_directory(cfg); }},
  };
  for (const CfgCase& c : cases) {
    SCOPED_TRACE(c.name);
    InstallEnv env;
    const fs::path dir = env.InstallRoot() / kComponents / "config";
    const fs::path cfg = dir / "cfg.ini";
    fs::create_directories(dir);
    c.make(cfg, env.Work());
    // symlink_status looks at the link itself; following it would report a dangling link as
    // missing and hide a link replaced by a file.
    const fs::file_type type = fs::symlink_status(cfg).type();
    auto run = StartAndStopInHost(env, "netwatch", std::chrono::milliseconds(20000));
    // Opening a FIFO for reading without a writer blocks, which the time limit turns into a
    // failure here.
    ASSERT_FALSE(run.timedOut) << "the set-up blocked";
    EXPECT_EQ(run.exitCode, 0) << run.err;
    json refused = {{"message", "the log configuration " + cfg.string() + " is " + c.kind + ", not a regular file"},
                    {"status", 31}};
    EXPECT_NE(run.out.find("start: " + refused.dump() + "\n"), std::string::npos) << run.out;
    EXPECT_NE(run.out.find("stop: " + kSuccess + "\n"), std::string::npos) << run.out;
    EXPECT_EQ(fs::symlink_status(cfg).type(), type);
    EXPECT_EQ(travek::testing::NamesIn(dir), std::vector<std::string>{"cfg.ini"});
    EXPECT_FALSE(fs::exists(env.InstallRoot() / "Travek/logs")) << "the set-up went on";
    EXPECT_FALSE(fs::exists(env.Work() / "created.ini"));
    if (fs::exists(env.Work() / "target.ini")) {
      EXPECT_EQ(travek::testing::ReadFile(env.Work() / "target.ini"), "not json\n");
    }
  }
}

// Sanitizers slow every process down: fewer rounds there. Each round takes about a second:
// the runner of a collector that has not yet ended when its object goes waits that long.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr int kFreshTreeRounds = 1;
#else
constexpr int kFreshTreeRounds = 2;
#endif

// The first start of a fresh install: no log configuration and no log directory yet. Twelve
// hosts with the plug-in loaded are released at one moment, round after round on a new tree:
// every host ends its collection normally, and the log holds each host's lines from its
// first to its last.
TEST(BackendHost, HostsStartedTogetherOnAFreshInstallAllCollectAndLog) {
  constexpr int kHosts = 12;
  const std::string host = (StageRoot() / "platform/bin/backend_host").string();
  // A failure in one round ends the loop, so later rounds do not bury its output.
  for (int round = 0; round < kFreshTreeRounds && !HasFailure(); ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    InstallEnv env;
    // Both must be missing, or the hosts would not compete to create them.
    ASSERT_FALSE(fs::exists(env.InstallRoot() / kComponents / "config"));
    ASSERT_FALSE(fs::exists(env.InstallRoot() / "Travek/logs"));
    travek::testing::WriteFile(env.Work() / "scenario.json", "{}");
    std::vector<std::vector<std::string>> hosts;
    for (int h = 0; h < kHosts; ++h) {
      // Each host has its own result directory and parameters, so the configuration and the log
      // are what they share.
      fs::path res = env.Work() / ("res" + std::to_string(h));
      fs::create_directory(res);
      fs::path params = env.Work() / ("params" + std::to_string(h));
      travek::testing::WriteFile(params, R"({"resultDir":")" + res.string() + "\"}");
      hosts.push_back({host, "--plugin", PluginPath("netwatch").string(), "--params-file", params.string(), "--start",
                       "--start-gate"});
    }
    std::vector<Released> ends = RunTogether(hosts, env.Work());

    std::map<std::string, std::string> linesOf;  // process id -> its lines
    std::istringstream log(env.LogText());
    for (std::string line; std::getline(log, line);) {
      size_t at = line.find("[ProcessID:");
      // The marker is 11 characters long: for "[ProcessID:1234]" found at 20, the number starts at
      // 31 and has 35 - 20 - 11 = 4 characters. Lines without the marker are left out.
      if (at != std::string::npos) linesOf[line.substr(at + 11, line.find(']', at) - at - 11)] += line + "\n";
    }
    for (const Released& end : ends) {
      SCOPED_TRACE("host " + std::to_string(end.pid));
      ASSERT_TRUE(end.status) << "the host did not end";
      EXPECT_TRUE(end.status->Succeeded()) << "exit " << end.status->code << " signal " << end.status->signal << ": "
                                           << end.err;
      EXPECT_NE(end.out.find("start: " + kSuccess + "\n"), std::string::npos) << end.out << end.err;
      EXPECT_NE(end.out.find("destroyed\n"), std::string::npos) << end.out;
      // A host that logged nothing gets an empty entry, and both searches below fail for it.
      const std::string& lines = linesOf[std::to_string(end.pid)];
      EXPECT_NE(lines.find("Start SysNetwatch Structure Function"), std::string::npos) << "no first line";
      EXPECT_NE(lines.find("[netiodiagnostic] Finish StartCollector, ret:400"), std::string::npos) << "no last line";
    }
  }
}

}  // namespace
}  // namespace collector_test
