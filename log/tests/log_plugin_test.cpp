// The logging library inside plug-in-like shared libraries: the exported registry symbol,
// one registry per library, and thread buffers that outlive a dlclose safely.
#include "log_test_support.h"

#include <dlfcn.h>

#include <condition_variable>
#include <map>
#include <thread>

namespace {

using namespace logtest;

// The mangled name of TravekLog::LogHandlerRecorder::GetRecorder(). dlsym looks it up as text, so
// renaming the function, its class or the namespace compiles without complaint and fails only
// here.
constexpr const char* kGetRecorder = "_ZN9TravekLog18LogHandlerRecorder11GetRecorderEv";

// There is no destructor that closes the library: it stays loaded until a test calls dlclose on
// the handle itself.
struct Plugin {
  void* handle;
  int (*create)(const char*);
  void (*log)(int, const char*);
  size_t (*buffers)();
  // RTLD_LOCAL keeps the symbols of one library from serving another one loaded later. A failed
  // load is reported with EXPECT, since gtest's ASSERT macros cannot be used in a constructor.
  explicit Plugin(const char* path) : handle(::dlopen(path, RTLD_NOW | RTLD_LOCAL)) {
    EXPECT_NE(handle, nullptr) << ::dlerror();
    create = reinterpret_cast<int (*)(const char*)>(::dlsym(handle, "ProbeCreate"));
    log = reinterpret_cast<void (*)(int, const char*)>(::dlsym(handle, "ProbeLog"));
    buffers = reinterpret_cast<size_t (*)()>(::dlsym(handle, "ProbeBuffers"));
  }
};

struct Tree {
  travek::testing::TempDir dir{"log-plugin"};
  fs::path cfg = dir / "cfg.json";
  Tree() {
    CfgFields fields;
    fields.logPath = dir.path().string();
    WriteCfg(cfg, fields);
  }
  std::string Log() const { return ReadOr(dir / "test.log"); }
};

TEST(Plugin, ExportsTheRegistryAndKeepsItsOwn) {
  Plugin a(LOG_TEST_PLUGIN_A);
  Plugin b(LOG_TEST_PLUGIN_B);
  ASSERT_TRUE(a.create && a.log && b.create && b.log);
  EXPECT_NE(::dlsym(a.handle, kGetRecorder), nullptr) << "the export list reaches the registry";
  EXPECT_EQ(::dlsym(a.handle, "_ZN9TravekLog7LogSelfEPKcz"), nullptr) << "nothing else is exported";
  // Different addresses show that each library resolves the function to its own copy, and so has
  // its own registry.
  EXPECT_NE(::dlsym(a.handle, kGetRecorder), ::dlsym(b.handle, kGetRecorder));

  Tree tree;
  // Each library numbers its handlers itself: both get id 1 for the same file.
  EXPECT_EQ(a.create(tree.cfg.c_str()), 1);
  EXPECT_EQ(b.create(tree.cfg.c_str()), 1);
  a.log(1, "from a");
  b.log(1, "from b");
  // The two registries know nothing of each other, yet their handlers append to one file in the
  // order of the calls.
  EXPECT_EQ(tree.Log(), "[ERROR] from a\n[ERROR] from b\n");
}

TEST(Plugin, ThreadBufferOutlivesDlclose) {
  Tree tree;
  Plugin a(LOG_TEST_PLUGIN_A);
  ASSERT_EQ(a.create(tree.cfg.c_str()), 1);
  std::mutex m;
  std::condition_variable cv;
  bool logged = false;
  bool closed = false;
  std::thread worker([&] {
    a.log(1, "worker line");
    std::unique_lock<std::mutex> lock(m);
    logged = true;
    cv.notify_all();
    cv.wait(lock, [&] { return closed; });
    // The thread ends after the host closed the library: its buffer's destructor runs in
    // code that must still be mapped.
  });
  {
    std::unique_lock<std::mutex> lock(m);
    cv.wait(lock, [&] { return logged; });
  }
  // This is the worker's buffer. The main thread has only created a handler, which gives it none.
  EXPECT_EQ(a.buffers(), 1u);
  EXPECT_EQ(::dlclose(a.handle), 0);
  // Still mapped: the live thread's buffer holds the library.
  void* again = ::dlopen(LOG_TEST_PLUGIN_A, RTLD_NOW | RTLD_NOLOAD);
  EXPECT_NE(again, nullptr);
  // A successful open with RTLD_NOLOAD loads nothing but still takes a reference, which has to be
  // given back.
  if (again != nullptr) {
    ::dlclose(again);
  }
  {
    std::lock_guard<std::mutex> lock(m);
    closed = true;
    cv.notify_all();
  }
  worker.join();
  EXPECT_EQ(tree.Log(), "[ERROR] worker line\n");
}

TEST(Plugin, TwoLibrariesInOneProcessShareALogFile) {
  Plugin a(LOG_TEST_PLUGIN_A);
  Plugin b(LOG_TEST_PLUGIN_B);
  travek::testing::TempDir dir("log-plugin");
  CfgFields fields;
  fields.logPath = dir.path().string();
  // Small enough to force many rotations. A line has at most 17 bytes, so 6000 lines come to at
  // most 102000 bytes, or about 68 fills of 1500. That stays below the 255 backups, so no archive
  // is dropped and each line can be found again.
  fields.logSize = 1500;
  fields.backupCount = 255;
  fields.logHeaderFormat = "%level";
  WriteCfg(dir / "cfg.json", fields);
  ASSERT_EQ(a.create((dir / "cfg.json").c_str()), 1);
  ASSERT_EQ(b.create((dir / "cfg.json").c_str()), 1);
  const int lines = kSanitized ? 300 : 1500;
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      // Threads 0 and 2 write through one library, 1 and 3 through the other, so writers compete
      // both within a registry and across the two.
      Plugin& lib = t % 2 == 0 ? a : b;
      for (int n = 0; n < lines; ++n) {
        lib.log(1, ("t" + std::to_string(t) + " n" + std::to_string(n)).c_str());
      }
    });
  }
  for (auto& th : threads) {
    th.join();
  }
  std::string all = ReadOr(dir / "test.log");
  for (const fs::path& archive : Archives(dir.path(), "test.log")) {
    all += Bzcat(archive);
  }
  std::map<std::string, int> seen;
  for (const std::string& line : Lines(all)) {
    ++seen[line];
  }
  // Lost lines lower the number of distinct ones and torn lines change it. Lines written twice
  // show up in the counts below.
  EXPECT_EQ(seen.size(), static_cast<size_t>(4 * lines));
  for (const auto& [line, count] : seen) {
    EXPECT_EQ(count, 1) << line;
  }
}

}  // namespace
