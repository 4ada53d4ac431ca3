// The cleaning of a sampler's error text before it goes into task_status.json: call-stack
// blocks of a Python-style traceback are dropped (their exception line stays), and every
// word that is a path keeps only its last part, so that no install path reaches the record.
#pragma once

#include <string>
#include <string_view>

namespace travek::memwatch {

std::string error_info_filter(std::string_view text);

}  // namespace travek::memwatch
