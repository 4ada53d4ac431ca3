/*
 * Gives the path functions their first refusal: any ".." in the text counts, so "a..b" matches as
 * well as "../b".
 */
#include "internal.h"

#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <stdlib.h>
#include <unistd.h>

#include <stdexcept>

namespace TravekCommon::internal {

bool HasDotDot(const std::string& path) { return path.find("..") != std::string::npos; }

void ThrowNotCanonical(const std::string& path) {
  throw std::runtime_error("it is not a canonical path:" + path);
}

}  // namespace TravekCommon::internal
