// Handlers, the registry and log statements: ids, headers, inserters, reloads, threads.
#include "log_test_support.h"

#include <fcntl.h>
#include <pthread.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <future>
#include <regex>
#include <thread>

namespace {

using namespace logtest;
using TravekLog::LOG_CRITICAL;
using TravekLog::LOG_DEBUG;
using TravekLog::LOG_ERROR;
using TravekLog::LOG_INFO;
using TravekLog::LOG_WARNING;
using TravekLog::LogHandlerRecorder;

LogHandlerRecorder& Recorder() { return *LogHandlerRecorder::GetRecorder(); }

// A configuration and its log directory in a temporary tree.
struct LogTree {
  // Must stay the first member: the initializer of cfg and the constructor both build their paths
  // from dir.
  travek::testing::TempDir dir{"log-handler"};
  fs::path cfg = dir / "cfg.json";
  CfgFields fields;
  LogTree() {
    fs::create_directory(dir / "logs");
    fields.logPath = (dir / "logs").string();
  }
  void Write() { WriteCfg(cfg, fields); }
  // Writes the fields as they are now and then registers the file, so changes made before Create()
  // count. A change made afterwards reaches the disk only through Write(), and the handler only
  // through a reload.
  int32_t Create() {
    Write();
    return Recorder().CreateLogHandler(cfg.string());
  }
  // Built from fields.logFile at each call, so a test that renames the log in its fields also
  // moves what LogLines() reads.
  fs::path Log() const { return dir / "logs" / fields.logFile; }
  std::vector<std::string> LogLines() const { return Lines(ReadOr(Log())); }
};

// The handler takes its clock as a plain function, so the time it returns has to live in a global.
// Values are nanoseconds: 1000 * kSec is second 1000.
std::atomic<int64_t> fakeNow{0};
int64_t FakeClock() { return fakeNow.load(); }
constexpr int64_t kSec = 1000000000;

TEST(Registry, IdsGrowAndRepeatForTheSameFile) {
  SelfLog self;
  LogTree a;
  LogTree b;
  // Exact ids work only in a process whose registry is still empty. Created handlers count from 1,
  // while 0 stands for the default handler.
  EXPECT_EQ(a.Create(), 1);
  EXPECT_EQ(b.Create(), 2);
  // The same file again, also through a link, is not read again: even broken it gives 1.
  travek::testing::WriteFile(a.cfg, "not json", 0600);
  fs::create_symlink(a.cfg, a.dir / "link.json");
  EXPECT_EQ(Recorder().CreateLogHandler(a.cfg.string()), 1);
  EXPECT_EQ(Recorder().CreateLogHandler((a.dir / "link.json").string()), 1);
  EXPECT_EQ(Recorder().FindHandlerByCfg(a.cfg.string())->GetId(), 1);
  // The lookup compares the path as given. CreateLogHandler recognized the link as the same file,
  // yet the link's own path was not recorded for id 1.
  EXPECT_EQ(Recorder().FindHandlerByCfg((a.dir / "link.json").string()), nullptr);

  EXPECT_EQ(Recorder().CreateLogHandler((a.dir / "absent.json").string()), -1);
  EXPECT_TRUE(self.Contains("CreateLogHandler: absCfg is not existed! cfg: " + (a.dir / "absent.json").string()));
  LogTree broken;
  broken.fields.logSize = 0;
  broken.Write();
  // Replaces the file just written with text that parses as JSON but has a number for logPath, so
  // a file that exists can still fail in ParseCfg.
  travek::testing::WriteFile(broken.cfg, R"({"logPath":1})", 0600);
  EXPECT_EQ(Recorder().CreateLogHandler(broken.cfg.string()), -1);
  EXPECT_TRUE(self.Contains("CreateLogHandler: ParseCfg failed! cfg: " + broken.cfg.string()));
  LogTree c;
  EXPECT_EQ(c.Create(), 3) << "a failed creation uses no id";

  // The default configuration's own file belongs to the default handler.
  EXPECT_EQ(Recorder().CreateLogHandler((self.Dir() / TravekLog::kDefaultCfgName).string()), 0);
}

TEST(Registry, DefaultHandlerWithoutDefaultConfigurationWritesNothing) {
  ::unsetenv(TravekLog::kDefaultCfgEnv);
  LogTree tree;
  // No handler 1 exists yet. This text must be dropped rather than kept for the handler that gets
  // id 1 on the next line, which the single line expected at the end confirms.
  TRAVEK_LOG(1, LOG_ERROR) << "before any handler";
  ASSERT_EQ(tree.Create(), 1);
  TRAVEK_LOG(0, LOG_ERROR) << "to the default";
  TRAVEK_LOG(-1, LOG_ERROR) << "to the default";
  EXPECT_TRUE(TravekLog::GetLogSelfPath().empty());
  // Neither the early statement nor those for ids 0 and -1 reached this handler, and creating a
  // handler does not create its log file either.
  EXPECT_FALSE(fs::exists(tree.Log()));
  TRAVEK_LOG(1, LOG_ERROR) << "written";
  EXPECT_EQ(tree.LogLines(), std::vector<std::string>{"[ERROR] written"});
}

TEST(Registry, DefaultHandlerUsesDefaultConfiguration) {
  SelfLog self;
  LogTree tree;
  ASSERT_EQ(tree.Create(), 1);
  TRAVEK_LOG(0, LOG_WARNING) << "zero";
  TRAVEK_LOG(-1, LOG_WARNING) << "minus one";
  // The default handler writes to the file that is also the self-log, so the text is searched for
  // the two lines instead of being compared as a whole.
  std::string text = self.Text();
  EXPECT_NE(text.find("[WARNING] zero\n"), std::string::npos) << text;
  EXPECT_NE(text.find("[WARNING] minus one\n"), std::string::npos) << text;
}

TEST(Registry, UnregisteredIdLeavesFourSelfLogLines) {
  SelfLog self;
  LogTree tree;
  ASSERT_EQ(tree.Create(), 1);
  // The id is looked up once for the inserted text and once more when the statement ends, and each
  // failed lookup leaves two lines. The second inserted value adds none: two values still give
  // four lines, not six.
  TRAVEK_LOG(7, LOG_ERROR) << "lost" << 5;
  std::vector<std::string> lines = Lines(self.Text());
  std::vector<std::string> expected = {"GetLogHandler: No handle id found! id: 7", "PrintLog: handler is NULL.",
                                       "GetLogHandler: No handle id found! id: 7", "~LogMessage: handler is NULL."};
  // Has to stop the test on failure, because end() - 4 below is invalid for a shorter list. Only
  // the tail is compared, so earlier self-log lines do no harm.
  ASSERT_GE(lines.size(), 4u);
  EXPECT_EQ(std::vector<std::string>(lines.end() - 4, lines.end()), expected);
}

// Polls the condition for up to ten seconds.
bool Eventually(const std::function<bool()>& condition) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!condition()) {
    if (std::chrono::steady_clock::now() > deadline) {
      return false;
    }
    std::this_thread::yield();
  }
  return true;
}

