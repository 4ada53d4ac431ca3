/*
 * Supplies the loggers: the driver and usage ones are null loggers, while the collection logger
 * writes a file in the given directory, and its setup failure does not reach the caller.
 */
#include "memwatch_logs.h"

#include "support/file_logger.h"

namespace travek::memwatch {

std::shared_ptr<support::Logger> driver_logger() { return std::make_shared<support::NullLog>("memwatch"); }

std::shared_ptr<support::Logger> usage_logger() { return std::make_shared<support::NullLog>("mem_usage"); }

std::shared_ptr<support::Logger> collection_logger(const std::string& log_dir) {
  try {
    return support::file_log::init_log("collection.log", log_dir);
  } catch (const support::file_log::LogInitError&) {
    return std::make_shared<support::NullLog>("collection");
  }
}

}  // namespace travek::memwatch
