// Reading the top-level string values of a property list (Info.plist), in
// its XML form or its binary form ("bplist00"). We parse the file ourselves
// instead of running a tool through a shell, so no path can ever become part
// of a command.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace orv::platform {

using PlistStrings = std::map<std::string, std::string>;

// The string members of the plist's top-level dictionary, as UTF-8. Members
// of other types and nested dictionaries are skipped; of a name given twice
// the first counts. Nothing when the bytes are not a well-formed plist of
// either form whose root is a dictionary.
std::optional<PlistStrings> parsePlistStrings(std::string_view bytes);

// The same from a file; nothing also when it cannot be read.
std::optional<PlistStrings> readPlistStrings(const std::string& path);

}  // namespace orv::platform
