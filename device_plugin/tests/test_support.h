// Shared by the plug-in's tests: a private HOME for the log, the log's
// contents, the plug-in loaded as the engine loads it, and (from
// test_support/) loopback ports on which nothing listens.
#pragma once

#include "KeystrandPlugin.h"

#include "orv/testing/loopback_listener.h"

#include <filesystem>
#include <string>

namespace orv::testing {

// The HOME that this test process uses (a fresh folder with Library/Logs).
std::filesystem::path testHome();

// Contents of a file of the plug-in log folder ("" when missing).
std::string readLog(const std::string& fileName);

// The plug-in loaded with dlopen from KEYSTRAND_PLUGIN; each member is the
// entry that QXEN_Get_By_Id hands out under its number.
struct Plugin {
  QXEN_Function (*getById)(unsigned int) = nullptr;
  KeystrandFactoryInfoFn info = nullptr;
  KeystrandFactoryInitializeFn initialize = nullptr;
  KeystrandFactoryUninitializeFn uninitialize = nullptr;
  KeystrandFactoryAcceptFn accept = nullptr;
  KeystrandFactoryCreateFn create = nullptr;
  KeystrandFactoryDeleteFn destroy = nullptr;
  KeystrandProxyActionFn action = nullptr;
  KeystrandProxyGetFn get = nullptr;
  KeystrandProxyReleaseStringFn release = nullptr;
  KeystrandProxyRegisterCallbackFn registerCallback = nullptr;
  KeystrandProxyUnRegisterCallbackFn unregisterCallback = nullptr;
  KeystrandProxyPriorityFn priority = nullptr;
  KeystrandProxyVersionFn version = nullptr;

  // Get as text ("" when it fails).
  std::string document(void* proxy) const;
};

// Loads the plug-in once per process; fails the calling test when it cannot.
const Plugin& plugin();

// The entries of a plug-in that the caller loaded with dlopen (for a test
// that unloads it again). Throws when QXEN_Get_By_Id is missing.
Plugin pluginEntries(void* library);

// A DeviceInitJson text.
std::string initJson(const std::string& type, const std::string& ip, unsigned int port);

// JSON paths of a device and of its streamers and receivers, as actions and
// change lists name them.
std::string devicePath(unsigned int deviceId);
std::string streamerPath(unsigned int deviceId, int id);
std::string receiverPath(unsigned int deviceId, int id);

}  // namespace orv::testing
