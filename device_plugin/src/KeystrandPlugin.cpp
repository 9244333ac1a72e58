// The entries behind the plug-in's export, and the registry that ties the
// engine's callbacks to a proxy's change signal.
#include "KeystrandPlugin.h"

#include "RavennaDeviceProxy.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <new>

namespace Keystrand {
namespace {

constexpr const char* kPluginVersion = "1.4.0";
constexpr const char* kApiVersion = "0.10.0";
constexpr const char* kPluginName = "keystrand";
constexpr int kMajor = 1;
constexpr int kMinor = 4;
constexpr int kPriority = 10;

struct CallbackInterface {
  std::uint64_t token = 0;
  EngineCallback callback = nullptr;
  void* context = nullptr;
  RavennaDeviceProxy* proxy = nullptr;
  // Kept so that an unregistration after Delete need not read the proxy.
  unsigned int proxyId = 0;
  boost::signals2::connection connection;

  void operator()(const std::string& text) const { callback(context, text.c_str()); }
};

std::map<std::uint64_t, CallbackInterface> g_connectionMap;
std::mutex g_connectionMutex;
std::int32_t g_connectionTokenCount = 0;

// The log serves every proxy and the factory entries, which still write
// after the last Delete (Uninitialize, Info): no Delete may end it. It goes
// with the plug-in instead, when the library is unloaded or the process
// ends, unless a proxy that was never deleted may still write to it.
struct LogClosedAtUnload {
  ~LogClosedAtUnload() {
    try {
      if (RavennaDeviceProxy::SLiveProxies() == 0) RavennaDeviceLog::SClose();
    } catch (...) {
      // Nothing to tell, and nobody left to tell it to.
    }
  }
} g_logClosedAtUnload;

RavennaDeviceProxy* asProxy(void* handle) { return static_cast<RavennaDeviceProxy*>(handle); }

// A C-heap copy with its NUL, for the engine to hand back to ReleaseString.
char* heapCopy(const std::string& text) {
  char* copy = static_cast<char*>(std::malloc(text.size() + 1));
  if (copy) std::memcpy(copy, text.c_str(), text.size() + 1);
  return copy;
}

std::string factoryInfo() {
  return nlohmann::json{{"ApiVersion", kApiVersion},
                        {"Description", "Proxy for many Ravenna interfaces"},
                        {"Manufacturer", "Keystrand Technologies"},
                        {"Version", kPluginVersion}}
      .dump();
}

std::uint64_t widen(std::int32_t count) {
  return static_cast<std::uint64_t>(static_cast<std::int64_t>(count));
}

void advanceCounter() {
  g_connectionTokenCount =
      static_cast<std::int32_t>(static_cast<std::uint32_t>(g_connectionTokenCount) + 1u);
}

void logEntryFailure(const char* entry, const char* what) noexcept {
  try {
    logLine(std::string("ERROR: ") + entry + " failed: " + what);
  } catch (...) {
    // The log itself failed; there is nowhere left to say it.
  }
}

// An entry point's body: nothing may cross the C boundary as an exception.
template <typename Result, typename Body>
Result guardedEntry(const char* entry, Result errorValue, Body&& body) noexcept {
  try {
    return body();
  } catch (const std::exception& e) {
    logEntryFailure(entry, e.what());
  } catch (...) {
    logEntryFailure(entry, "unknown exception");
  }
  return errorValue;
}

}  // namespace
}  // namespace Keystrand

using namespace Keystrand;

