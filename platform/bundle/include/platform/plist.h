// Reading the top-level string values of an XML property list (Info.plist).
// We parse the file ourselves instead of running a tool through a shell, so
// no path can ever become part of a command.
#pragma once

#include <map>
#include <optional>
#include <string>

namespace orv::platform {

// The string members of the plist's top-level dictionary. Members of other
// types and nested dictionaries are skipped. Nothing when the file cannot be
// read or is not a well-formed XML plist whose root is a dictionary.
std::optional<std::map<std::string, std::string>> readPlistStrings(const std::string& path);

}  // namespace orv::platform