// Whether the thread sleeps on a mutex, seen twice a little apart.
bool SleepsOnAMutex(pid_t tid) {
  auto inFutex = [tid] {
    return ReadOr("/proc/self/task/" + std::to_string(tid) + "/wchan").rfind("futex", 0) == 0;
  };
  if (!inFutex()) {
    return false;
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  return inFutex();
}

// A statement that waits for its configuration's lock (held here through another open file
// description) keeps its handler's mutex meanwhile. A registry operation that reaches that
// handler then waits too, but not holding the registry: else every first statement of a
// thread, which enters its buffer there, would wait behind it, whatever handler it is for.
TEST(Registry, WaitingHandlerHoldsUpNoOtherStatement) {
  LogTree busy;
  LogTree other;
  LogTree later;
  ASSERT_EQ(busy.Create(), 1);
  ASSERT_EQ(other.Create(), 2);
  // Only written here, not registered: the creator thread below does that while handler 1 is
  // blocked.
  later.Write();
  int holder = ::open(busy.cfg.c_str(), O_RDWR | O_CLOEXEC);
  ASSERT_EQ(TravekLog::LockWholeFile(holder, F_WRLCK), 0);
  std::thread waiting([] { TRAVEK_LOG(1, LOG_ERROR) << "after the lock"; });
  // Going on before the first statement really waits for the file lock would let the creator pass
  // handler 1 unhindered, and the test would prove nothing. A failure must not return from here
  // on, since destroying a joinable std::thread terminates the process.
  EXPECT_TRUE(Eventually([&] { return LockWaiterOn(busy.cfg); }));
  std::atomic<pid_t> creatorTid{0};
  std::atomic<int32_t> created{-1};
  std::thread creator([&] {
    creatorTid = ::gettid();
    created = Recorder().CreateLogHandler(later.cfg.string());
  });
  // A tid of 0 means that the creator has not started yet, and the test for it comes first so that
  // no path for thread 0 is read.
  EXPECT_TRUE(Eventually([&] { return creatorTid != 0 && SleepsOnAMutex(creatorTid); }));
  // The async policy runs the statement on a thread of its own, so it is that thread's first one
  // and has to enter a new buffer in the registry.
  std::future<void> statement = std::async(std::launch::async, [] { TRAVEK_LOG(2, LOG_ERROR) << "meanwhile"; });
  // The time limit turns a blocked statement into a failed expectation instead of a hang, and the
  // unlock below then still lets the threads finish.
  EXPECT_EQ(statement.wait_for(std::chrono::seconds(5)), std::future_status::ready)
      << "a statement waited for a registry operation that waited for another handler";
  // Must come before the joins: the first statement waits for this lock, and the creator waits for
  // that statement.
  TravekLog::UnlockWholeFile(holder);
  ::close(holder);
  waiting.join();
  creator.join();
  statement.wait();
  EXPECT_EQ(created.load(), 3);
  EXPECT_EQ(busy.LogLines(), std::vector<std::string>{"[ERROR] after the lock"});
  EXPECT_EQ(other.LogLines(), std::vector<std::string>{"[ERROR] meanwhile"});
}

struct HeaderCase {
  std::string fmt;
  int32_t level;
  std::string pattern;  // regex of the whole line; @PID@ and @TID@ stand for this process and thread
};

// A std::thread::id can only be turned into text through a stream. The header is compared with
// this text, which need not be the kernel's thread id.
std::string ThreadIdText() {
  std::ostringstream os;
  os << std::this_thread::get_id();
  return os.str();
}

TEST(Handler, HeaderFieldsFollowBitOrder) {
  SelfLog self;
  LogTree tree;
  ASSERT_EQ(tree.Create(), 1);
  // Linux limits a thread name to 16 bytes with the terminating zero, so these 15 characters are
  // the longest name that can be set.
  ASSERT_EQ(pthread_setname_np(pthread_self(), "abcdefghijklmno"), 0);
  const std::string time = R"(\[\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\] )";
  // The order in fmt does not matter: "%line%file" still prints the file before the line. File,
  // function and line share one pair of brackets, opened by the file and closed by the line, so
  // "%file%function" leaves it open. A format without a known field gives the bare text. TestBody
  // is the method gtest makes of a test's body.
  const std::vector<HeaderCase> cases = {
      {"%time%level%pid%tid%tname%file%function%line", LOG_INFO,
       time + R"(\[INFO\] \[ProcessID:@PID@\] \[ThreadID:@TID@\] \[abcdefghijklmno\] \[log_handler_test:TestBody:\d+\] v)"},
      {"%level%time", LOG_CRITICAL, time + R"(\[CRITICAL\] v)"},
      {"%line%file", LOG_DEBUG, R"(\[log_handler_test:\d+\] v)"},
      {"%file%function", LOG_WARNING, R"(\[log_handler_test:TestBody:v)"},
      {"%pid", LOG_ERROR, R"(\[ProcessID:@PID@\] v)"},
      {"nothing", LOG_ERROR, R"(v)"},
  };
  int index = 0;
  for (const HeaderCase& c : cases) {
    // A log file of its own for each case (h0.log, h1.log and so on) keeps the lines of earlier
    // cases out of the count below.
    tree.fields.logFile = "h" + std::to_string(index++) + ".log";
    tree.fields.logHeaderFormat = c.fmt;
    tree.Write();
    ASSERT_EQ(Recorder().GetLogHandler(1)->ReloadCfg(tree.cfg.string()), 0);
    TRAVEK_LOG(1, c.level) << "v";
    std::vector<std::string> lines = tree.LogLines();
    ASSERT_EQ(lines.size(), 1u) << c.fmt;
    std::string pattern = c.pattern;
    // Process and thread id are known only at run time, so they are put into the pattern here. A
    // pattern without a mark stays as it is.
    for (const auto& [mark, value] : {std::pair<std::string, std::string>{"@PID@", std::to_string(::getpid())},
                                      {"@TID@", ThreadIdText()}}) {
      if (size_t at = pattern.find(mark); at != std::string::npos) {
        pattern.replace(at, mark.size(), value);
      }
    }
    EXPECT_TRUE(std::regex_match(lines[0], std::regex(pattern))) << c.fmt << "\n" << lines[0];
  }
}

TEST(Handler, InsertersAndManipulators) {
  SelfLog self;
  LogTree tree;
  ASSERT_EQ(tree.Create(), 1);
  // Typed as const char* so that the inserter for C strings gets the null pointer, which it prints
  // as "null".
  const char* none = nullptr;
  // One statement, two lines: std::endl breaks the line, and the header appears only before the
  // first part. The two bools print as 1 and 0, hence "10".
  TRAVEK_LOG(1, LOG_INFO) << none << " " << true << false << ' ' << std::string("s") << std::endl
                          << 1.5f << " " << 2.25 << " " << static_cast<unsigned char>('u') << " "
                          << -3L << " " << 4ULL << " " << static_cast<short>(-5);
  // std::hex holds for one value: 255 gives ff, the next 255 is decimal again, and after a second
  // std::hex 171 gives ab. The statement that follows starts in decimal.
  TRAVEK_LOG(1, LOG_INFO) << std::hex << 255 << " " << 255 << " " << std::hex << 171;
  TRAVEK_LOG(1, LOG_INFO) << 10;
  EXPECT_EQ(tree.LogLines(), (std::vector<std::string>{"[INFO] null 10 s", "1.5 2.25 u -3 4 -5",
                                                       "[INFO] ff 255 ab", "[INFO] 10"}));
}

TEST(Handler, ManipulatorBelongsToItsThread) {
  SelfLog self;
  LogTree tree;
  // With %line alone the header is the number and a closing bracket, which is why the patterns
  // below have no opening one.
  tree.fields.logHeaderFormat = "%line";
  ASSERT_EQ(tree.Create(), 1);
  std::mutex m;
  std::condition_variable cv;
  int step = 0;
  // Waiting for "at least s" under the mutex means that a step taken before the wait starts is not
  // missed.
  auto waitFor = [&](int s) {
    std::unique_lock<std::mutex> lock(m);
    cv.wait(lock, [&] { return step >= s; });
  };
  auto advance = [&] {
    std::lock_guard<std::mutex> lock(m);
    ++step;
    cv.notify_all();
  };
  std::thread hexThread([&] {
    // Since C++17 the operands of << are evaluated from left to right, so std::hex is already
    // inserted when the lambda runs. If a statement held its handler's mutex while its operands
    // are evaluated, the other thread could not write and both would wait forever.
    TRAVEK_LOG(1, LOG_INFO) << "hex " << std::hex << ([&] {
      advance();   // step 1: this statement holds a pending std::hex
      waitFor(2);  // until the other thread has written its value
      return 255;
    })();
  });
  std::thread decThread([&] {
    waitFor(1);
    TRAVEK_LOG(1, LOG_INFO) << "dec " << 255;
    // Step 2 comes after the whole statement, so the decimal line is in the file before the hex
    // statement can finish. That fixes the order of the two lines checked below.
    advance();
  });
  hexThread.join();
  decThread.join();
  std::vector<std::string> lines = tree.LogLines();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_TRUE(std::regex_match(lines[0], std::regex(R"(\d+\] dec 255)"))) << lines[0];
  EXPECT_TRUE(std::regex_match(lines[1], std::regex(R"(\d+\] hex ff)"))) << lines[1];
}

TEST(Handler, FilteredStatementLeavesNothingBehind) {
  SelfLog self;
  LogTree tree;
  tree.fields.logLevel = "WARNING";
  ASSERT_EQ(tree.Create(), 1);
  TRAVEK_LOG(1, LOG_INFO) << "filtered " << 1 << std::endl;
  // Even a filtered statement gives the thread its buffer. Text left in it would turn up in front
  // of this thread's next statement, so the line expected at the end checks the same thing from
  // outside.
  ASSERT_NE(TravekLog::CurrentLogBuf(), nullptr);
  EXPECT_TRUE(TravekLog::CurrentLogBuf()->stream.view().empty());
  TRAVEK_LOG(1, LOG_WARNING) << "passed";
  EXPECT_EQ(tree.LogLines(), std::vector<std::string>{"[WARNING] passed"});
}

TEST(Handler, AutoReloadFollowsTheClock) {
  SelfLog self;
  LogTree tree;
  tree.fields.autoReload = true;
  ASSERT_EQ(tree.Create(), 1);
  TravekLog::LogHandler* handler = Recorder().GetLogHandler(1);
  fakeNow = 1000 * kSec;
  // Set before the first statement, so that the reload it triggers is already timed by the fake
  // clock.
  handler->SetClock(FakeClock);

  // The first statement reloads: the change made after creation counts already.
  tree.fields.logHeaderFormat = "%level%pid";
  tree.Write();
  TRAVEK_LOG(1, LOG_INFO) << "first";
  tree.fields.logHeaderFormat = "%level";
  tree.fields.logLevel = "ERROR";
  tree.Write();
  // 9.9 s after the first reload, still short of the ten-second interval: the new file is on disk,
  // but the old level lets INFO pass and the old header still shows the process id.
  fakeNow += 9 * kSec + 900000000;
  TRAVEK_LOG(1, LOG_INFO) << "at 9.9 s";
  // 9.9 s + 0.1 s makes exactly 10 s, so this also pins down that the interval's end itself counts
  // as due.
  fakeNow += 100000000;
  // Due now: the filtered statement reloads, and the new bar filters the next one too.
  TRAVEK_LOG(1, LOG_DEBUG) << "filtered, reloads";
  TRAVEK_LOG(1, LOG_INFO) << "filtered by the new level";
  TRAVEK_LOG(1, LOG_ERROR) << "error";
  std::string pid = std::to_string(::getpid());
  EXPECT_EQ(tree.LogLines(), (std::vector<std::string>{"[INFO] [ProcessID:" + pid + "] first",
                                                       "[INFO] [ProcessID:" + pid + "] at 9.9 s",
                                                       "[ERROR] error"}));
}

TEST(Handler, WithoutAutoReloadOnlyReloadCfgChangesTheLevel) {
  SelfLog self;
  LogTree tree;
  ASSERT_EQ(tree.Create(), 1);
  TravekLog::LogHandler* handler = Recorder().GetLogHandler(1);
  fakeNow = 0;
  handler->SetClock(FakeClock);
  tree.fields.logLevel = "ERROR";
  tree.Write();
  // Ten times the reload interval passes, so only the autoReload setting can keep the old level in
  // force.
  fakeNow = 100 * kSec;
  TRAVEK_LOG(1, LOG_INFO) << "still info";
  ASSERT_EQ(handler->ReloadCfg(tree.cfg.string()), 0);
  TRAVEK_LOG(1, LOG_INFO) << "filtered";
  EXPECT_EQ(tree.LogLines(), std::vector<std::string>{"[INFO] still info"});
}

TEST(Handler, ThreadsWriteWholeLines) {
  SelfLog self;
  LogTree tree;
  tree.fields.logHeaderFormat = "%tid";
  ASSERT_EQ(tree.Create(), 1);
  constexpr int kThreads = 8;
  constexpr int kLines = 200;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([t] {
      for (int n = 0; n < kLines; ++n) {
        TRAVEK_LOG(1, LOG_INFO) << "t" << t << " n" << n << " " << std::string(50, 'x');
      }
    });
  }
  // Some threads may not have logged yet and others may have ended, so only an upper bound holds
  // here: one buffer for each writer and one for this thread.
  EXPECT_LE(Recorder().BufferCount(), static_cast<size_t>(kThreads + 1));
  for (auto& th : threads) {
    th.join();
  }
  // Buffers of ended threads are gone.
  EXPECT_EQ(Recorder().BufferCount(), 0u);
  std::vector<std::string> lines = tree.LogLines();
  // 8 threads with 200 lines give 1600. At less than 100 bytes a line they stay far below the
  // default logSize of 1048576, so one file holds them all.
  ASSERT_EQ(lines.size(), static_cast<size_t>(kThreads * kLines));
  std::set<std::string> seen;
  // Torn or mixed lines fail to match the whole pattern. The single digit after t is enough for up
  // to ten threads. With the line count above, the duplicate check below shows that each line
  // arrived exactly once.
  std::regex whole(R"(\[ThreadID:\d+\] (t\d n\d+) x{50})");
  for (const std::string& line : lines) {
    std::smatch m;
    ASSERT_TRUE(std::regex_match(line, m, whole)) << line;
    EXPECT_TRUE(seen.insert(m[1]).second) << line;
  }
}

