// The plug-ins the engine stand-in finds installed: its plug-in folders (the
// ones the agent derives too) and each plug-in file's version, read through
// the plug-in's own version entry. The stand-in never loads a plug-in itself:
// each file is read by the reader qxen_plugin_version (beside the engine
// library) in a short-lived process of its own, so a file that is not whole
// yet, is not a library, or crashes or hangs in its start-up or version
// entry costs that process, never the engine.
#pragma once

#include <nlohmann/json.hpp>

#include <string>
#include <vector>

namespace qxen {

// The per-user plug-in folder, then the bundle's "PlugIns/plugins".
std::vector<std::string> pluginDirectories();

// {"Plugins": [{"Name", "Major", "Minor"}...], "PluginDirectory": [...]}.
// Only a file whose status changed (added, or its size, times or inode) is
// read again, by a new process, so the version listed is the one of the file
// as it is now, also after a file was replaced under the same name. A file
// that gives no version (a reader ended after 5 s included) is left out with
// a log line until it changes.
nlohmann::json pluginConfig();

// While the engine serves, a worker thread has the versions read and looks
// for changes once a second, so the server's thread reads none: it waits at
// most 1 s for a change it is the first to see, then answers with the
// versions last read and says so in the log. Without the worker,
// pluginConfig reads them on the caller's thread.
void startPluginWatch();
void stopPluginWatch();

}  // namespace qxen
