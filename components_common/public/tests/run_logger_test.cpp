// The run logger over a recording fake libscrivo and over the installed stand-in: which
// library is loaded, what reaches it, the registry files, and processes that fork.
#include "support/run_logger.h"

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <regex>
#include <set>
#include <sstream>
#include <thread>

#include "common/posix.h"
#include "lines.h"
#include "testing/testing.h"

namespace {

namespace fs = std::filesystem;
using nlohmann::ordered_json;
using travek::support::path_util::InstallLayout;
using travek::support::path_util::InstallSources;
using travek::support::run_log::RunLoggers;
using travek::testing::ReadFile;
using travek::testing::TempDir;
using travek::testing::WriteFile;

// The qualified call matters: a plain Lines would pick this overload again, as a string converts
// to a path, and recurse without end.
std::vector<std::string> Lines(const fs::path& file) { return support_test::Lines(ReadFile(file)); }

// The child's end; empty (and the child killed) when it does not end in time.
std::optional<travek::ExitStatus> WaitOrKill(pid_t pid, std::chrono::seconds limit = std::chrono::seconds(20)) {
  // Once the limit has passed, the child is killed and then waited for a second time, so no zombie
  // stays behind. The empty result lets the caller tell a hang from a bad exit.
  std::optional<travek::ExitStatus> status = travek::WaitExitFor(pid, limit);
  if (!status) {
    kill(pid, SIGKILL);
    travek::WaitExit(pid);
  }
  return status;
}

// An install tree <tmp>/Travek with the program at tools/bin/allocwatch.
class RunLogTree : public ::testing::Test {
 protected:
  void SetUp() override {
    // Resolved because the tests compare paths as text, in configuration files and registries, and
    // the temporary directory may lie behind a link.
    root = fs::canonical(tmp.path()) / "Travek";
    fs::create_directories(root / "tools/log/lib");
    record = tmp / "calls";
    // The fake library finds its record file through the environment, so this has to be set before
    // a test loads it.
    setenv("FAKE_SCRIVO_RECORD", record.c_str(), 1);
    unsetenv("FAKE_SCRIVO_ID");
  }
  void TearDown() override {
    unsetenv("FAKE_SCRIVO_RECORD");
    unsetenv("FAKE_SCRIVO_ID");
  }

  fs::path library_path() const { return root / "tools/log/lib/libscrivo.so"; }
  // A fresh copy (a new file, so the loader does not take an earlier one).
  void install(const fs::path& library, fs::perms mode = fs::perms(0755)) {
    fs::remove(library_path());
    fs::copy_file(library, library_path());
    // Set explicitly, since the copy would otherwise carry the source's mode, and the mode decides
    // whether the library may be loaded.
    fs::permissions(library_path(), mode);
  }
  void install_fake() { install(FAKE_SCRIVO); }
  void install_stand_in() { install(travek::testing::StageRoot() / "tools/log/lib/libscrivo.so"); }

  // The home points at the temporary directory to keep the machine's own install.ini out.
  InstallLayout layout() const {
    return InstallLayout(InstallSources{.executable = (root / "tools/bin/allocwatch").string(), .home = tmp.path()});
  }
  fs::path log_dir() const { return root / "logs/components_log"; }
  fs::path config_dir() const { return log_dir() / "log_config"; }
  std::vector<std::string> calls() const { return Lines(record); }

