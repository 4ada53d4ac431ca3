// The one table of the maker's native functions: library, name, result and parameters.
// Each entry yields a C-linkage function type and a slot that is bound by name on the
// first call of its wrapper function.
#pragma once

#include <cstddef>

#include "evtrix_wrapper/symbol.h"

namespace travek::evtrix_wrapper::detail {

enum class Library { Nomica, Evtrix };

// X(library, name, result, parameters)
#define TRAVEK_EVTRIX_NATIVES(X)                                                         \
  X(Nomica, Perrorno, int, (void))                                                       \
  X(Nomica, Perror, const char*, (void))                                                 \
  X(Nomica, GetWarn, int, (void))                                                        \
  X(Nomica, GetWarnMsg, const char*, (void))                                             \
  X(Nomica, SymResolverRecordKernel, int, (void))                                        \
  X(Nomica, SymResolverRecordModule, int, (int pid))                                     \
  X(Nomica, SymResolverRecordModuleNoDwarf, int, (int pid))                              \
  X(Nomica, StackToHash, native::Stack*, (int pid, unsigned long* stack, int nr))        \
  X(Nomica, SymResolverMapAddr, native::Symbol*, (int pid, unsigned long addr))          \
  X(Nomica, FreeModuleData, void, (int pid))                                             \
  X(Nomica, SymResolverDestroy, void, (void))

namespace fn {
extern "C" {
#define TRAVEK_NATIVE_TYPE(library, name, result, params) typedef result name params;
TRAVEK_EVTRIX_NATIVES(TRAVEK_NATIVE_TYPE)
#undef TRAVEK_NATIVE_TYPE
}
}  // namespace fn

enum class Native : std::size_t {
#define TRAVEK_NATIVE_ID(library, name, result, params) name,
  TRAVEK_EVTRIX_NATIVES(TRAVEK_NATIVE_ID)
#undef TRAVEK_NATIVE_ID
      Count
};

// The function's address in its library, looked up on the first call (loading the
// libraries first if needed). Throws LoadError or MissingFunctionError.
void* Bind(Native id);

template <Native id, typename F>
F* Get() {
  return reinterpret_cast<F*>(Bind(id));
}

}  // namespace travek::evtrix_wrapper::detail

// The bound native function `name`, ready to call.
#define TRAVEK_NATIVE(name)                                                                    \
  (*::travek::evtrix_wrapper::detail::Get<::travek::evtrix_wrapper::detail::Native::name,     \
                                          ::travek::evtrix_wrapper::detail::fn::name>())
