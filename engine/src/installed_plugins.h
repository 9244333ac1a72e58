// The plug-ins the engine stand-in finds installed: its plug-in folders (the
// ones the agent derives too) and each plug-in file's version, read through
// the plug-in's own version entry.
#pragma once

#include <nlohmann/json.hpp>

#include <string>
#include <vector>

namespace qxen {

// The per-user plug-in folder, then the bundle's "PlugIns/plugins".
std::vector<std::string> pluginDirectories();

// {"Plugins": [{"Name", "Major", "Minor"}...], "PluginDirectory": [...]}.
nlohmann::json pluginConfig();

}  // namespace qxen
