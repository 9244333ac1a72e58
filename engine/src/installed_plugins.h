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
// The versions are read again only when a plug-in folder or file changed
// (its listing, or a file's size, times or inode).
nlohmann::json pluginConfig();

// While the engine serves, a worker thread reads the versions (loading a
// plug-in runs its initialisers), so the server's thread does not: it waits
// only for a change it is the first to see. Without it, pluginConfig reads
// them on the caller's thread.
void startPluginWatch();
void stopPluginWatch();

}  // namespace qxen
