/*
 * Makes tracefs available to tests run as root, mounting it in a private mount namespace when the
 * system does not show it already. A failure is not thrown but kept as text, which error() hands
 * out later.
 */
#include "testing/ebpf.h"

#include <sched.h>
#include <sys/mount.h>

#include <cerrno>
#include <cstring>
#include <filesystem>

namespace travek::testing {
namespace {

std::string& error_text() {
  static std::string text;
  return text;
}

}  // namespace

void TracefsEnvironment::SetUp() {
  if (!IsRoot()) return;
  namespace fs = std::filesystem;
  if (fs::exists("/sys/kernel/tracing/events") || fs::exists("/sys/kernel/debug/tracing/events")) return;
  // Propagation is cut before mounting; otherwise the new mount could spread to the namespace the
  // process came from.
  if (unshare(CLONE_NEWNS) != 0 || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
      mount("nodev", "/sys/kernel/tracing", "tracefs", 0, nullptr) != 0) {
    error_text() = std::string("cannot mount tracefs: ") + std::strerror(errno);
  }
}

const std::string& TracefsEnvironment::error() { return error_text(); }

}  // namespace travek::testing
