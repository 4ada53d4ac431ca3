// How long the sampler gives the process group of the application it launched between
// SIGTERM and SIGKILL when it stops it. Whoever stops the sampler must allow it that long.
#pragma once

#include <chrono>

namespace leakwatch {

inline constexpr std::chrono::milliseconds kGroupGrace{3000};

}  // namespace leakwatch
