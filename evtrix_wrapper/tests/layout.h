// Compile-time checks that a wrapper record matches the library's own C declaration.
#pragma once

#include <cstddef>

// ew::native::record and ::record place `field` at the same offset.
#define SAME_FIELD(record, field)                                                                  \
  static_assert(offsetof(::travek::evtrix_wrapper::native::record, field) == offsetof(::record, field), \
                #record "." #field)

#define SAME_SIZE(record)                                                               \
  static_assert(sizeof(::travek::evtrix_wrapper::native::record) == sizeof(::record) && \
                    alignof(::travek::evtrix_wrapper::native::record) == alignof(::record), \
                #record)
