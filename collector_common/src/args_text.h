// Text helpers that the argument parser and its help formatter share.
#pragma once

#include <string>
#include <vector>

namespace travek::args::detail {

// The parts with `sep` between them.
std::string join(const std::vector<std::string>& parts, const std::string& sep);

}  // namespace travek::args::detail
