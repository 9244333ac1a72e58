// What the proxy uses of the device access: model catalogue, parameter
// protocol and the plug-in log.
#pragma once

#include "RavennaDeviceConfig.h"
#include "RavennaDeviceConfiguration.h"
#include "RavennaDeviceLog.h"

#include <string>

namespace Keystrand {

inline void logLine(const std::string& message) { RavennaDeviceLog::SWriteLine(message); }

}  // namespace Keystrand
