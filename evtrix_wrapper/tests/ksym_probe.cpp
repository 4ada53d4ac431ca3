// Drives the ksym facade from wherever this program was placed, so that the wrapper loads
// the libraries lying beside it. Every dlopen call of the wrapper is reported on stdout.
//   ksym_probe load                 load twice, report global visibility
//   ksym_probe fake                 exercise a test double of the symbol library
//   ksym_probe resolve PID ADDR...  record kernel and PID, print each address's symbol
#include <dlfcn.h>

#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <string>
#include <vector>

#include "evtrix_wrapper/ksym.h"

// Interposes the C library's dlopen for this program's own calls (the wrapper's).
extern "C" void* dlopen(const char* file, int mode) {
  using Real = void* (*)(const char*, int);
  static const Real real = reinterpret_cast<Real>(::dlsym(RTLD_NEXT, "dlopen"));
  std::printf("dlopen %s%s%s\n", file != nullptr ? file : "(null)",
              (mode & RTLD_GLOBAL) != 0 ? " GLOBAL" : " LOCAL", (mode & RTLD_NOW) != 0 ? " NOW" : "");
  std::fflush(stdout);
  return real(file, mode);
}

namespace {

namespace ew = travek::evtrix_wrapper;
namespace ksym = travek::ksym;

std::string Show(const std::optional<std::string>& text) { return text ? "[" + *text + "]" : "none"; }

int Load() {
  ksym::load();
  ksym::load();
  std::printf("loaded\n");
  std::printf("nomica visible: %s\n", ::dlsym(RTLD_DEFAULT, "SymResolverMapAddr") != nullptr ? "yes" : "no");
  return 0;
}

template <typename F>
void Step(const char* what, F&& step) {
  try {
    step();
  } catch (const std::exception& e) {
    std::printf("%s: %s\n", what, e.what());
  }
}

// The double reports through GetWarn which native the last call reached and through
// Perrorno the argument it got.
int Fake() {
  Step("perror", [] { std::printf("perror: [%s]\n", ew::Perror().c_str()); });
  Step("warnmsg", [] { std::printf("warnmsg: [%s]\n", ew::GetWarnMsg().c_str()); });
  Step("record_module", [] {
    ksym::record_module(7);
    std::printf("record_module(7): native %d pid %d\n", ew::GetWarn(), ew::Perrorno());
  });
  Step("record_module", [] {
    ksym::record_module(8, false);
    std::printf("record_module(8, false): native %d pid %d\n", ew::GetWarn(), ew::Perrorno());
  });
  Step("get_stack", [] {
    const auto stack = ksym::get_stack(7, {});
    std::printf("get_stack(7, {}): %s native %d count %d\n", stack ? "stack" : "nothing", ew::GetWarn(),
                ew::Perrorno());
  });
  Step("get_symbol", [] { std::printf("get_symbol(7, 0): %s\n", ksym::get_symbol(7, 0) ? "symbol" : "nothing"); });
  Step("get_symbol", [] {
    const auto symbol = ksym::get_symbol(7, 1);
    std::printf("get_symbol(7, 1): module %s mntPoint %s\n", Show(symbol->module()).c_str(),
                Show(symbol->mntPoint()).c_str());
    std::printf("symbolName %s\n", Show(symbol->symbolName()).c_str());
  });
  Step("free_module", [] {
    ksym::free_module(7);
    std::printf("free_module returned\n");
  });
  Step("after", [] { std::printf("after: native %d\n", (ksym::destroy(), ew::GetWarn())); });
  return 0;
}

int Resolve(int argc, char** argv) {
  const int pid = std::atoi(argv[2]);
  ksym::record_kernel();
  ksym::record_module(pid);
  for (int i = 3; i < argc; ++i) {
    const std::uint64_t addr = std::strtoull(argv[i], nullptr, 16);
    const auto symbol = ksym::get_symbol(pid, addr);
    if (!symbol) {
      std::printf("nothing\n");
      continue;
    }
    std::printf("%s|0x%" PRIx64 "|%s|%s|%u\n", symbol->symbolName().value_or("-").c_str(), symbol->offset(),
                symbol->module().value_or("-").c_str(), symbol->fileName().value_or("-").c_str(),
                symbol->lineNum());
  }
  ksym::destroy();
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string command = argc > 1 ? argv[1] : "";
  try {
    if (command == "load") return Load();
    if (command == "fake") return Fake();
    if (command == "resolve" && argc > 2) return Resolve(argc, argv);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "%s\n", e.what());
    return 1;
  }
  std::fprintf(stderr, "usage: ksym_probe load | fake | resolve PID ADDR...\n");
  return 2;
}
