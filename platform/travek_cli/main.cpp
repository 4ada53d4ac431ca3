// Stand-in for the suite's command line `travek`: loads libdoctor.so from its own directory
// and hands `travek doctor TASK ...` to diagnosis_task_enter and `travek report ...` to
// diagnosis_report_enter; their result is the exit code.
#include <dlfcn.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <system_error>

namespace {

using Entry = int (*)(int, char**);

int Usage() {
  fputs("usage: travek doctor [-h | --help] TASK [ARGS]\n"
        "       travek report [-h | --help] [-i <task_result>]\n",
        stderr);
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return Usage();
  const bool doctor = strcmp(argv[1], "doctor") == 0;
  const bool report = strcmp(argv[1], "report") == 0;
  if (!doctor && !report) return Usage();

  std::error_code ec;
  const std::filesystem::path self = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) {
    fprintf(stderr, "travek: cannot find its own directory: %s\n", ec.message().c_str());
    return 1;
  }
  const std::string library = (self.parent_path() / "libdoctor.so").string();
  void* handle = dlopen(library.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (handle == nullptr) {
    fprintf(stderr, "travek: %s\n", dlerror());
    return 1;
  }
  const char* name = doctor ? "diagnosis_task_enter" : "diagnosis_report_enter";
  auto entry = reinterpret_cast<Entry>(dlsym(handle, name));
  if (entry == nullptr) {
    fprintf(stderr, "travek: %s\n", dlerror());
    return 1;
  }
  // The doctor entry takes the task word first, the report entry its own command word.
  const int skip = doctor ? 2 : 1;
  const int result = entry(argc - skip, argv + skip);
  fflush(nullptr);
  return result;
}
