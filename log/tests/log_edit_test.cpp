// Editing a configuration under record locks: layout, failures, waiting, concurrent edits.
#include "log_test_support.h"

#include <dirent.h>
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <thread>

extern char** environ;

namespace {

using namespace logtest;
using TravekLog::LogHandlerRecorder;

LogHandlerRecorder& Recorder() { return *LogHandlerRecorder::GetRecorder(); }

// Counts the entries of /proc/self/fd except "." and "..". The descriptor that reads the directory
// is counted too, but equally in every call, so two counts can be compared: a higher second one
// means that a descriptor was left open in between.
int OpenFds() {
  int count = 0;
  DIR* dir = ::opendir("/proc/self/fd");
  while (dirent* entry = ::readdir(dir)) {
    count += entry->d_name[0] != '.';
  }
  ::closedir(dir);
  return count;
}

struct EditCase {
  const char* name;
  std::string before;
  std::string key;
  std::string value;
  int expected;
  std::string after;    // empty: the file is unchanged
  std::string console;  // the line printed on standard output
};

TEST(SetCfgLogInfo, RewritesTheFileWithOneKeySet) {
  SelfLog self;
  travek::testing::TempDir dir("log-edit");
  // The JSON library keeps object keys sorted, so the expected text is in alphabetical order
  // whatever the input order: the added logPath lands between logFile and zz. The deep case has
  // 100000 arrays inside one object, 100001 levels against a limit of 64, and must fail without
  // touching the file.
  const std::vector<EditCase> cases = {
      {"seven keys", R"({"logPath":"/a","logFile":"p.log","logLevel":"INFO","logSize":1048576,"backupCount":3,"autoReload":false,"logHeaderFormat":"%time"})",
       "logPath", "/b/ü", 0,
       "{\n    \"autoReload\": false,\n    \"backupCount\": 3,\n    \"logFile\": \"p.log\",\n"
       "    \"logHeaderFormat\": \"%time\",\n    \"logLevel\": \"INFO\",\n    \"logPath\": \"/b/ü\",\n"
       "    \"logSize\": 1048576\n}\n",
       ""},
      {"adds a key, keeps others", R"({"zz":[1,{"y":null}],"logFile":"q"})", "logPath", "/x\"y", 0,
       "{\n    \"logFile\": \"q\",\n    \"logPath\": \"/x\\\"y\",\n    \"zz\": [\n        1,\n        {\n"
       "            \"y\": null\n        }\n    ]\n}\n",
       ""},
      {"null", "null", "logLevel", "DEBUG", 0, "{\n    \"logLevel\": \"DEBUG\"\n}\n", ""},
      {"empty", "", "logLevel", "DEBUG", -1, "", "SetCfgLogInfo: Json parse exception: [json.exception.parse_error.101]"},
      {"nested too deep to write back",
       R"({"logFile":"q","x":)" + std::string(100000, '[') + std::string(100000, ']') + "}", "logLevel",
       "DEBUG", -1, "", "SetCfgLogInfo: Json parse exception: nested deeper than 64 levels"},
  };
  int index = 0;
  for (const EditCase& c : cases) {
    fs::path cfg = dir / ("cfg" + std::to_string(index++) + ".json");
    travek::testing::WriteFile(cfg, c.before, 0600);
    // Taken before the edit and compared after it, so a descriptor left open on a failing path
    // shows up as well.
    int fds = OpenFds();
    ::testing::internal::CaptureStdout();
    EXPECT_EQ(Recorder().SetCfgLogInfo(cfg.string(), c.key, c.value), c.expected) << c.name;
    std::string out = ::testing::internal::GetCapturedStdout();
    EXPECT_EQ(travek::testing::ReadFile(cfg), c.after.empty() ? c.before : c.after) << c.name;
    // Searching backwards from position 0 can only match at the start, so this is a prefix test.
    // The rest of the library's error text is not pinned.
    EXPECT_EQ(out.rfind(c.console, 0), 0u) << c.name << ": " << out;
    EXPECT_EQ(OpenFds(), fds) << c.name;
  }

  ::testing::internal::CaptureStdout();
  EXPECT_EQ(Recorder().SetCfgLogLevel((dir / "absent.json").string(), "DEBUG"), -1);
  EXPECT_EQ(::testing::internal::GetCapturedStdout(),
            "SetCfgLogInfo: cfg file is not existed! cfg: " + (dir / "absent.json").string() + "\n");

  // A value the file cannot take leaves it unchanged and lets the JSON error through.
  for (const auto& [text, value] : {std::pair<std::string, std::string>{"[1,2]", "x"},
                                    {R"({"a":1})", std::string("bad \xff utf-8")}}) {
    fs::path cfg = dir / "typed.json";
    travek::testing::WriteFile(cfg, text, 0600);
    int fds = OpenFds();
    // The two inputs fail at different steps: an array cannot be indexed by a key, and the byte
    // 0xff cannot be written out as UTF-8. Both must happen before the file is changed, and the
    // descriptor count below shows that the file is closed when the exception leaves the call.
    EXPECT_THROW(Recorder().SetCfgLogPath(cfg.string(), value), nlohmann::json::type_error) << text;
    EXPECT_EQ(travek::testing::ReadFile(cfg), text);
    EXPECT_EQ(OpenFds(), fds);
  }

  // A number stored by this edit becomes text, which no longer loads.
  fs::path cfg = dir / "full.json";
  CfgFields fields;
  fields.logPath = dir.path().string();
  WriteCfg(cfg, fields);
  // Values are stored as JSON strings, so logSize becomes "5" in quotes and fails the unsigned
  // check of the load below.
  EXPECT_EQ(Recorder().SetCfgLogInfo(cfg.string(), "logSize", "5"), 0);
  TravekLog::LogHandler handler(cfg.string());
  EXPECT_EQ(TravekLog::ParseCfg(handler), -1);
  EXPECT_TRUE(self.Contains("SetCfgInfo: Json type logSize checking failed."));
}

// A helper process whose standard input the test holds; returns its pid.
pid_t SpawnEdit(const std::vector<std::string>& args, int* goFd) {
  int fds[2];
  // Close-on-exec keeps these ends out of every spawned program. Without it the second helper
  // would inherit the write end of the first one's pipe, and closing it here would not end that
  // input.
  EXPECT_EQ(::pipe2(fds, O_CLOEXEC), 0);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // The duplicate does not carry the close-on-exec flag, so standard input is the one end of this
  // pipe that the helper keeps.
  posix_spawn_file_actions_adddup2(&actions, fds[0], STDIN_FILENO);
  std::vector<char*> argv;
  for (const std::string& arg : args) {
    // The pointers refer to the caller's strings, which outlive the spawn call. The cast only
    // satisfies the signature; the strings are not modified.
    argv.push_back(const_cast<char*>(arg.c_str()));
  }
  argv.push_back(nullptr);
  pid_t pid = -1;
  EXPECT_EQ(::posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ), 0);
  posix_spawn_file_actions_destroy(&actions);
  ::close(fds[0]);
  *goFd = fds[1];
  return pid;
}