  TempDir tmp;
  fs::path root;
  // The fake library's list of calls. It does not exist until that library is loaded, so its
  // absence proves that none of the library's code ran.
  fs::path record;
};

TEST_F(RunLogTree, WithoutTheLibraryTheLoggerIsNullButItsConfigurationIsWritten) {
  RunLoggers loggers(layout());
  ::testing::internal::CaptureStderr();
  const auto logger = loggers.init_log("db_operation.log");
  // A null logger swallows even errors, without falling back to standard error.
  logger->error("dropped");
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
  EXPECT_TRUE(logger->is_null());
  // Compared as text: sorted keys, an indent of four and no line feed at the end.
  EXPECT_EQ(ReadFile(config_dir() / "db_operation.log_cfg.json"),
            "{\n"
            "    \"autoReload\": true,\n"
            "    \"backupCount\": 2,\n"
            "    \"logFile\": \"db_operation.log\",\n"
            "    \"logHeaderFormat\": \"%time%level%pid%tname%file%function%line\",\n"
            "    \"logLevel\": \"INFO\",\n"
            "    \"logPath\": \"" + log_dir().string() + "\",\n"
            "    \"logSize\": 104857600\n"
            "}");
  EXPECT_EQ(fs::status(config_dir() / "db_operation.log_cfg.json").permissions(), fs::perms(0600));
  EXPECT_EQ(fs::status(log_dir()).permissions(), fs::perms(0700));
  EXPECT_EQ(fs::status(config_dir()).permissions(), fs::perms(0700));
  // The registries list loggers that were really created, so a null logger leaves none behind.
  EXPECT_FALSE(fs::exists(config_dir() / "log_param.json"));
  EXPECT_FALSE(fs::exists(config_dir() / "plugin_config.json"));
}

TEST_F(RunLogTree, WithoutAnInstallRootNothingIsCreatedOrLoaded) {
  install_fake();
  const fs::path cwd = tmp / "cwd";
  // An empty working directory makes a path wrongly built from an empty root visible, since it
  // would be relative and end up here.
  fs::create_directory(cwd);
  const fs::path before = fs::current_path();
  fs::current_path(cwd);
  RunLoggers loggers(InstallLayout(InstallSources{.executable = "/srv/ab/allocwatch", .home = tmp.path()}));
  const auto logger = loggers.init_log("public_function.log");
  fs::current_path(before);
  EXPECT_TRUE(logger->is_null());
  EXPECT_TRUE(fs::is_empty(cwd));
  EXPECT_FALSE(fs::exists(root / "logs"));
  // A usable fake library is installed in the tree, but this layout has no root and must not reach
  // it.
  EXPECT_FALSE(fs::exists(record));
}

TEST_F(RunLogTree, OnlyALibraryNobodyElseCanWriteIsLoaded) {
  // Giving a file to another user needs root.
  TRAVEK_REQUIRE_ROOT();
  struct Case {
    const char* what;
    std::function<void()> setup;
  };
  for (const Case& c : std::vector<Case>{
           {"writable by others", [&] { install(FAKE_SCRIVO, fs::perms(0757)); }},
           {"writable by the group", [&] { install(FAKE_SCRIVO, fs::perms(0775)); }},
           {"owned by another user",
            [&] {
              install_fake();
              ASSERT_EQ(chown(library_path().c_str(), 65534, 65534), 0);
            }},
           {"a directory", [&] { fs::create_directory(library_path()); }},
           {"missing", [] {}},
       }) {
    // remove_all, because one of the cases leaves a directory under the library's name.
    fs::remove_all(library_path());
    c.setup();
    // Every case gets its own registry of loggers, so a result kept from the case before cannot
    // answer for it.
    RunLoggers loggers(layout());
    EXPECT_TRUE(loggers.init_log("unsafe.log")->is_null()) << c.what;
    // Loading a shared library runs its start-up code, so owner and mode have to be checked before
    // it is opened; a check afterwards would already leave "loaded" in the record.
    EXPECT_FALSE(fs::exists(record)) << c.what << ": its code ran";
  }
  fs::remove_all(library_path());
  // The counterpart: an unharmed library in the same place does load, so the refusals above are
  // due to the file's state.
  install_fake();
  RunLoggers loggers(layout());
  EXPECT_FALSE(loggers.init_log("safe.log")->is_null());
}

TEST_F(RunLogTree, RecordsReachTheLibraryFilteredWithTheirPlace) {
  install_fake();
  RunLoggers loggers(layout());
  const auto logger = loggers.init_log("public_function.log");
  // Asking twice for a name gives the same logger, and the list below accordingly has a single
  // "create".
  EXPECT_EQ(loggers.init_log("public_function.log"), logger);
  ASSERT_FALSE(logger->is_null());
  // The three calls must stay on consecutive lines below this one, as their places are expected at
  // line, line + 1 and line + 2.
  const int line = __LINE__ + 1;
  logger->info("Password: %s", "secret");
  logger->debug("line\nfeed");
  logger->critical("%d stacks", 3);

  const std::string cfg = (config_dir() / "public_function.log_cfg.json").string();
  const std::string place = "|run_logger_test.cpp|TestBody|";
  // The 7 is the handler number that the fake returns and each output hands back. The password
  // record arrives with its place but an empty message. The DEBUG record arrives too, so the level
  // is not judged before the library is called.
  const std::vector<std::string> expected = {
      "loaded",
      "create|" + cfg,
      "output|7|INFO" + place + std::to_string(line) + "|",
      "output|7|DEBUG" + place + std::to_string(line + 1) + "|line\\nfeed",
      "output|7|CRITICAL" + place + std::to_string(line + 2) + "|3 stacks",
  };
  EXPECT_EQ(calls(), expected);
  EXPECT_EQ(loggers.get_log_handler_id("public_function.log"), 7);
  // The first registry maps a logger to its configuration file, the second one below maps it to
  // the directory that holds that file.
  EXPECT_EQ(ordered_json::parse(ReadFile(config_dir() / "log_param.json")),
            ordered_json({{"plugin_name_to_config_path_dict", {{"public_function.log", cfg}}},
                          {"plugin_name_to_log_path_dict", ordered_json::object()}}));
  EXPECT_EQ(ordered_json::parse(ReadFile(config_dir() / "plugin_config.json")),
            ordered_json({{"public_function.log", config_dir().string()}}));
}

TEST_F(RunLogTree, ARefusingLibraryGivesANullLoggerAndSaysSo) {
  install_fake();
  // The fake returns this number in place of its usual one, and a negative handler means that
  // creation was refused.
  setenv("FAKE_SCRIVO_ID", "-1", 1);
  RunLoggers loggers(layout());
  ::testing::internal::CaptureStderr();
  const auto logger = loggers.init_log("public_function.log");
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "external logger set failed.\n");
  EXPECT_TRUE(logger->is_null());
  // A refused logger must not be registered, or other readers would be pointed at a log that is
  // not there.
  EXPECT_FALSE(fs::exists(config_dir() / "log_param.json"));
}

