// Parts of the collector without a collector process: the password scan, the progress
// arithmetic and file naming, JSON wiping, the durations the progress reporter reads from
// parameters, and the logger set-up.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <clocale>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "start_together.h"
#include "testing/testing.h"
#include "travek_common/json_wipe.h"
#include "travek_common/logger_wrapper.h"
#include "travek_common/password_scan.h"
#include "travek_common/sys_progress.h"

namespace {

using nlohmann::json;
using TravekCommon::FindInfoPasswordSpans;
using TravekCommon::PasswordSpan;

std::vector<std::string> Values(const std::string& text) {
  std::vector<std::string> values;
  for (const auto& span : FindInfoPasswordSpans(text)) values.push_back(text.substr(span.offset, span.length));
  return values;
}

TEST(PasswordScan, FindsTheTopLevelInfoPasswordOnly) {
  struct Case {
    const char* text;
    std::vector<std::string> values;
  };
  const std::vector<Case> cases = {
      {R"({"info":{"password":"pw"}})", {"pw"}},
      {"{ \"info\" :\n {\t\"password\" :  \"p w\" } }", {"p w"}},
      {R"({"info":{"password":"a\"b\\"}})", {R"(a\"b\\)"}},                    // escapes kept as they stand
      {R"({"info":{"pass\u0077ord":"esc"}})", {"esc"}},                     // escaped key
      {R"({"info":{"password":""}})", {""}},
      {R"({"info":{"password":12345}})", {}},                               // not a string
      {R"({"info":{"password":null}})", {}},
      {R"({"info":{"params":{"password":"deep"}}})", {}},                   // nested deeper
      {R"({"password":"top","info":{}})", {}},                              // outside "info"
      {R"({"user":"my password","info":{"note":"password","password":"x"}})", {"x"}},
      {R"({"info":{"password":"one"},"info":{"password":"two"}})", {"one", "two"}},
      {R"({"info":{"password":"unterminated})", {}},
      {"not json", {}},
      {R"([{"info":{"password":"x"}}])", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(Values(c.text), c.values) << c.text;
}

TEST(PasswordScan, SpanCoversTheRawBytesBetweenTheQuotes) {
  std::string text = R"({"info":{"password":"secret"}})";
  auto spans = FindInfoPasswordSpans(text);
  ASSERT_EQ(spans.size(), 1u);
  EXPECT_EQ(spans[0], (PasswordSpan{21, 6}));
}

TEST(ProgressArithmetic, WorkedValues) {
  struct Case {
    int64_t duration, delay;
    double ratio, factor;
    int64_t totalMs, scaledSec, stepMs;
  };
  const std::vector<Case> cases = {
      {100, 0, 0.96, 0.8, 100000, 80, 833},
      {100, 0, 0.96, 1.0, 100000, 100, 1041},
      {60, 10, 0.96, 1.0, 70000, 70, 729},
      {3600, 0, 0.96, 1.0, 3600000, 3600, 37500},
      {100, 0, 0.5, 1.0, 100000, 100, 2000},
      {0, 0, 0.96, 1.0, 0, 0, 0},
      // Beyond the 32-bit range of milliseconds: still exact in 64 bits.
      {3000000, 0, 0.96, 1.0, 3000000000, 3000000, 31250000},
  };
  for (const auto& c : cases) {
    auto data = TravekCommon::ComputeCalculateData(c.duration, c.delay, c.ratio, c.factor);
    EXPECT_EQ(data.totalMs, c.totalMs) << c.duration;
    EXPECT_EQ(data.scaledSec, c.scaledSec) << c.duration;
    EXPECT_EQ(data.stepMs, c.stepMs) << c.duration;
  }
}

TEST(ProgressArithmetic, StepsRunFromOneHundredthToBelowTheCeiling) {
  for (auto [ratio, last, count] : {std::tuple{0.96, 0.95, 95}, std::tuple{0.5, 0.49, 49}}) {
    double p = 0.01;
    int n = 1;
    while (TravekCommon::NextProgress(p) < ratio) {
      p = TravekCommon::NextProgress(p);
      ++n;
    }
    EXPECT_EQ(n, count);
    EXPECT_EQ(TravekCommon::ProgressFileName(p), TravekCommon::ProgressFileName(last));
  }
}

