// For tests that run the sampler on real eBPF. BCC needs the tracing file system; where the
// machine has not mounted it, the test program mounts it in a mount namespace of its own,
// which the programs it starts share. A test program registers the environment once:
//
//   const auto* const kTracefs = ::testing::AddGlobalTestEnvironment(new tt::TracefsEnvironment);
//   TEST(...) { TRAVEK_REQUIRE_EBPF(); ... }
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "testing/testing.h"

namespace travek::testing {

class TracefsEnvironment : public ::testing::Environment {
 public:
  void SetUp() override;
  // Why tracefs could not be made available; empty when it is.
  static const std::string& error();
};

}  // namespace travek::testing

// Root, and tracefs in place (fails in CI, skips elsewhere without root).
#define TRAVEK_REQUIRE_EBPF()                                            \
  do {                                                                   \
    TRAVEK_REQUIRE_ROOT();                                               \
    ASSERT_EQ(::travek::testing::TracefsEnvironment::error(), "");       \
  } while (0)
