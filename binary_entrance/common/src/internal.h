// Helpers shared by the library's own units; not part of its interface. Descriptors,
// whole reads and the no-follow create in the canonical parent come from the programs'
// POSIX and path-safety layer (common/posix.h, common/path_safety.h), linked in hidden.
#pragma once

#include <string>

#include "common/path_safety.h"
#include "common/posix.h"

namespace TravekCommon::internal {

bool HasDotDot(const std::string& path);
[[noreturn]] void ThrowNotCanonical(const std::string& path);

}  // namespace TravekCommon::internal