extern "C" {

static int KeystrandRavennaDeviceFactory_Info(char** out) {
  // Without a text the engine still gets 0, with a null pointer.
  return guardedEntry("RavennaDeviceFactory_Info", 0, [&] {
    if (out) *out = nullptr;
    logLine("Engine requests plugin factory info:");
    const std::string text = factoryInfo();
    logLine(" => " + text);
    if (!out) {
      logLine("ERROR: Invalid output pointer passed to RavennaDeviceFactory_Info");
      return -1;
    }
    *out = heapCopy(text);
    if (!*out) logLine("ERROR: malloc failed");
    return 0;
  });
}

static int KeystrandRavennaDeviceFactory_Initialize(void) {
  return guardedEntry("RavennaDeviceFactory_Initialize", 0, [] {
    logLine("Plugin Factory initialized");
    logLine(std::string("Plugin Version: ") + kPluginVersion);
    logLine(std::string("API Version: ") + kApiVersion);
    std::lock_guard<std::mutex> lock(g_connectionMutex);
    g_connectionTokenCount = 0;
    return 0;
  });
}

static int KeystrandRavennaDeviceFactory_Uninitialize(void) {
  return guardedEntry("RavennaDeviceFactory_Uninitialize", 0, [] {
    logLine("Plugin Factory uninitialized");
    return 0;
  });
}

static int KeystrandRavennaDeviceFactory_Accept(const char* initJson) {
  return guardedEntry("RavennaDeviceFactory_Accept", -1, [&] {
    if (!initJson) {
      logLine("ERROR: Invalid initialization JSON");
      return -1;
    }
    logLine(std::string("Trying: ") + initJson);
    std::string address;
    unsigned short port = 0;
    if (RavennaDeviceProxy::SAcceptDevice(initJson, address, port)) {
      logLine("Accepted device JSON");
      return 0;
    }
    logLine("Neglected device JSON");
    return -1;
  });
}

static int KeystrandRavennaDeviceFactory_Create(unsigned int id, const char* initJson, void** out) {
  return guardedEntry("RavennaDeviceFactory_Create", -1, [&] {
    logLine("Creating device proxy with ID: " + std::to_string(id) + "...");
    if (!out) {
      logLine("ERROR: Invalid proxy passed to RavennaDeviceFactory_Create");
      return -1;
    }
    if (!initJson) {
      logLine("ERROR: Invalid initialization JSON");
      return -1;
    }
    std::string address;
    unsigned short port = 0;
    if (!RavennaDeviceProxy::SAcceptDevice(initJson, address, port)) {
      logLine("ERROR: invalid init JSON");
      return -1;
    }
    logLine("Creating new proxy for device at " + address + ":" + std::to_string(port) + "...");
    *out = new RavennaDeviceProxy(id, address, port);
    return 0;
  });
}

static int KeystrandRavennaDeviceFactory_Delete(void* proxy) {
  return guardedEntry("RavennaDeviceFactory_Delete", 0, [&] {
    if (!proxy) {
      logLine("ERROR: Invalid proxy passed to RavennaDeviceFactory_Delete");
      return 0;
    }
    logLine("Deleting device proxy with ID: " + std::to_string(asProxy(proxy)->id()) + "...");
    delete asProxy(proxy);
    return 0;
  });
}

static int KeystrandRavennaDeviceProxy_Action(void* proxy, const char* actionList) {
  return guardedEntry("RavennaDeviceProxy_Action", -1, [&] {
    if (!proxy) {
      logLine("ERROR: Invalid proxy passed to RavennaDeviceProxy_Action");
      return 0;
    }
    if (!actionList) {
      logLine("ERROR: Invalid action list passed to RavennaDeviceProxy_Action");
      return -1;
    }
    logLine(std::string("Engine requests action '") + actionList +
            "' for device proxy with ID: " + std::to_string(asProxy(proxy)->id()) + "...");
    return asProxy(proxy)->handleActions(actionList);
  });
}

static int KeystrandRavennaDeviceProxy_Get(void* proxy, const char* path, char** out, int* length) {
  return guardedEntry("RavennaDeviceProxy_Get", -1, [&] {
    if (!proxy) {
      logLine("ERROR: Invalid proxy passed to RavennaDeviceProxy_Get");
      return 0;
    }
    if (!path || !out) {
      logLine("ERROR: Invalid argument passed to RavennaDeviceProxy_Get");
      return -1;
    }
    logLine(std::string("Engine requests data '") + path +
            "' for device proxy with ID: " + std::to_string(asProxy(proxy)->id()) + "...");
    const std::string text = asProxy(proxy)->deviceData();
    *out = heapCopy(text);
    if (!*out) {
      logLine("ERROR: malloc failed");
      return -1;
    }
    if (length) *length = static_cast<int>(text.size());
    return 0;
  });
}

static int KeystrandRavennaDeviceProxy_ReleaseString(char* text) {
  return guardedEntry("RavennaDeviceProxy_ReleaseString", 0, [&] {
    std::free(text);
    return 0;
  });
}

static unsigned long long KeystrandRavennaDeviceProxy_RegisterCallback(void* proxy,
                                                                       EngineCallback fn,
                                                                       void* context) {
  return guardedEntry("RavennaDeviceProxy_RegisterCallback", 0ull, [&]() -> unsigned long long {
    if (!proxy) {
      logLine("ERROR: Invalid proxy passed to RavennaDeviceProxy_RegisterCallback");
      return 0;
    }
    if (!fn) return 0;
    RavennaDeviceProxy* device = asProxy(proxy);

    std::lock_guard<std::mutex> lock(g_connectionMutex);
    // A token that is still registered (possible after a second Initialize)
    // is never handed out again.
    std::uint64_t token = widen(g_connectionTokenCount);
    advanceCounter();
    while (g_connectionMap.count(token) != 0) {
      token = widen(g_connectionTokenCount);
      advanceCounter();
    }
    logLine("Engine registers callback token: " + std::to_string(token) +
            " for device with ID: " + std::to_string(device->id()) + "...");

    try {
      CallbackInterface& record = g_connectionMap[token];
      record.token = token;
      record.callback = fn;
      record.context = context;
      record.proxy = device;
      record.proxyId = device->id();
      // The slot carries its own copy of function and context, so a call in
      // progress on another thread outlives the record's removal.
      const CallbackInterface call = record;
      record.connection = device->deviceDataChanged().connect(
          [call](const std::string& text) { call(text); }, boost::signals2::at_back);
    } catch (...) {
      g_connectionMap.erase(token);
      throw;
    }
    return token;
  });
}

static int KeystrandRavennaDeviceProxy_UnRegisterCallback(unsigned long long token) {
  return guardedEntry("RavennaDeviceProxy_UnRegisterCallback", -1, [&] {
    std::lock_guard<std::mutex> lock(g_connectionMutex);
    const auto found = g_connectionMap.find(token);
    if (found == g_connectionMap.end()) {
      logLine("ERROR: Engine unregisters unknown callback token: " + std::to_string(token));
      return -1;
    }
    logLine("Engine unregisters callback token: " + std::to_string(token) +
            " for device with ID: " + std::to_string(found->second.proxyId) + "...");
    found->second.connection.disconnect();
    g_connectionMap.erase(found);
    return 0;
  });
}

static int KeystrandRavennaDeviceProxy_Priority(void*) {
  return guardedEntry("RavennaDeviceProxy_Priority", kPriority, [] { return kPriority; });
}

static int KeystrandRavennaDeviceProxy_Version(int* major, int* minor, char** name) {
  return guardedEntry("RavennaDeviceProxy_Version", 0, [&] {
    if (major) *major = kMajor;
    if (minor) *minor = kMinor;
    if (name) *name = heapCopy(kPluginName);
    return 0;
  });
}

QXEN_Function KeystrandEntryById(unsigned int id) {
  static const QXEN_Function table[KEYSTRAND_ENTRY_COUNT] = {
      reinterpret_cast<QXEN_Function>(&KeystrandRavennaDeviceFactory_Info),
      reinterpret_cast<QXEN_Function>(&KeystrandRavennaDeviceFactory_Initialize),
      reinterpret_cast<QXEN_Function>(&KeystrandRavennaDeviceFactory_Uninitialize),
      reinterpret_cast<QXEN_Function>(&KeystrandRavennaDeviceFactory_Accept),
      reinterpret_cast<QXEN_Function>(&KeystrandRavennaDeviceFactory_Create),
      reinterpret_cast<QXEN_Function>(&KeystrandRavennaDeviceFactory_Delete),
      reinterpret_cast<QXEN_Function>(&KeystrandRavennaDeviceProxy_Action),
      reinterpret_cast<QXEN_Function>(&KeystrandRavennaDeviceProxy_Get),
      reinterpret_cast<QXEN_Function>(&KeystrandRavennaDeviceProxy_ReleaseString),
      reinterpret_cast<QXEN_Function>(&KeystrandRavennaDeviceProxy_RegisterCallback),
      reinterpret_cast<QXEN_Function>(&KeystrandRavennaDeviceProxy_UnRegisterCallback),
      reinterpret_cast<QXEN_Function>(&KeystrandRavennaDeviceProxy_Priority),
      reinterpret_cast<QXEN_Function>(&KeystrandRavennaDeviceProxy_Version),
  };
  return id < KEYSTRAND_ENTRY_COUNT ? table[id] : nullptr;
}

}  // extern "C"
