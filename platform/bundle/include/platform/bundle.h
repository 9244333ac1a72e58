// What the agent needs of the application bundle it runs from.
#pragma once

#include <optional>
#include <string>

namespace orv::platform {

// Full path of the running executable; nothing when the platform cannot say
// or the path does not fit the 1024-byte buffer the agent has always used.
std::optional<std::string> executablePath();

// Tests stand the executable somewhere else (or nowhere: std::nullopt).
// Call with no argument to go back to the real path.
void overrideExecutablePath(std::optional<std::optional<std::string>> path = std::nullopt);

// The bundle's "Contents/" folder: the executable's path up to, not
// including, the first "MacOS" (the whole path when it has none). It ends
// with a slash, so paths joined onto it hold a double slash.
std::optional<std::string> bundleContents();

}  // namespace orv::platform
