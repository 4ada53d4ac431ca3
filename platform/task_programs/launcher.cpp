// Stand-in for the suite's task programs bin/memalloc and bin/memalloc_report: each execs the
// allocwatch of its own install tree, by absolute path, with its task word followed by its
// own arguments unchanged.
#include <limits.h>
#include <stdlib.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

int main(int argc, char** argv) {
  char self[PATH_MAX];
  ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
  if (n <= 0) {
    std::fprintf(stderr, "%s: cannot find its own executable\n", TASK_WORD);
    return 127;
  }
  self[n] = '\0';
  std::string dir(self);
  dir.erase(dir.rfind('/'));
  const std::string relative = dir + "/" + ALLOCWATCH_FROM_BIN;
  char target[PATH_MAX];
  if (realpath(relative.c_str(), target) == nullptr) {
    std::fprintf(stderr, "%s: cannot find allocwatch at %s: %s\n", TASK_WORD, relative.c_str(), std::strerror(errno));
    return 127;
  }
  std::string task = TASK_WORD;
  std::vector<char*> args = {target, task.data()};
  for (int i = 1; i < argc; ++i) args.push_back(argv[i]);
  args.push_back(nullptr);
  execv(target, args.data());
  std::fprintf(stderr, "%s: cannot run %s: %s\n", TASK_WORD, target, std::strerror(errno));
  return 127;
}
