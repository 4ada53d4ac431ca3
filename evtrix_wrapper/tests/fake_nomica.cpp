// A test double of the symbol library: it lacks FreeModuleData, returns null texts from
// Perror and GetWarnMsg, and reports which native the last call reached (GetWarn: 1
// SymResolverRecordModule, 2 SymResolverRecordModuleNoDwarf, 3 StackToHash, 4
// SymResolverMapAddr, 5 SymResolverDestroy) and the argument it got (Perrorno).
#include "nomica/symbol.h"

namespace {
int lastNative = 0;
int lastArgument = 0;
char module[] = "fake";
char badText[] = "bad \xff text";
Symbol badRecord = {.addr = 1, .module = module, .symbolName = badText, .mangleName = badText,
                    .fileName = module, .mntPoint = nullptr};
}  // namespace

extern "C" {
__attribute__((visibility("default"))) int Perrorno(void) { return lastArgument; }
__attribute__((visibility("default"))) const char* Perror(void) { return nullptr; }
__attribute__((visibility("default"))) int GetWarn(void) { return lastNative; }
__attribute__((visibility("default"))) const char* GetWarnMsg(void) { return nullptr; }
__attribute__((visibility("default"))) int SymResolverRecordKernel(void) { return 0; }
__attribute__((visibility("default"))) int SymResolverRecordModule(int pid) {
  lastNative = 1;
  lastArgument = pid;
  return 0;
}
__attribute__((visibility("default"))) int SymResolverRecordModuleNoDwarf(int pid) {
  lastNative = 2;
  lastArgument = pid;
  return 0;
}
__attribute__((visibility("default"))) Stack* StackToHash(int, unsigned long*, int nr) {
  lastNative = 3;
  lastArgument = nr;
  return nullptr;
}
__attribute__((visibility("default"))) Symbol* SymResolverMapAddr(int, unsigned long addr) {
  lastNative = 4;
  return addr == 1 ? &badRecord : nullptr;
}
__attribute__((visibility("default"))) void SymResolverDestroy(void) { lastNative = 5; }
}
