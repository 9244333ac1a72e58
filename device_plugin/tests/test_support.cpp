/*
 * Shared test helpers. A temporary home with a Library/Logs folder is made during static
 * initialization, before main, and the log readers look inside it. plugin() loads the library
 * named by KEYSTRAND_PLUGIN once per process and fetches its thirteen entries through
 * QXEN_Get_By_Id. initJson and the path builders make the texts that tests pass to accept, create
 * and get.
 */
#include "test_support.h"

#include "orv/testing/files.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <dlfcn.h>

#include <cstdlib>
#include <stdexcept>

namespace orv::testing {
namespace {

// Set before main, so every log object of the process lands in it; gone,
// with the logs, after it.
const std::filesystem::path& home() {
  // Function-local statics are built once, on the first call. create_directories returns false
  // when the folder exists, so the result is deliberately ignored.
  static const TempHome h("keystrand-test-");
  static const bool logs = std::filesystem::create_directories(h.path() / "Library" / "Logs");
  (void)logs;
  return h.path();
}

// Calls home() during static initialization of this file.
const bool homeReady = (home(), true);

template <typename T>
T entry(QXEN_Function (*getById)(unsigned int), unsigned int id) {
  // The type T must match the entry's real signature, since the call goes through the cast
  // pointer.
  return reinterpret_cast<T>(getById(id));
}

}  // namespace

std::filesystem::path testHome() { return home(); }

std::string readLog(const std::string& fileName) {
  return readFile(home() / "Library" / "Logs" / "Keystrand Technologies" / fileName);
}

std::string Plugin::document(void* proxy) const {
  char* text = nullptr;
  int length = -1;
  // "$" selects the whole document. A failed call or a null text gives an empty string.
  if (get(proxy, "$", &text, &length) != 0 || !text) return {};
  // Copies exactly length bytes, then hands the buffer back to the plug-in through release.
  std::string result(text, static_cast<std::size_t>(length));
  release(text);
  return result;
}

Plugin pluginEntries(void* library) {
  Plugin p;
  p.getById = reinterpret_cast<QXEN_Function (*)(unsigned int)>(::dlsym(library, "QXEN_Get_By_Id"));
  // Without this symbol none of the other entries can be found.
  if (!p.getById) throw std::runtime_error("QXEN_Get_By_Id missing");
  // Ids 0 to 12 follow the plug-in's table order, so each member must stay paired with its id.
  p.info = entry<KeystrandFactoryInfoFn>(p.getById, 0);
  p.initialize = entry<KeystrandFactoryInitializeFn>(p.getById, 1);
  p.uninitialize = entry<KeystrandFactoryUninitializeFn>(p.getById, 2);
  p.accept = entry<KeystrandFactoryAcceptFn>(p.getById, 3);
  p.create = entry<KeystrandFactoryCreateFn>(p.getById, 4);
  p.destroy = entry<KeystrandFactoryDeleteFn>(p.getById, 5);
  p.action = entry<KeystrandProxyActionFn>(p.getById, 6);
  p.get = entry<KeystrandProxyGetFn>(p.getById, 7);
  p.release = entry<KeystrandProxyReleaseStringFn>(p.getById, 8);
  p.registerCallback = entry<KeystrandProxyRegisterCallbackFn>(p.getById, 9);
  p.unregisterCallback = entry<KeystrandProxyUnRegisterCallbackFn>(p.getById, 10);
  p.priority = entry<KeystrandProxyPriorityFn>(p.getById, 11);
  p.version = entry<KeystrandProxyVersionFn>(p.getById, 12);
  return p;
}

const Plugin& plugin() {
  // The lambda runs only on the first call and throws if the variable is unset or dlopen fails.
  // The library is never closed, so it stays loaded for the whole process.
  static const Plugin loaded = [] {
    (void)homeReady;
    const char* path = std::getenv("KEYSTRAND_PLUGIN");
    if (!path) throw std::runtime_error("KEYSTRAND_PLUGIN is not set");
    void* library = ::dlopen(path, RTLD_NOW | RTLD_LOCAL);
    if (!library) throw std::runtime_error(std::string("dlopen failed: ") + ::dlerror());
    return pluginEntries(library);
  }();
  return loaded;
}

std::string initJson(const std::string& type, const std::string& ip, unsigned int port) {
  // The port is written as an unsigned number, so 70000 reaches the plug-in unchanged.
  return nlohmann::json{{"Origin", "mDNS"},
                        {"Type", type},
                        {"Subtypes", nlohmann::json::array({"_ravenna"})},
                        {"Ip", ip},
                        {"Port", port}}
      .dump();
}

std::string devicePath(unsigned int deviceId) {
  return "$.Devices[?(@.Id==" + std::to_string(deviceId) + ")]";
}
std::string streamerPath(unsigned int deviceId, int id) {
  // For example, streamerPath(1, 2) gives "$.Devices[?(@.Id==1)].Streamers[?(@.Id==2)]".
  return devicePath(deviceId) + ".Streamers[?(@.Id==" + std::to_string(id) + ")]";
}
std::string receiverPath(unsigned int deviceId, int id) {
  return devicePath(deviceId) + ".Receivers[?(@.Id==" + std::to_string(id) + ")]";
}

}  // namespace orv::testing