TEST(ProgressFiles, NameIgnoresTheLocale) {
  EXPECT_EQ(TravekCommon::ProgressFileName(0.01), "0.010000_progress.log");
  EXPECT_EQ(TravekCommon::ProgressFileName(0.95), "0.950000_progress.log");
  // A locale with a decimal comma must not change the file name.
  if (std::setlocale(LC_ALL, "de_DE.UTF-8") != nullptr) {
    EXPECT_EQ(TravekCommon::ProgressFileName(0.5), "0.500000_progress.log");
    std::setlocale(LC_ALL, "C");
  }
}

TEST(ProgressFiles, RelativePathIsTheDirectoryNameAndFile) {
  struct Case {
    const char* dir;
    const char* rel;
  };
  const std::vector<Case> cases = {
      {"/data/task/res", "/res/f.log"},
      {"/res", "/res/f.log"},            // top-level directory
      {"/a/res/res", "/res/f.log"},      // the parent's name repeated
      {"/a/b/", "/b/f.log"},
      {"/", "/f.log"},
  };
  for (const auto& c : cases) EXPECT_EQ(TravekCommon::ProgressRelativePath(c.dir, "f.log"), c.rel) << c.dir;
}

TEST(JsonWipe, ZeroesEveryStringAndKeepsTheShape) {
  json value = {{"password", "secret"}, {"list", {"abc", 1, {{"deep", "xyz"}}}}, {"n", 5}};
  std::string& password = value["password"].get_ref<std::string&>();
  const char* bytes = password.data();
  ASSERT_TRUE(TravekCommon::MemsetJsonData(value));
  EXPECT_EQ(std::string(bytes, 6), std::string(6, '\0'));
  EXPECT_EQ(value["list"][0].get<std::string>(), std::string(3, '\0'));
  EXPECT_EQ(value["list"][2]["deep"].get<std::string>(), std::string(3, '\0'));
  EXPECT_EQ(value["n"], 5);
}

TEST(JsonWipe, DumpReplacesInvalidUtf8) {
  json value = {{"message", std::string("bad \xff byte")}};
  EXPECT_EQ(TravekCommon::DumpJson(value), "{\"message\":\"bad \xEF\xBF\xBD byte\"}");
}

// Durations as the reporter reads them, per plug-in tag.
struct DurationCase {
  const char* tag;
  json params;
  int duration;
  int delay;
};

TEST(ProgressDuration, ReadsEachTagsKeys) {
  const std::vector<DurationCase> cases = {
      {"memorydiagnostic", {{"diagnostic_type", {"usage"}}, {"usage_duration", 30}, {"duration", 60}}, 30, 0},
      {"memorydiagnostic", {{"diagnostic_type", {"leak"}}, {"usage_duration", 30}, {"duration", 60}}, 60, 0},
      {"memorydiagnostic", {{"duration", ""}}, 0, 0},
      {"memorydiagnostic", {{"duration", "30"}}, 0, 0},  // a text is an error: 0
      {"memorydiagnostic", {{"duration", 12.9}, {"delay", 10}}, 12, 10},
      {"memorydiagnostic", {{"diagnostic_type", "usage"}, {"duration", 5}}, 0, 0},  // not an array: error
      {"netiodiagnostic",
       {{"taskParams", {{"load", {{"loadDuration", "300"}}}, {"dialing", {{"tcp", {{"client", {{"duration", "120"}}}}}}}}}},
       300, 0},
      {"netiodiagnostic", {{"taskParams", {{"load", {{"loadDuration", 300}}}}}}, 0, 0},  // numeric leaf
      {"iodiagnostic", {{"model_list", {{{"runtime", 30}}, {{"runtime", "20"}}, json::object()}}}, 50, 0},
      {"iodiagnostic", {{"model_list", {{{"runtime", "x"}}}}}, 0, 0},
      // Sums beyond the 64-bit range saturate: the clamp keeps the values' sign.
      {"iodiagnostic", {{"model_list", {{{"runtime", 5}}, {{"runtime", 1e300}}}}}, 2147483647, 0},
      {"iodiagnostic", {{"model_list", {{{"runtime", 1}}, {{"runtime", 18446744073709551615ULL}}}}}, 2147483647, 0},
      {"iodiagnostic", {{"model_list", {{{"runtime", -5}}, {{"runtime", -1e300}}}}}, -2147483647 - 1, 0},
      {"othertag", {{"x", {{"runtime", 7}}}}, 7, 0},
  };
  for (const auto& c : cases) {
    json task = c.params;
    TravekCommon::SysProgress progress(task, c.tag);
    json param = progress.HandleParam();
    auto data = progress.GetCalculateData(param);
    EXPECT_EQ(data.totalMs, int64_t{c.duration + c.delay} * 1000) << c.tag << " " << c.params.dump();
  }
}

