/*
 * A thin front for the symbol resolver in the ksym namespace: the calls go straight to
 * evtrix_wrapper, no state is kept here, and exceptions from loading or binding pass through to
 * the caller. What the record functions gather is what get_stack and get_symbol later look up.
 */
#include "evtrix_wrapper/ksym.h"

#include <utility>

namespace travek::ksym {

namespace ew = evtrix_wrapper;

void load() { ew::Load(); }

// The texts are copied, so the views need to live only for the call. mangleName has no parameter
// here and stays empty.
ew::Symbol Symbol(std::uint64_t addr, std::string_view module, std::string_view symbolName,
                  std::string_view fileName, std::uint64_t lineNum, std::uint64_t offset,
                  std::uint64_t codeMapEndAddr, std::uint64_t codeMapAddr,
                  std::uint64_t firstLine, std::string_view mntPoint) {
  return ew::Symbol(ew::SymbolValues{.addr = addr,
                                     .module = std::string(module),
                                     .symbolName = std::string(symbolName),
                                     .fileName = std::string(fileName),
                                     .lineNum = lineNum,
                                     .offset = offset,
                                     .codeMapEndAddr = codeMapEndAddr,
                                     .codeMapAddr = codeMapAddr,
                                     .firstLine = firstLine,
                                     .mntPoint = std::string(mntPoint)});
}

// The arguments are handles: moving them passes on shared ownership, and the new node points at
// the caller's records, not at copies.
ew::Stack Stack(std::optional<ew::Symbol> symbol, std::optional<ew::Stack> next,
                std::optional<ew::Stack> prev) {
  return ew::Stack(std::move(symbol), std::move(next), std::move(prev));
}

void record_kernel() { ew::SymResolverRecordKernel(); }

void record_module(int pid, bool dwarf) {
  if (dwarf) {
    ew::SymResolverRecordModule(pid);
  } else {
    ew::SymResolverRecordModuleNoDwarf(pid);
  }
}

std::optional<ew::Stack> get_stack(int pid, const std::vector<std::uint64_t>& stacks) {
  return ew::StackToHash(pid, stacks);
}

std::optional<ew::Symbol> get_symbol(int pid, std::uint64_t addr) {
  return ew::SymResolverMapAddr(pid, addr);
}

void free_module(int pid) { ew::FreeModuleData(pid); }

void destroy() { ew::SymResolverDestroy(); }

}  // namespace travek::ksym
