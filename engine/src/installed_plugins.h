// The plug-ins the engine stand-in finds installed: its plug-in folders (the
// ones the agent derives too) and each plug-in file's version, read through
// the plug-in's own version entry by a reader process (plugin_reader.h), so
// that no file in those folders can end or stall the engine.
#pragma once

#include <nlohmann/json.hpp>

#include <functional>
#include <string>
#include <vector>

namespace qxen {

// The per-user plug-in folder, then the bundle's "PlugIns/plugins".
std::vector<std::string> pluginDirectories();

// {"Plugins": [{"Name", "Major", "Minor"}...], "PluginDirectory": [...]}.
// A file is read when it is new or its status changed (size, times, inode;
// also a file replaced under the same name). What the file itself causes (a
// crash, garbage, an error of its version entry, a time-out) leaves it out
// until it changes; what the engine could not do (no descriptor, no process)
// is tried again at the next look.
//
// While the watch runs, `done` gets the list at once when nothing changed
// since the last look, else once the change is read, or after 1 s with the
// versions read so far (logged); a file removed meanwhile is not waited for.
// It runs on the caller's thread or the watch's, and never blocks the
// caller. Without the watch (not started, or its thread could not be made)
// the caller reads the files itself.
void whenPluginsRead(std::function<void(nlohmann::json)> done);
// The same, waiting for `done`.
nlohmann::json pluginConfig();
// The list with the versions read so far, at once, whatever is being read.
nlohmann::json pluginsReadSoFar();

// The watch: a thread that looks for changes once a second (or when asked)
// and has each file read as soon as it is seen, a few side by side; each
// version is listed as soon as it is read, so a slow file holds up only
// itself. Stopping ends every reader.
void startPluginWatch();
void stopPluginWatch();

}  // namespace qxen
