// The logging library: handlers, the registry, log statements and configuration edits.
#pragma once

#include "log/log_cfg.h"
#include "log/log_handler.h"
#include "log/log_recorder.h"
#include "log/log_self.h"
