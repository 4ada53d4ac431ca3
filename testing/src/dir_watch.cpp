/*
 * Watches one directory through inotify and lets a test wait, up to a timeout, for an event that
 * its own predicate accepts. The constructor sets the watch, so events from then on queue in the
 * kernel and a later WaitFor still finds them.
 */
#include "testing/dir_watch.h"

#include <poll.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>

namespace travek::testing {

DirWatch::DirWatch(const std::filesystem::path& dir, std::uint32_t mask)
    : fd_(inotify_init1(IN_CLOEXEC | IN_NONBLOCK)) {
  if (!fd_ || inotify_add_watch(fd_.get(), dir.c_str(), mask) < 0) {
    throw std::runtime_error("cannot watch " + dir.string() + ": " + std::strerror(errno));
  }
}

// Gives the name from the first matching event, which is an empty string when the event carries
// none, or nullopt on timeout or a read error. Events behind the match in the same batch are
// dropped.
std::optional<std::string> DirWatch::WaitFor(const std::function<bool(std::uint32_t, const std::string&)>& match,
                                             std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  alignas(inotify_event) char buf[64 * 1024];
  for (;;) {
    const ssize_t n = read(fd_.get(), buf, sizeof buf);
    if (n < 0 && errno != EAGAIN && errno != EINTR) return std::nullopt;
    for (ssize_t at = 0; at < n;) {
      const auto* event = reinterpret_cast<const inotify_event*>(buf + at);
      const std::string name = event->len > 0 ? std::string(event->name) : std::string();
      if (match(event->mask, name)) return name;
      // The length includes the zero bytes that pad the name: "a.txt" takes 16 bytes, so with the
      // 16-byte header the next event starts 32 bytes on.
      at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
    }
    // The queue is read until it is empty before the deadline is looked at, so even a zero timeout
    // sees events that are already waiting.
    if (n > 0) continue;
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return std::nullopt;
    pollfd ready{fd_.get(), POLLIN, 0};
    (void)poll(&ready, 1, static_cast<int>(left.count()));
  }
}

}  // namespace travek::testing