TEST_F(RunLogTree, AnExistingConfigurationIsNeverRewritten) {
  install_fake();
  fs::create_directories(config_dir());
  // Someone may have tuned this file by hand. Its single key also shows that missing settings are
  // not filled in.
  WriteFile(config_dir() / "mine.log_cfg.json", "{\"logLevel\": \"ERROR\"}", 0600);
  RunLoggers loggers(layout());
  EXPECT_FALSE(loggers.init_log("mine.log")->is_null());
  EXPECT_EQ(ReadFile(config_dir() / "mine.log_cfg.json"), "{\"logLevel\": \"ERROR\"}");
}

TEST_F(RunLogTree, RegistryEntriesAreComparedElementByElement) {
  install_fake();
  RunLoggers loggers(layout());
  ASSERT_FALSE(loggers.init_log("first.log")->is_null());

  // "/x/a/b" is a text part of "/x/a/bc" but another directory.
  const fs::path b = tmp / "a/b";
  fs::create_directories(b);
  // The entry for "m" contains the text of the new directory, as ".../a/b" is the start of
  // ".../a/bc". A plain text search would take it for present and never add it.
  WriteFile(b / "plugin_config.json", R"({"m": ")" + (tmp / "a/bc").string() + R"(", "n": ""})", 0600);
  loggers.update_plugin_log_path("m", b.string());
  // The repeated call must find the element and leave the entry alone. The empty entry of "n"
  // below gets its first directory without a leading "|".
  loggers.update_plugin_log_path("m", b.string());
  loggers.update_plugin_log_path("n", b.string());
  EXPECT_EQ(ordered_json::parse(ReadFile(b / "plugin_config.json")),
            ordered_json({{"m", (tmp / "a/bc").string() + "|" + b.string()}, {"n", b.string()}}));

  WriteFile(config_dir() / "log_param.json",
            R"({"plugin_name_to_config_path_dict": {"n": "/c/xy_cfg.json|/c/z"}, "plugin_name_to_log_path_dict": {}})",
            0600);
  // The file was rewritten behind the registry's back, so it is read again before the questions
  // that follow.
  loggers.update_logger_param(false);
  // "/c/x" is only the beginning of the element "/c/xy_cfg.json", so an update is needed; "/c/z"
  // is a whole element, so none is.
  EXPECT_TRUE(loggers.log_param_need_update("plugin_name_to_config_path_dict", "n", "/c/x"));
  EXPECT_FALSE(loggers.log_param_need_update("plugin_name_to_config_path_dict", "n", "/c/z"));
  EXPECT_TRUE(loggers.log_param_need_update("plugin_name_to_config_path_dict", "absent", "/c/z"));

  // Valid JSON but no object, so no name can be stored in it. The problem is reported on standard
  // error and the file stays as it is.
  WriteFile(b / "plugin_config.json", "[1]", 0600);
  ::testing::internal::CaptureStderr();
  loggers.update_plugin_log_path("m", b.string());
  const std::string file = (b / "plugin_config.json").string();
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "Decode plugin log config error for: " + file +
                                                          ".\nplugin_name: m; plugin_log_path_config_file: " + file +
                                                          ".\n");
  EXPECT_EQ(ReadFile(b / "plugin_config.json"), "[1]");
}