TEST(ProgressReporter, EmptyTagFinishesAtOnce) {
  json task = json::object();
  TravekCommon::SysProgress progress(task, "");
  int calls = 0;
  progress.StartCollectorProgress([&](const std::string&, const std::string&, const std::string&) { ++calls; });
  EXPECT_TRUE(progress.Finished());
  progress.Stop();
  EXPECT_EQ(calls, 0);
}

TEST(ProgressReporter, FindKeyInfoSearchesNestedObjects) {
  json task = json::object();
  TravekCommon::SysProgress progress(task, "iodiagnostic");
  json value = {{"a", {{"b", {{"key", "found"}}}}}, {"z", 1}};
  EXPECT_EQ(progress.FindKeyInfo(value, "key"), "found");
  EXPECT_EQ(progress.FindKeyInfo(value, "missing"), 0);
  EXPECT_EQ(progress.FindKeyInfo(json::array(), "key"), 0);
}

}  // namespace

namespace {

namespace fs = std::filesystem;

std::string Slurp(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

unsigned ModeOf(const fs::path& path) {
  struct stat st {};
  return stat(path.c_str(), &st) == 0 ? st.st_mode & 0777 : 01000;
}

TEST(LoggerWrapper, FirstSetUpCreatesEverythingPrivatelyAndRegistersAHandler) {
  travek::testing::TempDir dir("coll-logger");
  fs::path cfg = dir / "a/b/config/cfg.ini";
  auto* logger = TravekCommon::LoggerWrapper::GetInstance();
  logger->SetCfgFile(cfg.string(), (dir / "logs").string(), "plugin.log");
  EXPECT_EQ(ModeOf(dir / "a"), 0700u);
  EXPECT_EQ(ModeOf(dir / "a/b/config"), 0700u);
  EXPECT_EQ(ModeOf(cfg), 0600u);
  EXPECT_EQ(ModeOf(dir / "logs"), 0700u);
  EXPECT_EQ(ModeOf(dir / "logs/plugin.log"), 0600u);
  json written = json::parse(Slurp(cfg));
  EXPECT_EQ(written.size(), 7u);
  EXPECT_EQ(written["logPath"], (dir / "logs").string());
  EXPECT_EQ(written["logFile"], "plugin.log");
  EXPECT_EQ(written["logLevel"], "INFO");
  EXPECT_EQ(written["logHeaderFormat"], "%time%level%pid%tid%tname%file%function%line");
  int32_t id = TravekCommon::LoggerWrapper::HandlerId();
  EXPECT_GT(id, 0);
  // A second set-up reloads the same handler.
  logger->SetCfgFile(cfg.string(), "", "");
  EXPECT_EQ(TravekCommon::LoggerWrapper::HandlerId(), id);
  TravekCommon::LoggerWrapper::DestroyInstance();
  EXPECT_EQ(TravekCommon::LoggerWrapper::HandlerId(), 0);
  EXPECT_EQ(TravekCommon::LoggerWrapper::mLog, nullptr);
  TravekCommon::LoggerWrapper::DestroyInstance();
}

TEST(LoggerWrapper, RelativeLogPathLiesAboveTheConfigurationDirectory) {
  travek::testing::TempDir dir("coll-logger");
  fs::create_directories(dir / "root/config");
  fs::path cfg = dir / "root/config/cfg.ini";
  json existing = {{"autoReload", false}, {"backupCount", 3}, {"logFile", "mine.log"},
                   {"logHeaderFormat", "%level"}, {"logLevel", "INFO"}, {"logPath", "rel/logs"},
                   {"logSize", 1048576}};
  travek::testing::WriteFile(cfg, existing.dump(), 0600);
  auto* logger = TravekCommon::LoggerWrapper::GetInstance();
  logger->SetCfgFile(cfg.string(), "", "");
  fs::path expected = dir / "root/rel/logs";
  EXPECT_TRUE(fs::is_directory(expected));
  EXPECT_TRUE(fs::exists(expected / "mine.log"));
  EXPECT_EQ(json::parse(Slurp(cfg))["logPath"], expected.string());
  EXPECT_EQ(logger->GetLogLevelStr(static_cast<TravekCommon::LogLevel>(4)), "");
  EXPECT_EQ(logger->GetLogLevelStr(TravekCommon::LogLevel::Debug), "DEBUG");
  TravekCommon::LoggerWrapper::DestroyInstance();
}

// A write that a signal interrupts is resumed: the configuration written on a fresh tree
// and a log line (the probe fails the first write in the directory with EINTR).
TEST(LoggerWrapper, InterruptedWritesAreResumed) {
  for (const char* where : {"config", "logs"}) {
    SCOPED_TRACE(where);
    travek::testing::TempDir dir("coll-logger");
    fs::path root = fs::canonical(dir.path());
    fs::path cfg = root / "config/cfg.ini";
    auto run = travek::testing::Run(
        {LOGGER_PROBE_HOST, LOGGER_PROBE_LIB, cfg.string(), (root / "logs").string(), "probe", "4"},
        {.setEnv = {{"LOGGER_PROBE_INTERRUPT_IN", (root / where).string()}},
         .timeout = std::chrono::milliseconds(15000)});
    EXPECT_EQ(run.exitCode, 0) << run.err;
    EXPECT_NE(run.err.find("probe: interrupted a write"), std::string::npos) << "nothing was interrupted";
    size_t id = run.out.find("handler ");
    ASSERT_NE(id, std::string::npos) << run.out;
    EXPECT_GT(std::atoi(run.out.c_str() + id + 8), 0) << "the host's handler was not configured";
    json written = json::parse(Slurp(cfg), nullptr, false);
    EXPECT_TRUE(written.is_object() && written.size() == 7u) << Slurp(cfg);
    std::string log = Slurp(root / "logs/plugin.log");
    for (const char* line : {"probe t0 n0", "probe t1 n1", "probe t0 n2", "probe t1 n3"}) {
      EXPECT_NE(log.find(std::string("] ") + line + "\n"), std::string::npos) << line;
    }
  }
}

// The configuration is replaced by a symbolic link to another one right after the set-up
// opened it for its check: the handler is made from what the check opened, and nothing is
// read or written through the link, so the lines go to the log the checked configuration
// names, none to the other one's.
TEST(LoggerWrapper, ALinkPutAtTheConfigurationAfterItsCheckIsNotFollowed) {
  travek::testing::TempDir dir("coll-logger");
  fs::path root = fs::canonical(dir.path());
  fs::path cfg = root / "config/cfg.ini";
  fs::create_directories(root / "config");
  fs::create_directories(root / "logs");
  fs::create_directories(root / "elsewhere");
  json checked = {{"autoReload", false}, {"backupCount", 3}, {"logFile", "plugin.log"},
                  {"logHeaderFormat", "%level"}, {"logLevel", "INFO"}, {"logPath", (root / "logs").string()},
                  {"logSize", 1048576}};
  travek::testing::WriteFile(cfg, checked.dump(), 0600);
  json other = checked;
  other["logPath"] = (root / "elsewhere").string();
  travek::testing::WriteFile(root / "other.json", other.dump(), 0600);
  auto run = travek::testing::Run(
      {LOGGER_PROBE_HOST, LOGGER_PROBE_LIB, cfg.string(), (root / "logs").string(), "probe", "4"},
      {.setEnv = {{"LOGGER_PROBE_SWAP_CFG", (root / "other.json").string()}},
       .timeout = std::chrono::milliseconds(15000)});
  EXPECT_EQ(run.exitCode, 0) << run.err;
  ASSERT_NE(run.err.find("probe: swapped the configuration"), std::string::npos) << "nothing was swapped";
  ASSERT_TRUE(fs::is_symlink(cfg));
  std::string log = fs::exists(root / "logs/plugin.log") ? Slurp(root / "logs/plugin.log") : "";
  for (const char* line : {"probe t0 n0", "probe t1 n1", "probe t0 n2", "probe t1 n3"}) {
    EXPECT_NE(log.find(std::string("] ") + line + "\n"), std::string::npos) << line;
  }
  EXPECT_FALSE(fs::exists(root / "elsewhere/plugin.log") && fs::file_size(root / "elsewhere/plugin.log") > 0)
      << "logged through the link";
  EXPECT_EQ(json::parse(Slurp(root / "other.json")), other) << "written through the link";
}

// Sanitizers slow every process down: fewer rounds there.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr int kHostRounds = 4;
constexpr int kFreshTreeRounds = 4;
constexpr int kBrokenCfgRounds = 1;
#else
constexpr int kHostRounds = 10;
constexpr int kFreshTreeRounds = 20;
constexpr int kBrokenCfgRounds = 4;
#endif

// The text of a log line after its header fields.
std::string LineBody(const std::string& line) {
  size_t end = line.rfind("] ");
  return end == std::string::npos ? line : line.substr(end + 2);
}

// What a probe host printed: its handler is configured, and neither the set-up nor a
// statement waited more than a few seconds.
void ExpectConfiguredAndPrompt(const std::string& out) {
  constexpr long long kLongestMs = 5000;
  std::istringstream in(out);
  std::string key;
  long long value = 0;
  bool configured = false;
  while (in >> key >> value) {
    if (key == "handler") {
      configured = value > 0;
    } else if (key == "longest_ms") {
      EXPECT_LT(value, kLongestMs) << "the set-up or a statement waited";
    }
  }
  EXPECT_TRUE(configured) << "the host's handler was not configured: " << out;
}

// Every line of every probe host (tag, lines) is in the log or one of its archives exactly once.
void ExpectEveryLineOnce(const fs::path& logs, const std::vector<std::string>& tags, int lines) {
  std::string all = fs::exists(logs / "plugin.log") ? Slurp(logs / "plugin.log") : "";
  for (const auto& entry : fs::directory_iterator(logs)) {
    std::string name = entry.path().filename();
    if (name.rfind("plugin.log.", 0) == 0 && entry.path().extension() == ".bz2") {
      auto bz = travek::testing::Run({"bzcat", entry.path().string()});
      EXPECT_EQ(bz.exitCode, 0) << name << ": " << bz.err;
      all += bz.out;
    }
  }
  std::map<std::string, int> seen;
  std::istringstream in(all);
  for (std::string line; std::getline(in, line);) ++seen[LineBody(line)];
  std::vector<std::string> wrong;
  for (const std::string& tag : tags) {
    for (int n = 0; n < lines; ++n) {
      std::string body = tag + " t" + std::to_string(n % 2) + " n" + std::to_string(n);
      auto it = seen.find(body);
      if (it == seen.end() || it->second != 1) {
        wrong.push_back(body + " x" + std::to_string(it == seen.end() ? 0 : it->second));
      }
      if (it != seen.end()) seen.erase(it);
    }
  }
  for (const auto& [body, count] : seen) wrong.push_back("unexpected: " + body);
  EXPECT_TRUE(wrong.empty()) << wrong.size() << " lines missing, repeated or unexpected, first: "
                             << (wrong.empty() ? "" : wrong.front());
}

// Hosts start in a few chains at once, each loading a plug-in-like library whose logger
// set-up edits the shared configuration and then logs through it, with a log size that
// rotates every few lines: every line of every host is in the log or one of its archives
// exactly once, and neither the set-up nor a statement waits more than a few seconds.
TEST(LoggerWrapper, HostsStartingTogetherLoseNoLineAndNeverStall) {
  constexpr int kChains = 6;
  constexpr int kHostsPerChain = 3;
  constexpr int kLines = 30;
  for (int round = 0; round < kHostRounds && !HasFailure(); ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    travek::testing::TempDir dir("coll-logger");
    fs::path cfg = dir / "config/cfg.ini";
    fs::path logs = dir / "logs";
    fs::create_directories(dir / "config");
    fs::create_directories(logs);
    json initial = {{"autoReload", false}, {"backupCount", 200}, {"logFile", "plugin.log"},
                    {"logHeaderFormat", "%time%level%pid%tid%tname%file%function%line"},
                    {"logLevel", "DEBUG"}, {"logPath", logs.string()}, {"logSize", 2000}};
    travek::testing::WriteFile(cfg, initial.dump(), 0600);

    std::vector<std::vector<travek::testing::RunResult>> results(kChains);
    std::vector<std::string> tags;
    std::vector<std::thread> chains;
    for (int c = 0; c < kChains; ++c) {
      for (int h = 0; h < kHostsPerChain; ++h) tags.push_back("c" + std::to_string(c) + "h" + std::to_string(h));
      chains.emplace_back([&, c] {
        for (int h = 0; h < kHostsPerChain; ++h) {
          std::string tag = "c" + std::to_string(c) + "h" + std::to_string(h);
          results[c].push_back(travek::testing::Run(
              {LOGGER_PROBE_HOST, LOGGER_PROBE_LIB, cfg.string(), logs.string(), tag, std::to_string(kLines)},
              {.timeout = std::chrono::milliseconds(15000)}));
        }
      });
    }
    for (auto& chain : chains) chain.join();

    for (const auto& chain : results) {
      for (const auto& run : chain) {
        EXPECT_FALSE(run.timedOut) << "a host stalled";
        EXPECT_EQ(run.exitCode, 0) << run.err;
        ExpectConfiguredAndPrompt(run.out);
      }
    }
    ExpectEveryLineOnce(logs, tags, kLines);
  }
}

// Twelve hosts released at one moment into their set-ups on a new tree without the log
// directory (two levels of it), where the configuration is `cfgText` or, without one, does
// not exist yet either: none fails, every host is configured, every line of every host is in
// the log exactly once, and the configuration ends whole.
void StartTwelveTogetherAndExpectAllLog(const std::optional<std::string>& cfgText) {
  constexpr int kHosts = 12;
  constexpr int kLines = 6;
  travek::testing::TempDir dir("coll-logger");
  fs::path cfg = dir / "plugins/config/cfg.ini";
  fs::path logs = dir / "logs/components_log";
  fs::create_directories(dir / "plugins");
  if (cfgText) {
    fs::create_directories(cfg.parent_path());
    travek::testing::WriteFile(cfg, *cfgText, 0600);
  }
  std::vector<std::string> tags;
  std::vector<std::vector<std::string>> hosts;
  for (int h = 0; h < kHosts; ++h) {
    tags.push_back("h" + std::to_string(h));
    hosts.push_back({LOGGER_PROBE_HOST, LOGGER_PROBE_LIB, cfg.string(), logs.string(), tags.back(),
                     std::to_string(kLines), "gate"});
  }
  for (const collector_test::Released& host : collector_test::RunTogether(hosts, dir.path())) {
    ASSERT_TRUE(host.status) << "a host stalled";
    EXPECT_TRUE(host.status->Succeeded()) << "exit " << host.status->code << " signal " << host.status->signal
                                          << ": " << host.err;
    ExpectConfiguredAndPrompt(host.out);
  }
  EXPECT_EQ(json::parse(Slurp(cfg), nullptr, false).size(), 7u) << Slurp(cfg);
  ExpectEveryLineOnce(logs, tags, kLines);
}

// The first start of a fresh install, round after round on a new tree.
TEST(LoggerWrapper, HostsStartedTogetherOnAFreshTreeAllLog) {
  for (int round = 0; round < kFreshTreeRounds && !HasFailure(); ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    StartTwelveTogetherAndExpectAllLog(std::nullopt);
  }
}

// A configuration that an edit left empty or cut short (a full disk, a host killed while it
// wrote) is written anew by the first set-up to find it, and the others take that one.
TEST(LoggerWrapper, HostsStartedTogetherOnAConfigurationLeftEmptyOrCutShortAllLog) {
  for (const char* text : {"", R"({"autoReload":false,"backupCount":3,"logFi)"}) {
    for (int round = 0; round < kBrokenCfgRounds && !HasFailure(); ++round) {
      SCOPED_TRACE(std::string("configuration '") + text + "', round " + std::to_string(round));
      StartTwelveTogetherAndExpectAllLog(text);
    }
  }
}

}  // namespace