// Reaps the process and gives its exit code, or -1 when it did not exit normally, such as after a
// fatal signal.
int WaitExit(pid_t pid) {
  int status = 0;
  EXPECT_EQ(::waitpid(pid, &status, 0), pid);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Each edit reads the document, sets one key and writes everything back. If two edits read the
// same old text, the later write would drop the other's key, so all four keys survive only when
// the lock spans reading and writing.
TEST(SetCfgLogInfo, ConcurrentEditsOfDifferentKeysBothSurvive) {
  SelfLog self;
  travek::testing::TempDir dir("log-edit");
  fs::path cfg = dir / "cfg.json";
  // One round may happen to run the edits one after another, so the race is repeated; sanitized
  // builds are slower and do fewer rounds.
  for (int round = 0; round < (kSanitized ? 3 : 6); ++round) {
    travek::testing::WriteFile(cfg, R"({"logLevel":"INFO","logPath":"/old","logFile":"old"})", 0600);
    int goA = -1;
    int goB = -1;
    pid_t a = SpawnEdit({LOG_TEST_WRITER, "edit", cfg.string(), "logPath", "/new"}, &goA);
    pid_t b = SpawnEdit({LOG_TEST_WRITER, "edit", cfg.string(), "logFile", "new.log"}, &goB);
    // Threads of this process edit a third and a fourth key at the same time.
    std::thread t1([&] { EXPECT_EQ(Recorder().SetCfgLogLevel(cfg.string(), "DEBUG"), 0); });
    std::thread t2([&] { EXPECT_EQ(Recorder().SetCfgLogInfo(cfg.string(), "logHeaderFormat", "%pid"), 0); });
    // The helpers are released after both threads have started, so edits from three processes can
    // overlap.
    ASSERT_EQ(::write(goA, "g", 1), 1);
    ASSERT_EQ(::write(goB, "g", 1), 1);
    ::close(goA);
    ::close(goB);
    t1.join();
    t2.join();
    EXPECT_EQ(WaitExit(a), 0);
    EXPECT_EQ(WaitExit(b), 0);
    nlohmann::json result = nlohmann::json::parse(travek::testing::ReadFile(cfg));
    // Compares parsed documents, so key order and layout play no part.
    EXPECT_EQ(result, nlohmann::json::parse(
                          R"({"logLevel":"DEBUG","logPath":"/new","logFile":"new.log","logHeaderFormat":"%pid"})"))
        << "round " << round;
  }
}

// The type that a signal handler may write and the interrupted program may read; volatile makes
// the waiting loop read it anew each time.
volatile sig_atomic_t signalled = 0;

// Two pipes order the steps: the holder reports on the first that it has the lock, and keeps it
// until a byte arrives on the second.
TEST(SetCfgLogInfo, WaitsWhileAnotherProcessHoldsTheWriteLock) {
  SelfLog self;
  travek::testing::TempDir dir("log-edit");
  fs::path cfg = dir / "cfg.json";
  travek::testing::WriteFile(cfg, R"({"logLevel":"INFO"})", 0600);
  int locked[2];
  int release[2];
  ASSERT_EQ(::pipe2(locked, O_CLOEXEC), 0);
  ASSERT_EQ(::pipe2(release, O_CLOEXEC), 0);
  // Forked before the editor thread exists, because the child of a process with several threads
  // may only make async-signal-safe calls.
  pid_t holder = ::fork();
  ASSERT_GE(holder, 0);
  if (holder == 0) {
    // Only the parent's ends stay open there, so the holder ends with the parent.
    ::close(locked[0]);
    ::close(release[1]);
    int fd = ::open(cfg.c_str(), O_RDWR | O_CLOEXEC);
    // Start and length stay zero, which covers the whole file however long it grows.
    struct flock lock {};
    lock.l_type = F_WRLCK;
    lock.l_whence = SEEK_SET;
    char byte = 0;
    // The order matters: the lock is taken, then announced, then held while the read blocks. If
    // the parent ends early, the read returns 0 and the holder exits with 1, which also frees the
    // lock.
    bool ok = fd >= 0 && ::fcntl(fd, F_SETLKW, &lock) == 0 && ::write(locked[1], "L", 1) == 1 &&
              ::read(release[0], &byte, 1) == 1;
    ::_exit(ok ? 0 : 1);
  }
  char byte = 0;
  ASSERT_EQ(::read(locked[0], &byte, 1), 1);

  std::atomic<bool> done{false};
  // Starts at 1, which is neither success (0) nor failure (-1).
  std::atomic<int> rc{1};
  std::thread editor([&] {
    rc = Recorder().SetCfgLogLevel(cfg.string(), "ERROR");
    done = true;
  });
  // The edit blocks in its lock request; until then nothing may have changed.
  while (!LockWaiterOn(cfg)) {
    ASSERT_FALSE(done.load()) << "the edit did not wait for the lock";
    std::this_thread::yield();
  }
  // A signal interrupts the wait; the edit resumes waiting instead of going ahead.
  // (ThreadSanitizer defers handlers until an intercepted call, which a lock wait is not.)
#if !defined(__SANITIZE_THREAD__)
  struct sigaction action {};
  // The flags stay zero, so SA_RESTART is not set and the interrupted lock request returns with
  // EINTR. The edit has to repeat it by itself.
  action.sa_handler = [](int) { signalled = 1; };
  ::sigemptyset(&action.sa_mask);
  ASSERT_EQ(::sigaction(SIGUSR1, &action, nullptr), 0);
  // Aimed at the editor thread, since a signal to the process could be handled by another one. The
  // handler must already be installed, as SIGUSR1 ends the process by default.
  ASSERT_EQ(::pthread_kill(editor.native_handle(), SIGUSR1), 0);
  // Only after the handler has run does a waiter on the file mean a renewed wait and not the first
  // one.
  while (signalled == 0) {
    std::this_thread::yield();
  }
  while (!LockWaiterOn(cfg)) {
    ASSERT_FALSE(done.load()) << "the interrupted edit did not wait again";
    std::this_thread::yield();
  }
#endif
  EXPECT_FALSE(done.load());
  EXPECT_EQ(travek::testing::ReadFile(cfg), R"({"logLevel":"INFO"})");
  ASSERT_EQ(::write(release[1], "R", 1), 1);
  editor.join();
  EXPECT_EQ(rc.load(), 0);
  EXPECT_EQ(travek::testing::ReadFile(cfg), "{\n    \"logLevel\": \"ERROR\"\n}\n");
  // Exit code 0 confirms that the holder really had the lock and was released by the byte.
  EXPECT_EQ(WaitExit(holder), 0);
  for (int fd : {locked[0], locked[1], release[0], release[1]}) {
    ::close(fd);
  }
}

// Edits a key that logging does not use while another thread logs 2000 lines; none may be lost or
// doubled.
TEST(SetCfgLogInfo, HandlerLinesContinueAcrossEdits) {
  SelfLog self;
  travek::testing::TempDir dir("log-edit");
  fs::create_directory(dir / "logs");
  CfgFields fields;
  fields.logPath = (dir / "logs").string();
  // A small size spreads the lines over archives, and the count of 200 still fits in a byte, so it
  // is not cut.
  fields.logSize = 2000;
  fields.backupCount = 200;
  WriteCfg(dir / "cfg.json", fields);
  int32_t id = Recorder().CreateLogHandler((dir / "cfg.json").string());
  ASSERT_EQ(id, 1);
  std::atomic<bool> stop{false};
  std::thread logger([&] {
    for (int n = 0; n < 2000; ++n) {
      TRAVEK_LOG(id, TravekLog::LOG_INFO) << "n" << n;
    }
    stop = true;
  });
  int edits = 0;
  while (!stop.load()) {
    EXPECT_EQ(Recorder().SetCfgLogInfo((dir / "cfg.json").string(), "note", std::to_string(edits++)), 0);
  }
  logger.join();
  // Adds the archives to the current file. Their order does not matter, because only the number of
  // lines is checked.
  std::string all = ReadOr(dir / "logs" / fields.logFile);
  for (const fs::path& archive : Archives(dir / "logs", fields.logFile)) {
    all += Bzcat(archive);
  }
  EXPECT_EQ(Lines(all).size(), 2000u);
}

}  // namespace
