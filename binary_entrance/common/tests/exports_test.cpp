/*
 * Loads the library at EXPORT_PROBE, looks up each name listed in EXPORT_LIST, then uses a few
 * symbols through their addresses.
 */
#include <dlfcn.h>

#include <gtest/gtest.h>

#include <fstream>
#include <string>

namespace {

struct Library {
  // RTLD_NOW makes an unresolved symbol fail the load here instead of at a first call. Addresses
  // from dlsym stay usable only while this object lives.
  void* handle = dlopen(EXPORT_PROBE, RTLD_NOW | RTLD_LOCAL);
  ~Library() {
    if (handle != nullptr) {
      dlclose(handle);
    }
  }
};

// Loads on its own (every symbol bound) and exports exactly its list.
TEST(PluginCommonExports, ListedNamesOnly) {
  Library lib;
  ASSERT_NE(lib.handle, nullptr) << dlerror();
  std::ifstream list(EXPORT_LIST);
  std::string name;
  int names = 0;
  while (std::getline(list, name)) {
    // Blank and # lines are skipped before counting, so 115 covers names alone.
    if (name.empty() || name[0] == '#') {
      continue;
    }
    ++names;
    EXPECT_NE(dlsym(lib.handle, name.c_str()), nullptr) << name;
  }
  EXPECT_EQ(names, 115);
  // The runner, the buffer and the adaption stay inside.
  for (const char* hidden : {"_ZN12TravekCommon13MessageBuffer4ReadEi", "_ZN12TravekCommon10SubProcessD1Ev",
                             "memset_s"}) {
    EXPECT_EQ(dlsym(lib.handle, hidden), nullptr) << hidden;
  }
  using Lookup = std::string (*)(int);
  // The cast is unchecked: the signature must match the mangled name, including its cxx11 string
  // return.
  auto lookup = reinterpret_cast<Lookup>(dlsym(lib.handle, "_ZN12TravekCommon9ErrorCode9ErrorInfo16GetErrorCodeInfoB5cxx11Ei"));
  ASSERT_NE(lookup, nullptr);
  EXPECT_EQ(lookup(421), "Vodaveru.Common.MessageOverSize.Error");
  auto timeout = static_cast<const long*>(dlsym(lib.handle, "_ZN12TravekCommon10SubProcess12epollTimeoutE"));
  ASSERT_NE(timeout, nullptr);
  EXPECT_EQ(*timeout, 50);
  // The process utilities' C-linkage names are plain.
  auto running = reinterpret_cast<int (*)(int)>(dlsym(lib.handle, "CheckProcessRunning"));
  ASSERT_NE(running, nullptr);
  EXPECT_EQ(running(1), 1);
  EXPECT_EQ(running(0), 0);
}

}  // namespace
