// A host process for the logger set-up tests: loads the probe plug-in as the backend loads
// a plug-in, runs its logger set-up, then logs from two threads (as the host thread and the
// progress thread of a collection do).
//   logger_probe_host LIB CFG LOGPATH TAG LINES [gate]
// Each statement's text is "TAG t<thread> n<number>". Prints "handler <id>" and
// "longest_ms <n>", the longest time the set-up or one statement took. Exits 0 once done.
// With "gate" it reads standard input to its end after loading the library and before the
// set-up, so that hosts sharing one pipe start their set-ups at one moment.
#include <dlfcn.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <thread>

namespace {

using Clock = std::chrono::steady_clock;

long long MillisSince(Clock::time_point start) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 6 && !(argc == 7 && std::string(argv[6]) == "gate")) {
    std::fprintf(stderr, "usage: logger_probe_host LIB CFG LOGPATH TAG LINES [gate]\n");
    return 2;
  }
  void* lib = ::dlopen(argv[1], RTLD_NOW | RTLD_LOCAL);
  if (lib == nullptr) {
    std::fprintf(stderr, "%s\n", ::dlerror());
    return 2;
  }
  auto setUp = reinterpret_cast<void (*)(const char*, const char*, const char*)>(::dlsym(lib, "ProbeSetUp"));
  auto handlerId = reinterpret_cast<int (*)()>(::dlsym(lib, "ProbeHandlerId"));
  auto log = reinterpret_cast<void (*)(const char*)>(::dlsym(lib, "ProbeLog"));
  auto tearDown = reinterpret_cast<void (*)()>(::dlsym(lib, "ProbeTearDown"));
  if (setUp == nullptr || handlerId == nullptr || log == nullptr || tearDown == nullptr) {
    std::fprintf(stderr, "probe entry points missing\n");
    return 2;
  }
  const std::string tag = argv[4];
  const int lines = std::atoi(argv[5]);
  if (argc == 7) {
    char byte;
    for (;;) {
      ssize_t n = read(STDIN_FILENO, &byte, 1);
      if (n == 0 || (n < 0 && errno != EINTR)) break;
    }
  }

  Clock::time_point start = Clock::now();
  setUp(argv[2], argv[3], "plugin.log");
  long long longest = MillisSince(start);

  long long longestOther = 0;
  auto statements = [&](int thread, long long& worst) {
    for (int n = thread; n < lines; n += 2) {
      std::string text = tag + " t" + std::to_string(thread) + " n" + std::to_string(n);
      Clock::time_point begin = Clock::now();
      log(text.c_str());
      worst = std::max(worst, MillisSince(begin));
    }
  };
  std::thread other(statements, 1, std::ref(longestOther));
  long long longestMain = 0;
  statements(0, longestMain);
  other.join();
  longest = std::max({longest, longestMain, longestOther});

  std::printf("handler %d\nlongest_ms %lld\n", handlerId(), longest);
  tearDown();
  return 0;
}
