// The credential the engine server's JSON requests must carry when the
// environment names none: the one the agent's client sends, from the
// agent's settings ("server"/"credential" in "config.json").
#pragma once

#include <string>

namespace qxen {

// The agent's settings file under HOME; "" without HOME.
std::string agentSettingsFile();

// "user:password" as the agent's client sends it for "server"/"credential"
// of the settings file at path. builtIn when the file is missing, when the
// agent could not read it either (it then runs on its defaults: not JSON,
// not an object, ...), when it is not a regular file within the bound of
// platform/settings_file.h, when it holds no such text, or when that text is
// longer than the credential bound there (the agent then sends the built-in
// one too). A file that is there and cannot be read, and a credential too
// long, get a line on standard error; the credential is never logged.
std::string settingsCredential(const std::string& path, const std::string& builtIn);

}  // namespace qxen
