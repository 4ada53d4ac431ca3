// Stand-in for the suite's second allocation collector libbpf_memleak. It takes the sampler
// command line and prints the leak report by running the real sampler: it replaces itself
// with the leakwatch that lies beside it (exec, same pid, same arguments), so a memory task
// that chose this program on a kernel with BTF still traces for real.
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
  if (realpath("/proc/self/exe", self) == nullptr) {
    std::fprintf(stderr, "libbpf_memleak: cannot find its own executable: %s\n", std::strerror(errno));
    return 1;
  }
  std::string sampler(self);
  sampler.erase(sampler.rfind('/') + 1);
  sampler += "leakwatch";
  std::vector<char*> args = {sampler.data()};
  for (int i = 1; i < argc; ++i) args.push_back(argv[i]);
  args.push_back(nullptr);
  execv(sampler.c_str(), args.data());
  std::fprintf(stderr, "libbpf_memleak: cannot run %s: %s\n", sampler.c_str(), std::strerror(errno));
  return 1;
}
