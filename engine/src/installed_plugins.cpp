#include "installed_plugins.h"

#include <dlfcn.h>
#include <unistd.h>
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <optional>

namespace qxen {

namespace {

// The two plug-in exports and the entries that give the version.
using Function = void (*)(void);
using DeviceGetById = Function (*)(unsigned int);
using DiscoveryGetById = void* (*)(int);
using DeviceVersion = int (*)(int*, int*, char**);
using DeviceRelease = int (*)(char*);
using DiscoveryVersion = int (*)(int*, int*);
constexpr unsigned kDeviceVersionEntry = 12;
constexpr unsigned kDeviceReleaseEntry = 8;
constexpr int kDiscoveryVersionEntry = 9;

std::optional<std::string> executablePath() {
  char buffer[1024];
  const ssize_t n = ::readlink("/proc/self/exe", buffer, sizeof buffer);
  if (n <= 0 || static_cast<std::size_t>(n) >= sizeof buffer) return std::nullopt;
  return std::string(buffer, static_cast<std::size_t>(n));
}

template <typename T, typename F>
T entry(F function) {
  return reinterpret_cast<T>(function);
}

// Loads the file and asks its export for the version; nothing when it is not
// a plug-in of ours.
std::optional<std::pair<int, int>> versionOf(const std::string& file) {
  void* library = ::dlopen(file.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!library) {
    std::fprintf(stderr, "QuorvexEngine stand-in: cannot load %s: %s\n", file.c_str(), ::dlerror());
    return std::nullopt;
  }
  std::optional<std::pair<int, int>> version;
  int major = 0, minor = 0;
  if (auto device = entry<DeviceGetById>(::dlsym(library, "QXEN_Get_By_Id"))) {
    auto read = entry<DeviceVersion>(device(kDeviceVersionEntry));
    auto release = entry<DeviceRelease>(device(kDeviceReleaseEntry));
    char* name = nullptr;
    if (read && read(&major, &minor, &name) == 0) version.emplace(major, minor);
    if (name && release) release(name);
  } else if (auto discovery = entry<DiscoveryGetById>(::dlsym(library, "QXEN_Disco_Get_By_Id"))) {
    auto read = entry<DiscoveryVersion>(discovery(kDiscoveryVersionEntry));
    if (read && read(&major, &minor) == 0) version.emplace(major, minor);
  }
  if (!version)
    std::fprintf(stderr, "QuorvexEngine stand-in: %s has no version entry\n", file.c_str());
  ::dlclose(library);
  return version;
}

}  // namespace

std::vector<std::string> pluginDirectories() {
  std::vector<std::string> folders;
  const char* home = std::getenv("HOME");
  if (home && *home)
    folders.push_back(std::string(home) +
                      "/Library/Application Support/Brindle Technologies/orvane/plugins");
  if (const auto executable = executablePath()) {
    const std::size_t macos = executable->find("MacOS");
    const std::string contents =
        macos == std::string::npos ? *executable : executable->substr(0, macos);
    folders.push_back(contents + "/PlugIns/plugins");
  }
  return folders;
}

nlohmann::json pluginConfig() {
  namespace fs = std::filesystem;
  nlohmann::json plugins = nlohmann::json::array();
  const std::vector<std::string> folders = pluginDirectories();
  for (const auto& folder : folders) {
    std::vector<fs::path> files;
    std::error_code error;
    for (fs::directory_iterator it(folder, error), end; !error && it != end; it.increment(error)) {
      if (it->path().extension() == ".dylib" && it->is_regular_file(error))
        files.push_back(it->path());
    }
    std::sort(files.begin(), files.end());
    for (const auto& file : files) {
      if (const auto version = versionOf(file.string()))
        plugins.push_back({{"Name", file.filename().string()},
                           {"Major", version->first},
                           {"Minor", version->second}});
    }
  }
  return {{"Plugins", plugins}, {"PluginDirectory", folders}};
}

}  // namespace qxen