// The second field of statm is the resident size in pages. With pages of 4096 bytes the factor is
// 4, so 500 pages give 2000 KB.
long RssKb() {
  std::string statm = travek::testing::ReadFile("/proc/self/statm");
  std::istringstream in(statm);
  long size = 0;
  long resident = 0;
  in >> size >> resident;
  return resident * (::sysconf(_SC_PAGESIZE) / 1024);
}

TEST(Handler, MemoryStaysFlat) {
  SelfLog self;
  LogTree tree;
  tree.fields.logLevel = "ERROR";
  // 4 GiB, because the 1100 lines of some 2000 bytes written below come to over 2 MB, more than
  // the default size, and the line count at the end reads only the live file.
  tree.fields.logSize = 1ULL << 32;
  ASSERT_EQ(tree.Create(), 1);
  // Creates this thread's buffer before the first measurement, so that it does not count as
  // growth.
  TRAVEK_LOG(1, LOG_INFO) << "warm up";
  const int statements = kSanitized ? 100000 : 1000000;
  const int threads = kSanitized ? 200 : 1000;
  const std::string text = "some text of a line";
  long before = RssKb();
  for (int i = 0; i < statements; ++i) {
    TRAVEK_LOG(1, LOG_DEBUG) << "filtered " << i << " " << text;
  }
  if (!kSanitized) {
    // One million statements make small losses visible: two bytes kept by each would be about 1950
    // KB, well over the limit of 1024.
    EXPECT_LT(RssKb() - before, 1024) << "filtered statements";
  }
  EXPECT_TRUE(TravekLog::CurrentLogBuf()->stream.view().empty());

  auto shortLived = [] {
    std::thread([] { TRAVEK_LOG(1, LOG_ERROR) << std::string(2000, 'y'); }).join();
  };
  // These threads run before the new baseline is taken, so memory that the first threads make the
  // process keep for reuse is not counted as growth.
  for (int i = 0; i < 100; ++i) {
    shortLived();
  }
  before = RssKb();
  for (int i = 0; i < threads; ++i) {
    shortLived();
  }
  if (!kSanitized) {
    EXPECT_LT(RssKb() - before, 2048) << "short-lived threads";
  }
  EXPECT_EQ(Recorder().BufferCount(), 1u) << "only this thread's buffer is left";
  EXPECT_EQ(tree.LogLines().size(), static_cast<size_t>(100 + threads));
}

}  // namespace
