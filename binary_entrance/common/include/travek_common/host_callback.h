// The host's callback: (plug-in tag, file real path, file relative path).
#pragma once

#include <functional>
#include <string>

namespace TravekCommon {

using HostCallback = std::function<void(const std::string&, const std::string&, const std::string&)>;

}  // namespace TravekCommon
