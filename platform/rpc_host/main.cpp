// Stand-in for the suite's RPC host: loads libquicktask.so, sends it one request text and
// prints the reply text followed by a line feed.
//   rpc_host [--library <path>] <request>
// Without --library it loads the libquicktask.so of the install tree it lies in.
#include <dlfcn.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <system_error>

namespace {

using DoQuickTaskFn = std::string (*)(const std::string&);

int Usage() {
  fputs("usage: rpc_host [--library <libquicktask.so>] <request>\n", stderr);
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  std::string library;
  int next = 1;
  if (next < argc && strcmp(argv[next], "--library") == 0) {
    if (next + 1 >= argc) return Usage();
    library = argv[next + 1];
    next += 2;
  }
  if (next + 1 != argc) return Usage();
  const std::string request = argv[next];

  if (library.empty()) {
    std::error_code ec;
    const std::filesystem::path self = std::filesystem::read_symlink("/proc/self/exe", ec);
    if (ec) {
      fprintf(stderr, "rpc_host: cannot find its own directory: %s\n", ec.message().c_str());
      return 1;
    }
    library = (self.parent_path() / "../../travekplugins/sys_diagnosis/components/lib/libquicktask.so")
                  .lexically_normal()
                  .string();
  }
  void* handle = dlopen(library.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (handle == nullptr) {
    fprintf(stderr, "rpc_host: %s\n", dlerror());
    return 1;
  }
  auto doQuickTask = reinterpret_cast<DoQuickTaskFn>(dlsym(handle, "DoQuickTask"));
  if (doQuickTask == nullptr) {
    fprintf(stderr, "rpc_host: %s\n", dlerror());
    return 1;
  }
  const std::string reply = doQuickTask(request);
  fwrite(reply.data(), 1, reply.size(), stdout);
  fputc('\n', stdout);
  return 0;
}
