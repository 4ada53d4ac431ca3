// Process-wide mutexes that no thread holds while the process forks.
#pragma once

#include <pthread.h>

#include <mutex>

namespace travek::support::detail {

// One mutex per tag. The fork preparation takes it and both sides release it after the
// fork, so a child (which has only the forking thread) always finds it free and the data
// it guards whole. Code holding one of these never takes another, nor calls into code that
// may fork, load a library or wait for one of them.
template <typename Tag>
std::mutex& fork_safe_mutex() {
  static std::mutex mutex;
  static const int registered = [] {
    return pthread_atfork([] { mutex.lock(); }, [] { mutex.unlock(); }, [] { mutex.unlock(); });
  }();
  (void)registered;
  return mutex;
}

}  // namespace travek::support::detail
