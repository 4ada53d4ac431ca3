// The loggers of the driver and the sampler run.
#pragma once

#include <memory>
#include <string>

#include "support/logger.h"

namespace travek::memwatch {

// "memwatch.log": the driver and the sampler base.
std::shared_ptr<support::Logger> driver_logger();
// "mem_usage.log": the sampler run.
std::shared_ptr<support::Logger> usage_logger();
// The run's D/log/collection.log (rotating file logger); a null logger when it cannot be made.
std::shared_ptr<support::Logger> collection_logger(const std::string& log_dir);

}  // namespace travek::memwatch
