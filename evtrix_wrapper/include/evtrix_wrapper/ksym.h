// ksym: the symbol facade of the allocation sampler over the maker's symbol library.
//
// Usage:
//   travek::ksym::load();              // at start: opens libnomica.so, then libevtrix.so,
//                                      // beside the program; throws LoadError
//   travek::ksym::record_kernel();     // once, kernel symbols from /proc/kallsyms
//   for each stack:
//     travek::ksym::record_module(pid);                  // modules of that process (DWARF)
//     for each frame address:
//       std::optional<Symbol> s = travek::ksym::get_symbol(pid, addr);
//       // nothing (std::nullopt) when the library gives no record
//       s->symbolName()  demangled name, "UNKNOWN" when the address has no symbol
//       s->offset()      displacement of addr inside the symbol
//       s->module()      module path, "[kernel]" for a kernel address
//       s->fileName()    source file, "UNKNOWN" (or "UKNOWN") when none is known
//       s->lineNum()     source line
//   travek::ksym::destroy();           // once, after the last lookup
//
// Texts read as std::optional<std::string> (nullopt for a null text). A record stays
// valid until free_module(pid) or destroy(); read it before the next facade call.
// Every function may throw LoadError (libraries not loadable), MissingFunctionError (the
// library lacks that native) or DecodeError (a text that is not UTF-8).
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "evtrix_wrapper/config.h"
#include "evtrix_wrapper/perror.h"
#include "evtrix_wrapper/symbol.h"

namespace travek::ksym {

// Brings both libraries into the process (what the sampler does before it reads its
// command line); a no-op once they are loaded.
void load();

// A Symbol built from values, with an empty mangleName.
evtrix_wrapper::Symbol Symbol(std::uint64_t addr = 0, std::string_view module = {},
                              std::string_view symbolName = {}, std::string_view fileName = {},
                              std::uint64_t lineNum = 0, std::uint64_t offset = 0,
                              std::uint64_t codeMapEndAddr = 0, std::uint64_t codeMapAddr = 0,
                              std::uint64_t firstLine = 0, std::string_view mntPoint = {});
evtrix_wrapper::Stack Stack(std::optional<evtrix_wrapper::Symbol> symbol = std::nullopt,
                            std::optional<evtrix_wrapper::Stack> next = std::nullopt,
                            std::optional<evtrix_wrapper::Stack> prev = std::nullopt);

void record_kernel();
// dwarf true: with debugging information (source files and lines); false: without.
void record_module(int pid, bool dwarf = true);
std::optional<evtrix_wrapper::Stack> get_stack(int pid, const std::vector<std::uint64_t>& stacks);
std::optional<evtrix_wrapper::Symbol> get_symbol(int pid, std::uint64_t addr);
void free_module(int pid);
void destroy();

}  // namespace travek::ksym