TEST_F(RunLogTree, TheStandInWritesHeadedLinesAndTakesALevelChange) {
  install_stand_in();
  RunLoggers loggers(layout());
  const auto logger = loggers.init_log("public_function.log");
  ASSERT_FALSE(logger->is_null());
  // The patterns below are offsets from this line, so lines added or removed among the calls shift
  // them.
  const int line = __LINE__ + 1;
  logger->info("collected %d stacks", 3);
  logger->debug("hidden at INFO");
  logger->info("Password: x");
  logger->warning("a\nb");
  // The change itself is logged, which gives the two INFO lines from run_logger between the
  // warning and the next debug line.
  loggers.reset_log_level("DEBUG", logger.get());
  logger->debug("shown %s", "now");
  loggers.reset_log_level("TRACE");  // not a level: nothing changes
  logger->debug("still shown");

  // The header is matched in parts: a time of fixed shape, the level, this process's number, any
  // thread name, then the place.
  const std::string head = R"(\[\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\] \[)";
  const std::string process = R"(\] \[ProcessID:)" + std::to_string(getpid()) + R"(\] \[[^\]]*\] \[)";
  const auto at = [&](const char* level, const std::string& where, const std::string& message) {
    return head + level + process + where + R"(\] )" + message;
  };
  // The source file appears without its extension, unlike in the calls that the fake library
  // records.
  const std::string here = "run_logger_test:TestBody:";
  const std::vector<std::string> patterns = {
      at("INFO", here + std::to_string(line), "collected 3 stacks"),
      at("INFO", here + std::to_string(line + 2), ""),
      at("WARNING", here + std::to_string(line + 3), R"(a\\nb)"),
      at("INFO", R"(run_logger:reset_log_level:\d+)", "start reset_log_level"),
      at("INFO", R"(run_logger:reset_log_level:\d+)", "finish reset_log_level"),
      at("DEBUG", here + std::to_string(line + 5), "shown now"),
      at("DEBUG", here + std::to_string(line + 7), "still shown"),
  };
  const std::vector<std::string> lines = Lines(log_dir() / "public_function.log");
  // Stops here on a wrong count, as the loop indexes both lists. The count also proves that the
  // hidden debug line and the refused TRACE change wrote nothing.
  ASSERT_EQ(lines.size(), patterns.size()) << ReadFile(log_dir() / "public_function.log");
  for (size_t i = 0; i < lines.size(); ++i) {
    EXPECT_TRUE(std::regex_match(lines[i], std::regex(patterns[i]))) << lines[i] << "\n  vs " << patterns[i];
  }
}

// Twenty programs in install trees of their own, whose logs directories are one shared
// directory, register at the same time: the registries stay valid JSON with every name, and
// the name that all of them register holds every tree's directory.
TEST_F(RunLogTree, ConcurrentProcessesOfDifferentRootsKeepEveryName) {
  install_stand_in();
  // The shared directory has to exist before the trees link to it.
  fs::create_directories(log_dir());
  constexpr int kProcesses = 20;
  // A separate path for each i, so that the children register different directories although they
  // all write to one.
  const auto tree = [&](int i) { return fs::canonical(tmp.path()) / ("r" + std::to_string(i)) / "Travek"; };
  const auto config_dir_of = [&](int i) { return tree(i) / "logs/components_log/log_config"; };
  for (int i = 0; i < kProcesses; ++i) {
    fs::create_directories(tree(i) / "tools/log/lib");
    fs::copy_file(library_path(), tree(i) / "tools/log/lib/libscrivo.so");
    fs::permissions(tree(i) / "tools/log/lib/libscrivo.so", fs::perms(0755));
    // Each tree sees the same registry files under a path of its own, so locking has to work on
    // the file itself and not on the path text.
    fs::create_directory_symlink(root / "logs", tree(i) / "logs");
  }
  std::vector<pid_t> children;
  for (int i = 0; i < kProcesses; ++i) {
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      // Built after the fork, so the child loads its own tree's library and shares no logger state
      // with its siblings.
      RunLoggers loggers(
          InstallLayout(InstallSources{.executable = (tree(i) / "tools/bin/allocwatch").string(), .home = tmp.path()}));
      const auto own = loggers.init_log("proc_" + std::to_string(i) + ".log");
      const auto shared = loggers.init_log("shared.log");
      own->info("child %d", i);
      // _exit leaves at once: a normal return or exit would carry on with the test program in the
      // child and remove the parent's temporary directory.
      _exit(own->is_null() || shared->is_null() ? 1 : 0);
    }
    children.push_back(pid);
  }
  for (pid_t pid : children) {
    const std::optional<travek::ExitStatus> status = WaitOrKill(pid);
    // An empty status means that the limit ran out, for example when children block one another on
    // the registries.
    ASSERT_TRUE(status) << "a child hung";
    EXPECT_TRUE(status->Succeeded());
  }
  const ordered_json params = ordered_json::parse(ReadFile(config_dir() / "log_param.json"));
  const ordered_json plugins = ordered_json::parse(ReadFile(config_dir() / "plugin_config.json"));
  const ordered_json& configs = params["plugin_name_to_config_path_dict"];
  std::set<std::string> shared_dirs;
  std::set<std::string> shared_configs;
  for (int i = 0; i < kProcesses; ++i) {
    const std::string name = "proc_" + std::to_string(i) + ".log";
    // The registered path is the child's own spelling through its tree, not the shared directory's
    // real path.
    EXPECT_EQ(configs[name], (config_dir_of(i) / (name + "_cfg.json")).string());
    EXPECT_EQ(plugins[name], config_dir_of(i).string());
    const std::vector<std::string> lines = Lines(log_dir() / name);
    // A single line, since each child logs once to its own file and registration writes nothing
    // there.
    ASSERT_EQ(lines.size(), 1u) << name;
    EXPECT_TRUE(lines[0].ends_with("] child " + std::to_string(i))) << lines[0];
    shared_dirs.insert(config_dir_of(i).string());
    shared_configs.insert((config_dir_of(i) / "shared.log_cfg.json").string());
  }
  // Twenty names of their own plus "shared.log" make 21. A lost update, where one process writes
  // back a file it read before another's change, would leave fewer.
  EXPECT_EQ(configs.size(), static_cast<size_t>(kProcesses + 1));
  // The children finish in no fixed order, so the elements between the bars are compared as a set.
  const auto elements = [](const ordered_json& entry) {
    std::set<std::string> parts;
    std::istringstream in(entry.get<std::string>());
    for (std::string part; std::getline(in, part, '|');) parts.insert(part);
    return parts;
  };
  EXPECT_EQ(elements(plugins["shared.log"]), shared_dirs);
  EXPECT_EQ(elements(configs["shared.log"]), shared_configs);
}

