/*
 * Holds one process-wide logger behind a mutex and hands out shared copies of it. A factory
 * supplies name, level and directory; init_logger builds a logger from it and swaps that in, and
 * get() returns the current one, a NullLog until then.
 */
#include "support/logger_facade.h"

#include <mutex>

#include "common/path_safety.h"
#include "fork_safe.h"

namespace travek::support::log_facade {
namespace {

struct FacadeTag {};
std::mutex& facade_mutex() { return detail::fork_safe_mutex<FacadeTag>(); }

std::shared_ptr<support::Logger>& current() {
  static std::shared_ptr<support::Logger> logger = std::make_shared<NullLog>("facade");
  return logger;
}

}  // namespace

LoggerFactoryBase::LoggerFactoryBase(LogLevel level, const path_util::InstallLayout& layout)
    : level_(level), log_dir_(layout.BASE_LOG_DIR().empty() ? "" : ResolvedPath(layout.BASE_LOG_DIR())) {}

std::shared_ptr<support::Logger> LoggerFactoryBase::get_logger() const {
  return file_log::init_log(logger_name(), log_dir_, "", level_);
}

void Logger::init_logger(const LoggerFactoryBase& factory) {
  // The logger is built before the lock is taken, so the mutex covers just the pointer swap.
  std::shared_ptr<support::Logger> logger = factory.get_logger();
  std::lock_guard<std::mutex> lock(facade_mutex());
  current() = std::move(logger);
}

std::shared_ptr<support::Logger> Logger::get() {
  std::lock_guard<std::mutex> lock(facade_mutex());
  return current();
}

std::string Logger::abspath() { return file_log::output_path(*get()); }

}  // namespace travek::support::log_facade