// Children forked while other threads log, and while logging threads end, log at once.
// Not under AddressSanitizer: its allocator (GCC 12's runtime) takes no lock around fork, so a
// child forked while another thread allocates can hang in its first malloc, whatever the
// logger does. The normal build and the ThreadSanitizer run, whose runtime is fork-safe, keep
// the test.
#if !defined(__SANITIZE_ADDRESS__)
TEST_F(RunLogTree, ChildrenForkedWhileThreadsLogDoNotHang) {
  install_stand_in();
  RunLoggers loggers(layout());
  const auto logger = loggers.init_log("fork.log");
  ASSERT_FALSE(logger->is_null());
  // Read by both threads while the main thread sets it, hence atomic.
  std::atomic<bool> stop{false};
  // Keeps a log call in progress most of the time, so that a fork is likely to fall into one.
  std::thread steady([&] {
    while (!stop) {
      logger->info("steady");
      std::this_thread::sleep_for(std::chrono::microseconds(100));
    }
  });
  // Starts and joins one short thread after another, which makes forks also meet threads that are
  // beginning or ending.
  std::thread short_lived([&] {
    while (!stop) std::thread([&] { logger->info("short"); }).join();
  });
  constexpr int kChildren = 10;
  int hung = 0;
  for (int i = 0; i < kChildren; ++i) {
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      // Only the forking thread exists in the child. A lock that another thread held at the fork
      // would stay locked for good, and this call would wait for it until the limit.
      logger->info("child %d", i);
      // Creating a logger takes other paths than writing a record, including the registry files,
      // so it is tried in the child as well.
      const bool made = !loggers.init_log("fork_child.log")->is_null();
      _exit(made ? 0 : 1);
    }
    // Ten seconds is far more than the child's work takes, so running out means a hang and not a
    // slow machine.
    const std::optional<travek::ExitStatus> status = WaitOrKill(pid, std::chrono::seconds(10));
    // Hangs are counted and judged only after the joins, so the logging threads are stopped and
    // joined first.
    if (!status) ++hung;
    else EXPECT_TRUE(status->Succeeded());
  }
  // Has to come before the joins, as both threads run until they see it.
  stop = true;
  steady.join();
  short_lived.join();
  EXPECT_EQ(hung, 0);
  const std::string text = ReadFile(log_dir() / "fork.log");
  for (int i = 0; i < kChildren; ++i) {
    // The closing line feed makes sure that the whole record arrived, unmixed with the lines other
    // threads were writing to the same file.
    EXPECT_NE(text.find("] child " + std::to_string(i) + "\n"), std::string::npos) << i;
  }
}
#endif

}  // namespace
